// BatchControl: how another thread steers a running batch add or batch query.
#pragma once

#include <atomic>
#include <cstdint>

namespace quiver {

// What another thread may do to a running batch: ask it to stop between rows (see
// BatchStoppedError), and count the rows it has finished. Both pointers may be null; the batch then
// costs nothing extra. The counter is only ever incremented (relaxed), for progress reports.
struct BatchControl {
  const std::atomic<bool>* stop = nullptr;
  std::atomic<std::uint64_t>* done = nullptr;

  bool stopRequested() const { return stop != nullptr && stop->load(std::memory_order_relaxed); }
  void rowDone() const {
    if (done != nullptr) done->fetch_add(1, std::memory_order_relaxed);
  }
};

}  // namespace quiver
