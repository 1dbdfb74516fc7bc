// CompactLock: a one-byte lock whose unlocked state is the zero byte. The graph keeps two
// per element slot, in zero-filled memory that costs nothing until a slot is used, where a
// standard mutex (40 bytes, and no promise that zero bytes make an unlocked one) would cost
// every slot of the capacity. A holder keeps it for one list read or change (or, for an
// element's update lock, one insertion of it); a waiter spins a little and then yields its
// time slice until the lock is free. Meets the standard Lockable
// requirements, so it is always taken through std::lock_guard or std::unique_lock.
//
// The type is trivial to construct and destroy, so zero-filled memory holds unlocked
// locks as it is; a lock of its own is made with `CompactLock lock{};`.
#pragma once

#include <thread>
#include <type_traits>

namespace quiver {

// Tells the processor that the thread is spinning on a lock, so that it yields the shared
// resources of its core and does not flood the memory system with reads.
inline void pauseWhileSpinning() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class CompactLock {
 public:
  CompactLock() = default;
  CompactLock(const CompactLock&) = delete;
  CompactLock& operator=(const CompactLock&) = delete;

  void lock() {
    for (int spins = 0; !try_lock();) {
      while (__atomic_load_n(&held_, __ATOMIC_RELAXED) != 0) {
        // A lock is held for a list read or change, far shorter than a time slice: a waiter
        // spins briefly, then lets the processor go, since a holder that is not running (more
        // threads than processors) keeps it far longer than any spin.
        if (spins < kSpins) {
          ++spins;
          pauseWhileSpinning();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  bool try_lock() { return __atomic_exchange_n(&held_, 1, __ATOMIC_ACQUIRE) == 0; }
  void unlock() { __atomic_store_n(&held_, 0, __ATOMIC_RELEASE); }

 private:
  static constexpr int kSpins = 128;  // pauses before a waiter starts yielding
  unsigned char held_;                // 0: free; 1: held. Touched only through atomic operations.
};

static_assert(sizeof(CompactLock) == 1, "one byte per lock");
static_assert(std::is_trivially_default_constructible<CompactLock>::value &&
                  std::is_trivially_destructible<CompactLock>::value,
              "zero-filled memory holds unlocked locks without construction");

}  // namespace quiver
