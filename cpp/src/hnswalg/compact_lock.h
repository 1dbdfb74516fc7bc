// CompactLock: a one-byte lock whose unlocked state is the zero byte. The graph keeps two
// per element slot, in zero-filled memory that costs nothing until a slot is used, where a
// standard mutex (40 bytes, and no promise that zero bytes make an unlocked one) would cost
// every slot of the capacity. A holder keeps it for one list change or one insertion; a
// waiter spins a little and then yields its time slice. Meets the standard Lockable
// requirements, so it is always taken through std::lock_guard or std::unique_lock.
//
// The type is trivial to construct and destroy, so zero-filled memory holds unlocked
// locks as it is; a lock of its own is made with `CompactLock lock{};`.
#pragma once

#include <thread>
#include <type_traits>

namespace quiver {

class CompactLock {
 public:
  CompactLock() = default;
  CompactLock(const CompactLock&) = delete;
  CompactLock& operator=(const CompactLock&) = delete;

  void lock() {
    for (int attempt = 0; !try_lock(); ++attempt) {
      while (__atomic_load_n(&held_, __ATOMIC_RELAXED) != 0) {
        if (attempt > 16) std::this_thread::yield();
      }
    }
  }
  bool try_lock() { return __atomic_exchange_n(&held_, 1, __ATOMIC_ACQUIRE) == 0; }
  void unlock() { __atomic_store_n(&held_, 0, __ATOMIC_RELEASE); }

 private:
  unsigned char held_;  // 0: free; 1: held. Touched only through atomic operations.
};

static_assert(sizeof(CompactLock) == 1, "one byte per lock");
static_assert(std::is_trivially_default_constructible<CompactLock>::value &&
                  std::is_trivially_destructible<CompactLock>::value,
              "zero-filled memory holds unlocked locks without construction");

}  // namespace quiver
