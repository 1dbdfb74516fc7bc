// Test helpers for the graph body and index persistence tests: an independent reading of the
// body format (so tests can inspect and edit saved bytes field by field), saving under a file
// size limit, and a runner that tries many inputs in child processes so
// that a crash fails the test instead of ending it.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/streams.h"
#include "temporary_directory.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUIVER_TEST_SANITIZED_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUIVER_TEST_SANITIZED_MEMORY 1
#endif
#endif
#ifndef QUIVER_TEST_SANITIZED_MEMORY
#define QUIVER_TEST_SANITIZED_MEMORY 0
#endif

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __lsan_do_recoverable_leak_check();
#endif

namespace quiver {
namespace testing_support {

template <typename V>
V getAt(const std::string& bytes, std::size_t offset) {
  V value;
  if (offset + sizeof(V) > bytes.size()) throw std::out_of_range("read past the test bytes");
  std::memcpy(&value, bytes.data() + offset, sizeof(V));
  return value;
}

template <typename V>
void putAt(std::string& bytes, std::size_t offset, V value) {
  if (offset + sizeof(V) > bytes.size()) throw std::out_of_range("write past the test bytes");
  std::memcpy(&bytes[offset], &value, sizeof(V));
}

template <typename V>
void append(std::string& bytes, V value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof(V));
}

// A graph body taken apart: the 13 parameters, the records and one upper block per element.
// Written from the format alone, independently of the reader and writer under test.
struct Body {
  std::uint64_t linksAt = 0, capacity = 0, count = 0, recordSize = 0, labelAt = 0, vectorAt = 0;
  std::int32_t topLevel = -1;
  std::uint32_t entryPoint = 0xFFFFFFFF;
  std::uint64_t maxUpperLinks = 0, maxBaseLinks = 0, M = 0;
  double levelScale = 0.0;
  std::uint64_t efConstruction = 0;
  std::string records;
  std::vector<std::string> blocks;

  static Body parse(const std::string& bytes) {
    Body b;
    std::size_t at = 0;
    auto take = [&](auto& field) {
      field = getAt<std::remove_reference_t<decltype(field)>>(bytes, at);
      at += sizeof(field);
    };
    take(b.linksAt), take(b.capacity), take(b.count), take(b.recordSize), take(b.labelAt),
        take(b.vectorAt);
    take(b.topLevel), take(b.entryPoint), take(b.maxUpperLinks), take(b.maxBaseLinks), take(b.M);
    take(b.levelScale), take(b.efConstruction);
    b.records = bytes.substr(at, b.count * b.recordSize);
    at += b.records.size();
    for (std::uint64_t i = 0; i < b.count; ++i) {
      std::uint32_t size = 0;
      take(size);
      b.blocks.push_back(bytes.substr(at, size));
      at += size;
    }
    if (at != bytes.size()) throw std::runtime_error("test body has trailing bytes");
    return b;
  }

  std::string bytes() const {
    std::string out;
    append(out, linksAt), append(out, capacity), append(out, count), append(out, recordSize);
    append(out, labelAt), append(out, vectorAt), append(out, topLevel), append(out, entryPoint);
    append(out, maxUpperLinks), append(out, maxBaseLinks), append(out, M), append(out, levelScale);
    append(out, efConstruction);
    out += records;
    for (const std::string& block : blocks) {
      append(out, static_cast<std::uint32_t>(block.size()));
      out += block;
    }
    return out;
  }

  std::uint64_t upperListSize() const { return 4 * maxUpperLinks + 4; }
  std::int32_t topLayerOf(std::uint64_t i) const {
    return static_cast<std::int32_t>(blocks[i].size() / upperListSize());
  }
  // Byte offset, inside the body, of the size field in front of element i's upper block.
  std::size_t blockSizeOffset(std::uint64_t i) const {
    std::size_t at = 96 + records.size();
    for (std::uint64_t j = 0; j < i; ++j) at += 4 + blocks[j].size();
    return at;
  }

  std::size_t recordAt(std::uint64_t i) const { return static_cast<std::size_t>(i * recordSize); }
  std::uint16_t linkCount(std::uint64_t i) const {
    return getAt<std::uint16_t>(records, recordAt(i) + linksAt);
  }
  void setLinkCount(std::uint64_t i, std::uint16_t n) { putAt(records, recordAt(i) + linksAt, n); }
  void setLink(std::uint64_t i, std::size_t j, std::uint32_t id) {
    putAt(records, recordAt(i) + linksAt + 4 + 4 * j, id);
  }
  std::uint64_t label(std::uint64_t i) const {
    return getAt<std::uint64_t>(records, recordAt(i) + labelAt);
  }
  void setLabel(std::uint64_t i, std::uint64_t label) {
    putAt(records, recordAt(i) + labelAt, label);
  }
  std::uint16_t upperCount(std::uint64_t i, int layer) const {
    return getAt<std::uint16_t>(blocks[i], (layer - 1) * upperListSize());
  }
  void setUpperCount(std::uint64_t i, int layer, std::uint16_t n) {
    putAt(blocks[i], (layer - 1) * upperListSize(), n);
  }
  void setUpperLink(std::uint64_t i, int layer, std::size_t j, std::uint32_t id) {
    putAt(blocks[i], (layer - 1) * upperListSize() + 4 + 4 * j, id);
  }
};

// Runs save() in a child process whose files may not grow beyond `limitBytes` and tells how
// it ended: 0 when it failed with "Failed to write ...", 1 when it reported success, 2 when
// it failed with another message, -1 when the child did not exit normally.
inline int saveUnderFileSizeLimit(std::uint64_t limitBytes, const std::function<void()>& save) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = limitBytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      save();
    } catch (const std::runtime_error& error) {
      ::_exit(std::string(error.what()).rfind("Failed to write ", 0) == 0 ? 0 : 2);
    }
    ::_exit(1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Caps the address space of the calling process at its current size plus `extraBytes`, so
// that an absurd but legal allocation fails instead of exhausting the machine. A no-op
// under sanitizers, which reserve vast shadow regions up front.
inline void limitAddressSpace(std::uint64_t extraBytes) {
  if (QUIVER_TEST_SANITIZED_MEMORY) return;
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  const std::uint64_t current = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max = current + extraBytes;
  ::setrlimit(RLIMIT_AS, &limit);
}

// Runs runCase(0) ... runCase(count - 1) in child processes, many cases per child, and
// returns a description of every case that failed: those for which runCase returned a text,
// those during which a child crashed, was killed or hung for `timeoutSeconds`, and leaks
// found at the end of a child under the leak checker. `prepareChild` runs once in each child
// first. At most `maxFailures` are gathered.
inline std::vector<std::string> runIsolated(
    std::size_t count, const std::function<std::optional<std::string>(std::size_t)>& runCase,
    const std::function<void()>& prepareChild = {}, unsigned timeoutSeconds = 60,
    std::size_t maxFailures = 20) {
  std::vector<std::string> failures;
  std::size_t next = 0;
  while (next < count && failures.size() < maxFailures) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::close(fds[0]);
      ::alarm(timeoutSeconds);
      if (prepareChild) prepareChild();
      auto send = [&](const std::string& line) {
        std::size_t done = 0;
        while (done < line.size()) {
          const ssize_t n = ::write(fds[1], line.data() + done, line.size() - done);
          if (n <= 0) ::_exit(3);
          done += static_cast<std::size_t>(n);
        }
      };
      for (std::size_t i = next; i < count; ++i) {
        std::optional<std::string> failure = runCase(i);
        if (!failure) {
          send("+\n");
        } else {
          for (char& c : *failure)
            if (c == '\n') c = ' ';
          send("-" + *failure + "\n");
        }
      }
#if defined(__SANITIZE_ADDRESS__)
      if (__lsan_do_recoverable_leak_check() != 0) send("!leaks were found by the leak checker\n");
#endif
      ::close(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string output;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::istringstream lines(output);
    std::string line;
    std::size_t finished = 0;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      if (line[0] == '!') {
        failures.push_back(line.substr(1));
        continue;
      }
      if (line[0] == '-')
        failures.push_back("case " + std::to_string(next + finished) + ": " + line.substr(1));
      ++finished;
    }
    next += finished;
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (next < count || !clean) {
      std::string how = WIFSIGNALED(status)
                            ? "was killed by signal " + std::to_string(WTERMSIG(status))
                            : "exited with status " + std::to_string(WEXITSTATUS(status));
      failures.push_back("case " + std::to_string(next) + ": the child process " + how);
      ++next;
    }
  }
  return failures;
}

}  // namespace testing_support
}  // namespace quiver
