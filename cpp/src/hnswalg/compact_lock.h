// CompactLock: a one-byte lock for the graph's fixed table of 65,536 update locks, where a
// standard mutex (40 bytes) would cost every graph 2.6 MB however small it is. A holder
// keeps it for one whole insertion or update, but two threads rarely want the same one
// (it takes the same slot number modulo 65,536 at the same moment), so a waiter spins a
// little and then yields its time slice. Meets the standard Lockable requirements, so it
// is always taken through std::lock_guard or std::unique_lock.
#pragma once

#include <atomic>
#include <thread>

namespace quiver {

class CompactLock {
 public:
  CompactLock() = default;
  CompactLock(const CompactLock&) = delete;
  CompactLock& operator=(const CompactLock&) = delete;

  void lock() {
    for (int attempt = 0; !try_lock(); ++attempt) {
      while (held_.load(std::memory_order_relaxed)) {
        if (attempt > 16) std::this_thread::yield();
      }
    }
  }
  bool try_lock() { return !held_.exchange(true, std::memory_order_acquire); }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace quiver
