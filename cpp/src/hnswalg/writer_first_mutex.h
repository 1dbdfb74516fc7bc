// WriterFirstMutex: a reader/writer lock that lets no new reader in while a writer waits.
// The graph's searches and insertions hold it shared for one vector each and a capacity
// change holds it alone; with a batch of searches on many threads there is almost always a
// reader inside, so a lock that kept admitting readers could keep a capacity change (and the
// thread that asked for it) waiting for the whole batch. Here the writer waits only for the
// readers already inside. Not recursive: a thread that holds it shared must not ask again.
// Meets the standard SharedLockable requirements, so it is always taken through
// std::shared_lock or std::unique_lock.
#pragma once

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

  void lock_shared() {
    std::unique_lock<std::mutex> guard(state_);
    readable_.wait(guard, [&] { return !writing_ && writersWaiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    std::lock_guard<std::mutex> guard(state_);
    if (--readers_ == 0 && writersWaiting_ > 0) writable_.notify_one();
  }

  void lock() {
    std::unique_lock<std::mutex> guard(state_);
    ++writersWaiting_;
    writable_.wait(guard, [&] { return !writing_ && readers_ == 0; });
    --writersWaiting_;
    writing_ = true;
  }
  bool try_lock() {
    std::lock_guard<std::mutex> guard(state_);
    if (writing_ || readers_ > 0) return false;
    writing_ = true;
    return true;
  }
  void unlock() {
    std::lock_guard<std::mutex> guard(state_);
    writing_ = false;
    if (writersWaiting_ > 0) {
      writable_.notify_one();
    } else {
      readable_.notify_all();
    }
  }

 private:
  std::mutex state_;  // guards the three counts below
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::uint32_t readers_ = 0;
  std::uint32_t writersWaiting_ = 0;
  bool writing_ = false;
};

}  // namespace quiver
