// WorkerPool: threads kept between batches. A batch's workers then cost a wake-up each, not a
// thread's creation (tens of microseconds apiece, and a batch starts up to two rounds of
// workers), which a batch of a few hundred short rows on many threads would feel as much as its
// work. Tasks start at once: on an idle thread, or on a thread made for them when none is idle,
// so a task never waits for another to end and a pool never limits how many batches run side by
// side. A thread idle for kIdleLifetime ends. One pool serves the process (shared()); it is
// never destroyed, so that its idle threads never outlive it. Nor may the code they run: where
// this library is part of a plug-in that its host can unload (a Node.js worker unloads the
// modules it loaded when it ends), the pool first keeps that object loaded for the life of the
// process, and where it cannot there is no pool. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace quiver {

class WorkerPool {
 public:
  static constexpr std::chrono::seconds kIdleLifetime{30};

  // The process's pool; null where the code its threads would run cannot be kept loaded.
  static WorkerPool* shared();

  // Runs `task` on a pool thread. Throws what making a thread throws (std::system_error) when a
  // thread was needed and could not be had; the task is then not run. A task must not throw.
  void start(std::function<void()> task);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 private:
  WorkerPool() = default;
  void serve();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // started, waiting for a thread
  std::uint64_t idle_ = 0;                   // threads waiting for a task
};

}  // namespace quiver
