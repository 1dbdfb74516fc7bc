// runParallel: the work of every row of a batch, spread over the threads of the process's
// worker pool (worker_pool.h), or threads started for the call where there is no pool, while
// the calling thread waits. Rows are handed out one at a time from a shared counter, so uneven
// rows balance themselves; a failure in any worker stops the hand-out and is raised again,
// unchanged, on the calling thread.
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
#include "index/worker_pool.h"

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
  // Workers started and not yet ended; the calling thread waits for none to be left.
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
    // The last touch of this call's state: the calling thread may return once it sees the
    // count fall, and it can see that only after this lock is let go.
    std::lock_guard<std::mutex> guard(runningLock);
    --running;
    workerEnded.notify_all();
  };

  WorkerPool* pool = WorkerPool::shared();
  std::vector<std::thread> threads;  // without a pool
  try {
    for (std::uint64_t t = 0; t < numThreads; ++t) {
      {
        std::lock_guard<std::mutex> guard(runningLock);
        ++running;
      }
      try {
        if (pool != nullptr) {
          pool->start([&work, t] { work(t); });
        } else {
          threads.emplace_back(work, t);
        }
      } catch (...) {
        std::lock_guard<std::mutex> guard(runningLock);
        --running;
        throw;
      }
    }
  } catch (...) {
    fail(std::current_exception());
  }
  {
    std::unique_lock<std::mutex> guard(runningLock);
    if (control.pollCaller == nullptr) {
      workerEnded.wait(guard, [&] { return running == 0; });
    } else {
      while (!workerEnded.wait_for(guard, kCallerPollInterval, [&] { return running == 0; })) {
        guard.unlock();
        control.pollOnCallingThread();
        guard.lock();
      }
    }
  }
  for (auto& thread : threads) thread.join();
  if (storedFailure) std::rethrow_exception(storedFailure);
}

}  // namespace quiver
