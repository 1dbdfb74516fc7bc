/*
 * Checks how the number of usable processors is found: from CPU quotas in cgroup files and from
 * the thread's affinity mask. The quota tests pass cgroupCpuQuota a temporary directory as its
 * root and a membership text, so they do not depend on the machine's own groups. The affinity test
 * narrows the mask of the running thread through PinnedThread and compares processorCount with its
 * value before pinning.
 */
#include "index/processor_count.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "temporary_directory.h"

#ifdef __linux__
#include <sched.h>
#endif

namespace quiver {
namespace {

using testing_support::TemporaryDirectory;
using testing_support::writeFile;

TEST(CgroupCpuQuota, TakesTheSmallestQuotaOfTheGroupAndItsAncestors) {
  struct Case {
    const char* name;
    std::string membership;
    std::vector<std::pair<std::string, std::string>> files;  // under the root
    // Empty when no quota applies or the files cannot be understood.
    std::optional<double> expected;
  };
  // A quota is the allowed time divided by the period, so 150000 over 100000 gives 1.5 processors.
  // The expected values are exactly representable as doubles, which lets the check below compare
  // with plain equality.
  const std::vector<Case> cases = {
      {"v2 quota of the group", "0::/a/b\n", {{"a/b/cpu.max", "150000 100000\n"}}, 1.5},
      {"v2 ancestor's quota is smaller",
       "0::/a/b\n",
       {{"a/b/cpu.max", "400000 100000\n"}, {"a/cpu.max", "200000 100000\n"}},
       2.0},
      {"v2 no quota", "0::/a\n", {{"a/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 seen from inside a container", "0::/docker/x\n", {{"cpu.max", "50000 100000\n"}}, 0.5},
      {"v2 beside v1 controllers",
       "1:memory:/\n0::/s\n",
       {{"unified/s/cpu.max", "300000 100000\n"}},
       3.0},
      {"v1 controllers mounted together",
       "4:cpu,cpuacct:/docker/x\n",
       {{"cpu,cpuacct/docker/x/cpu.cfs_quota_us", "250000\n"},
        {"cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}},
       2.5},
      {"v1 without quota",
       "1:cpu:/\n",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 without a cpu controller",
       "4:memory:/x\n",
       {{"memory/x/cpu.cfs_quota_us", "100000\n"}, {"memory/x/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"malformed files", "0::/a\n", {{"a/cpu.max", "lots 100000\n"}}, std::nullopt},
      {"zero period", "0::/a\n", {{"a/cpu.max", "100000 0\n"}}, std::nullopt},
      {"v2 number with a tail", "0::/a\n", {{"a/cpu.max", "150000x 100000\n"}}, std::nullopt},
      {"v2 number beyond 64 bits",
       "0::/a\n",
       {{"a/cpu.max", "99999999999999999999 100000\n"}},
       std::nullopt},
      {"v1 without newlines",
       "4:cpuacct,cpu:/x",
       {{"cpuacct,cpu/x/cpu.cfs_quota_us", " 50000"},
        {"cpuacct,cpu/x/cpu.cfs_period_us", "100000"}},
       0.5},
      {"no group", "", {{"cpu.max", "100000 100000\n"}}, std::nullopt},
      {"malformed membership", "nonsense\n", {{"cpu.max", "100000 100000\n"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps the files of one case from being found as quotas by the next.
    const TemporaryDirectory root;
    for (const auto& [name, text] : c.files) {
      const std::string path = root.file(name);
      // Names such as a/b/cpu.max lie in nested directories, which must exist before the file can
      // be written.
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      writeFile(path, text);
    }
    EXPECT_EQ(cgroupCpuQuota(root.path(), c.membership), c.expected) << c.name;
  }
}

#ifdef __linux__
// What `taskset` does to a process, done to this thread.
class PinnedThread {
 public:
  // Saves the mask to restore later; pid 0 means the calling thread. If this fails, pinTo refuses
  // and the destructor leaves the mask alone.
  PinnedThread() { ok_ = sched_getaffinity(0, sizeof before_, &before_) == 0; }
  ~PinnedThread() {
    if (ok_) sched_setaffinity(0, sizeof before_, &before_);
  }
  // A copy would restore the saved mask a second time, possibly in the middle of another pinning.
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

  // Pins the thread to the first `count` processors it may use now; false when it may use
  // fewer.
  bool pinTo(int count) {
    // Counts against the mask saved at construction, so an earlier pinTo on the same object does
    // not shrink the choice.
    if (!ok_ || CPU_COUNT(&before_) < count) return false;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // Processor numbers may have gaps: with 2, 5 and 7 allowed and a count of 2, the new mask
    // holds 2 and 5.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &mask);
        ++taken;
      }
    }
    return sched_setaffinity(0, sizeof mask, &mask) == 0;
  }

 private:
  // Holds a usable mask only while ok_ is true.
  cpu_set_t before_;
  bool ok_ = false;
};

TEST(ProcessorCount, FollowsTheAffinityMask) {
  const std::uint64_t unpinned = processorCount();
  ASSERT_GE(unpinned, 1u);
  for (const int count : {1, 2, 3}) {
    // Declared inside the loop so that its destructor restores the full mask before the next count
    // is tried, also when the case is skipped.
    PinnedThread thread;
    if (!thread.pinTo(count)) continue;
    // A CPU quota below the pinned count bounds it further.
    EXPECT_EQ(processorCount(), std::min<std::uint64_t>(unpinned, count)) << count;
  }
  // Shows that the mask was restored after the last pinning.
  EXPECT_EQ(processorCount(), unpinned);
}
#endif

TEST(ProcessorCount, IsAtLeastOne) { EXPECT_GE(processorCount(), 1u); }

}  // namespace
}  // namespace quiver
