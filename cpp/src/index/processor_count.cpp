#include "index/processor_count.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace quiver {

namespace {

// The files are read and parsed without streams, which would bring the whole locale library
// into the module.
std::optional<std::string> readText(const std::string& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) return std::nullopt;
  std::string text;
  char chunk[512];
  // Files under /proc and /sys report no size: read to the end.
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) {
    text.append(chunk, got);
  }
  if (std::ferror(file.get())) return std::nullopt;
  return text;
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The parts of `text` between occurrences of `separator` (a character, or any white space when
// it is 0), empty parts left out.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : text) {
    if (separator == 0 ? isSpace(c) : c == separator) {
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

// A whole decimal number, surrounding white space allowed.
std::optional<long long> parseInteger(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return std::nullopt;
  for (; *end != '\0'; ++end) {
    if (!isSpace(*end)) return std::nullopt;
  }
  return value;
}

std::optional<double> quotaOf(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<double>(quota) / static_cast<double>(period);
}

// cgroup v2: "max 100000" (no quota) or "150000 100000".
std::optional<double> quotaOfCpuMax(const std::string& folder) {
  const std::optional<std::string> text = readText(folder + "/cpu.max");
  if (!text) return std::nullopt;
  const std::vector<std::string> words = split(*text, 0);
  if (words.size() < 2 || words[0] == "max") return std::nullopt;
  const auto q = parseInteger(words[0]);
  const auto p = parseInteger(words[1]);
  if (!q || !p) return std::nullopt;
  return quotaOf(*q, *p);
}

// cgroup v1: cpu.cfs_quota_us (-1: no quota) over cpu.cfs_period_us.
std::optional<double> quotaOfCfs(const std::string& folder) {
  const auto quota = readText(folder + "/cpu.cfs_quota_us");
  const auto period = readText(folder + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  const auto q = parseInteger(*quota);
  const auto p = parseInteger(*period);
  if (!q || !p) return std::nullopt;
  return quotaOf(*q, *p);
}

// The smallest quota that `quotaIn` finds in the folder of `path` under `mount` and in the
// folders of its ancestors up to `mount` itself.
template <typename QuotaIn>
std::optional<double> smallestQuotaAlong(const std::string& mount, std::string path,
                                         QuotaIn quotaIn) {
  std::optional<double> smallest;
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string folder = path == "/" || path.empty() ? mount : mount + path;
    if (const auto quota = quotaIn(folder)) smallest = std::min(smallest.value_or(*quota), *quota);
    if (path == "/" || path.empty()) return smallest;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
}

void keepSmaller(std::optional<double>& smallest, std::optional<double> quota) {
  if (quota) smallest = std::min(smallest.value_or(*quota), *quota);
}

std::uint64_t systemProcessorCount() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

#ifdef __linux__
// The processors the calling thread may run on; nothing when the system does not say.
std::optional<std::uint64_t> affinityCount() {
  // A mask wide enough for the machine: start with the usual size and grow it while the
  // kernel refuses it as too narrow.
  for (std::size_t processors = CPU_SETSIZE; processors <= (std::size_t{1} << 20);
       processors *= 2) {
    cpu_set_t* mask = CPU_ALLOC(processors);
    if (mask == nullptr) return std::nullopt;
    const std::size_t bytes = CPU_ALLOC_SIZE(processors);
    CPU_ZERO_S(bytes, mask);
    const int status = sched_getaffinity(0, bytes, mask);
    const int error = errno;
    const int count = status == 0 ? CPU_COUNT_S(bytes, mask) : 0;
    CPU_FREE(mask);
    if (status == 0) return count > 0 ? std::optional<std::uint64_t>(count) : std::nullopt;
    if (error != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> processCpuQuota() {
  const std::optional<std::string> membership = readText("/proc/self/cgroup");
  if (!membership) return std::nullopt;
  return cgroupCpuQuota("/sys/fs/cgroup", *membership);
}
#endif

}  // namespace

std::optional<double> cgroupCpuQuota(const std::string& root, const std::string& membership) {
  std::optional<double> smallest;
  for (const std::string& line : split(membership, '\n')) {
    // "{hierarchy}:{controllers}:{path}"; the path may hold colons of its own.
    const std::size_t first = line.find(':');
    if (first == std::string::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string hierarchy = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (hierarchy == "0" && controllers.empty()) {
      for (const std::string& mount : {root, root + "/unified"}) {
        keepSmaller(smallest, smallestQuotaAlong(mount, path, quotaOfCpuMax));
      }
      continue;
    }
    const std::vector<std::string> names = split(controllers, ',');
    if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
    // The controller's folder is named after the controllers mounted together, in either
    // order, with a plain "cpu" beside it on most systems.
    for (const std::string& mount :
         {root + "/" + controllers, root + "/cpu", root + "/cpu,cpuacct", root + "/cpuacct,cpu"}) {
      keepSmaller(smallest, smallestQuotaAlong(mount, path, quotaOfCfs));
    }
  }
  return smallest;
}

std::uint64_t processorCount() {
#ifdef __linux__
  static const std::optional<double> quota = processCpuQuota();
  std::uint64_t count = affinityCount().value_or(systemProcessorCount());
  if (quota) {
    const auto allowed = static_cast<std::uint64_t>(std::max(1.0, std::ceil(*quota)));
    count = std::min(count, allowed);
  }
  return std::max<std::uint64_t>(count, 1);
#else
  return systemProcessorCount();
#endif
}

}  // namespace quiver
