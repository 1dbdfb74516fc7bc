// WriterFirstMutex: a reader/writer lock that lets no new reader in while a writer waits.
// The graph's searches and insertions hold it shared for one vector each and a capacity
// change holds it alone; with a batch of searches on many threads there is almost always a
// reader inside, so a lock that kept admitting readers could keep a capacity change (and the
// thread that asked for it) waiting for the whole batch. Here the writer waits only for the
// readers already inside. Not recursive: a thread that holds it shared must not ask again.
// Meets the standard SharedLockable requirements, so it is always taken through
// std::shared_lock or std::unique_lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>  // std::shared_lock, through which readers take it

namespace quiver {

class WriterFirstMutex {
 public:
  WriterFirstMutex() = default;
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  // A reader gets in, and out, by one atomic step on state_ while no writer waits or writes:
  // a batch of searches takes it once per row on every thread, and would queue on a mutex.
  void lock_shared() {
    std::uint64_t seen = state_.load(std::memory_order_relaxed);
    while ((seen & kWriterMask) == 0) {
      if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
    std::unique_lock<std::mutex> guard(waiting_);
    // Writers change their count only under waiting_, so none can come between the test and
    // the entry.
    readable_.wait(guard, [&] { return (state_.load() & kWriterMask) == 0; });
    state_.fetch_add(1, std::memory_order_acquire);
  }
  void unlock_shared() {
    const std::uint64_t before = state_.fetch_sub(1, std::memory_order_release);
    if ((before & kWriterMask) != 0 && (before & kReaderMask) == 1) {
      // Taken so that the notification cannot fall between a writer's test and its wait.
      std::lock_guard<std::mutex> guard(waiting_);
      writable_.notify_one();
    }
  }

  void lock() {
    std::unique_lock<std::mutex> guard(waiting_);
    state_.fetch_add(kOneWriter);
    writable_.wait(guard, [&] { return !writing_ && (state_.load() & kReaderMask) == 0; });
    writing_ = true;
  }
  bool try_lock() {
    std::lock_guard<std::mutex> guard(waiting_);
    if (writing_ || (state_.load() & kReaderMask) != 0) return false;
    state_.fetch_add(kOneWriter);
    // A reader that got in between the test and the count is let out again first.
    if ((state_.load() & kReaderMask) != 0) {
      state_.fetch_sub(kOneWriter);
      readable_.notify_all();
      return false;
    }
    writing_ = true;
    return true;
  }
  void unlock() {
    std::lock_guard<std::mutex> guard(waiting_);
    writing_ = false;
    const std::uint64_t before = state_.fetch_sub(kOneWriter);
    if ((before & kWriterMask) != kOneWriter) {
      writable_.notify_one();
    } else {
      readable_.notify_all();
    }
  }

 private:
  // state_: the readers inside in the low 32 bits, the writers waiting or writing above.
  static constexpr std::uint64_t kReaderMask = 0xFFFFFFFFu;
  static constexpr std::uint64_t kOneWriter = std::uint64_t{1} << 32;
  static constexpr std::uint64_t kWriterMask = ~kReaderMask;

  std::atomic<std::uint64_t> state_{0};
  std::mutex waiting_;  // guards writing_ and every change of the writer count
  bool writing_ = false;
  std::condition_variable readable_;
  std::condition_variable writable_;
};

}  // namespace quiver
