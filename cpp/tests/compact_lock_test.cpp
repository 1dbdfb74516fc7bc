/*
 * Exercises the one-byte lock first through its raw storage on one thread, then as a mutex that
 * four threads contend for.
 */
#include "hnswalg/compact_lock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace quiver {
namespace {

TEST(CompactLock, AZeroByteIsAnUnlockedLockAndUnlockingMakesItZeroAgain) {
  // As the slot storage holds them: in zero-filled memory, never constructed.
  alignas(CompactLock) unsigned char bytes[1] = {0};
  auto* lock = std::launder(reinterpret_cast<CompactLock*>(bytes));
  ASSERT_TRUE(lock->try_lock());
  // A second attempt by the same thread is refused, not granted again.
  EXPECT_FALSE(lock->try_lock());
  lock->unlock();
  EXPECT_EQ(bytes[0], 0);
  EXPECT_TRUE(lock->try_lock());
  lock->unlock();
}

TEST(ConcurrentCompactLock, KeepsEveryIncrementOfACounterItGuards) {
  CompactLock lock{};
  std::uint64_t counter = 0;  // guarded by lock
  constexpr int kThreads = 4;
  constexpr int kIncrements = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        std::lock_guard<CompactLock> guard(lock);
        ++counter;
      }
    });
  }
  // The joins order every increment before the unguarded read of counter below, which must give 4
  // * 20000 = 80000; a lost update would leave it smaller.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, std::uint64_t{kThreads} * kIncrements);
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace quiver
