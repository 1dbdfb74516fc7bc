// BatchControl: how another thread steers a running batch add or batch query.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace quiver {

// What may steer a running batch: another thread may ask it to stop between rows (see
// BatchStoppedError) and count the rows it has finished; and the calling thread may be asked
// now and then whether the batch should stop, for a test that only that thread can make (the
// binding asks whether its JavaScript environment is shutting down). Every member may be null;
// the batch then costs nothing extra. The counter is only ever incremented (relaxed), for
// progress reports.
struct BatchControl {
  const std::atomic<bool>* stop = nullptr;
  std::atomic<std::uint64_t>* done = nullptr;
  // Called on the calling thread only: before each row it runs itself, and about every
  // kCallerPollInterval while other threads run the rows. It stops the batch by setting
  // *stop, which must then be set (non-null) too.
  const std::function<void()>* pollCaller = nullptr;

  bool stopRequested() const { return stop != nullptr && stop->load(std::memory_order_relaxed); }
  void rowDone() const {
    if (done != nullptr) done->fetch_add(1, std::memory_order_relaxed);
  }
  void pollOnCallingThread() const {
    if (pollCaller != nullptr) (*pollCaller)();
  }
};

}  // namespace quiver
