// runParallel: the work of every row of a batch, spread over threads that live only for
// the duration of the call. Rows are handed out one at a time from a shared counter, so
// uneven rows balance themselves; a failure in any worker stops the hand-out and is raised
// again, unchanged, on the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "index/batch_control.h"
#include "index/processor_count.h"

namespace quiver {

// Threads for a batch of `rows`: the requested count when above 0, else the default; and
// 1 unless the batch has more than 4 rows per thread.
std::uint64_t threadsForBatch(std::int32_t requested, std::int32_t defaultThreads,
                              std::uint64_t rows);

// Calls fn(row, thread) for every row in [start, end). With one thread the rows run in order
// on the calling thread and the first failure propagates at once. With more, `numThreads`
// workers (0 means processorCount()) share the rows; thread numbers lie in
// [0, numThreads) and select the caller's per-thread scratch space. When workers fail, the
// failure stored last is rethrown after every worker has ended. A failure to start a thread
// stops the hand-out too and is reported the same way, after the started threads ended.
// When `control.stop` is set (by another thread, or by control's poll of the calling thread,
// which runs before each row the calling thread runs and about every kCallerPollInterval
// while the workers run) no further row is handed out; rows already running finish, and the
// call returns normally: the caller tells a stopped batch by its own count.
constexpr std::chrono::milliseconds kCallerPollInterval{10};

template <typename Fn>
void runParallel(std::uint64_t start, std::uint64_t end, std::uint64_t numThreads, Fn&& fn,
                 const BatchControl& control = {}) {
  if (numThreads == 0) numThreads = processorCount();
  if (numThreads == 1) {
    for (std::uint64_t row = start; row < end; ++row) {
      control.pollOnCallingThread();
      if (control.stopRequested()) return;
      fn(row, std::uint64_t{0});
    }
    return;
  }

  std::atomic<std::uint64_t> nextRow{start};
  std::exception_ptr storedFailure;
  std::mutex failureLock;
  auto fail = [&](std::exception_ptr failure) {
    std::lock_guard<std::mutex> guard(failureLock);
    storedFailure = std::move(failure);
    nextRow.store(end);
  };
  // Workers still running, for a calling thread that polls while it waits.
  std::mutex runningLock;
  std::condition_variable workerEnded;
  std::uint64_t running = 0;
  auto work = [&](std::uint64_t thread) {
    while (!control.stopRequested()) {
      const std::uint64_t row = nextRow.fetch_add(1);
      if (row >= end) break;
      try {
        fn(row, thread);
      } catch (...) {
        fail(std::current_exception());
        break;
      }
    }
    std::lock_guard<std::mutex> guard(runningLock);
    --running;
    workerEnded.notify_all();
  };

  std::vector<std::thread> threads;
  threads.reserve(numThreads);
  try {
    for (std::uint64_t t = 0; t < numThreads; ++t) {
      {
        std::lock_guard<std::mutex> guard(runningLock);
        ++running;
      }
      try {
        threads.emplace_back(work, t);
      } catch (...) {
        std::lock_guard<std::mutex> guard(runningLock);
        --running;
        throw;
      }
    }
  } catch (...) {
    fail(std::current_exception());
  }
  if (control.pollCaller != nullptr) {
    std::unique_lock<std::mutex> guard(runningLock);
    while (!workerEnded.wait_for(guard, kCallerPollInterval, [&] { return running == 0; })) {
      guard.unlock();
      control.pollOnCallingThread();
      guard.lock();
    }
  }
  for (auto& thread : threads) thread.join();
  if (storedFailure) std::rethrow_exception(storedFailure);
}

}  // namespace quiver
