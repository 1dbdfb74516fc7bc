// Fails every test that starts a thread while neither its suite nor its own name contains
// "Concurrent" or "Parallel": scripts/sanitizers.sh runs exactly the tests so named under
// ThreadSanitizer, so a threaded test without such a name would escape it. Threads are counted
// where every one of them begins, in pthread_create, which this file takes over for the test
// program and hands on to the C library's. Built only where that takeover works (Linux) and
// where no sanitizer intercepts the same function (CMakeLists.txt).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::atomic<std::uint64_t> threadsStarted{0};

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateThread libraryCreateThread() {
  static const auto create = reinterpret_cast<CreateThread>(dlsym(RTLD_NEXT, "pthread_create"));
  if (create == nullptr) std::abort();
  return create;
}

bool namedAsThreaded(const std::string& name) {
  return name.find("Concurrent") != std::string::npos || name.find("Parallel") != std::string::npos;
}

class ThreadStartCheck : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { before_ = threadsStarted.load(); }
  void OnTestEnd(const testing::TestInfo& test) override {
    const std::uint64_t started = threadsStarted.load() - before_;
    if (started == 0 || namedAsThreaded(test.test_suite_name()) || namedAsThreaded(test.name()))
      return;
    ADD_FAILURE() << test.test_suite_name() << "." << test.name() << " started " << started
                  << " thread(s); a threaded test must have \"Concurrent\" or \"Parallel\" in its "
                     "suite or test name, so that the ThreadSanitizer run takes it.";
  }

 private:
  std::uint64_t before_ = 0;
};

// Registered before main runs, after the result printer: listeners hear of a test's end in the
// reverse order of registration, so the printer sees the check's failure.
const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ThreadStartCheck);
  return true;
}();

}  // namespace

// Visible, so that the dynamic linker binds the C++ library's calls here (the build hides
// symbols by default).
extern "C" __attribute__((visibility("default"))) int pthread_create(
    pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
  threadsStarted.fetch_add(1);
  return libraryCreateThread()(thread, attributes, start, argument);
}
