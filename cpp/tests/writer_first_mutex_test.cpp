/*
 * Checks a shared mutex that prefers writers: who may hold it together, who waits, and in which
 * order waiting threads get in. The tests that need a second thread start the lock call there and
 * watch its future, using the two waiting times of the support header. The last test instead runs
 * mixed readers and writers over plain variables and looks for a torn or lost write.
 */
#include "hnswalg/writer_first_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "waiting_test_support.h"

namespace quiver {
namespace {

// Runs on one thread: try_lock must return false at once, whether a reader or a writer holds the
// mutex, and a failed try must leave nothing behind that blocks the next one.
TEST(WriterFirstMutex, TryLockSucceedsOnlyWhileNobodyHoldsIt) {
  WriterFirstMutex mutex;
  mutex.lock_shared();
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock_shared();
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(ConcurrentWriterFirstMutex, ReadersShareItAndAWriterWaitsForThemAll) {
  WriterFirstMutex mutex;
  std::shared_lock<WriterFirstMutex> first(mutex);
  // A second reader gets in beside the first.
  const std::future<void> reader =
      test::startThread([&] { std::shared_lock<WriterFirstMutex> r(mutex); });
  EXPECT_TRUE(test::getsThrough(reader));
  // Taken before the writer starts: once a writer waits, a new shared lock queues behind it, and
  // this thread would wait for the writer while holding the lock the writer waits for.
  std::shared_lock<WriterFirstMutex> second(mutex);
  const std::future<void> writer =
      test::startThread([&] { std::unique_lock<WriterFirstMutex> w(mutex); });
  EXPECT_TRUE(test::stillWaiting(writer, test::kWaitShown));
  // One reader is left, so the writer must still wait; it gets in only after the second unlock.
  first.unlock();
  EXPECT_TRUE(test::stillWaiting(writer, test::kWaitShown)) << "the writer got in beside a reader";
  second.unlock();
  EXPECT_TRUE(test::getsThrough(writer));
}

TEST(ConcurrentWriterFirstMutex, AWaitingWriterGoesBeforeReadersThatCameAfterIt) {
  WriterFirstMutex mutex;
  std::shared_lock<WriterFirstMutex> inside(mutex);
  std::atomic<int> turn{0};
  std::atomic<int> writerTurn{-1};
  std::atomic<int> readerTurn{-1};
  std::atomic<bool> writerAsking{false};
  const std::future<void> writer = test::startThread([&] {
    writerAsking.store(true);
    std::unique_lock<WriterFirstMutex> w(mutex);
    // The turn is drawn while the lock is still held, so the numbers follow the order in which the
    // lock was granted: 0 for the writer, 1 for the reader.
    writerTurn.store(turn.fetch_add(1));
  });
  while (!writerAsking.load()) std::this_thread::yield();
  // The writer is a few instructions from waiting; the reader comes once it waits.
  std::this_thread::sleep_for(test::kWaitShown);
  const std::future<void> reader = test::startThread([&] {
    std::shared_lock<WriterFirstMutex> r(mutex);
    readerTurn.store(turn.fetch_add(1));
  });
  EXPECT_TRUE(test::stillWaiting(reader, test::kWaitShown))
      << "a new reader got in past a waiting writer";
  inside.unlock();
  ASSERT_TRUE(test::getsThrough(writer));
  ASSERT_TRUE(test::getsThrough(reader));
  EXPECT_LT(writerTurn.load(), readerTurn.load());
}

TEST(ConcurrentWriterFirstMutex, ReadersNeverSeeAWriteHalfDone) {
  WriterFirstMutex mutex;
  // Written together under the exclusive lock; readers under the shared lock must find them
  // equal. The race sanitizer also sees any access the lock fails to order.
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  // Atomic because several readers may set it at once under the shared lock.
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Every fourth step writes, shifted by t so that the threads write at different steps: 500
        // writes in each of 4 threads make the 2000 expected below. A lost increment would leave a
        // smaller total.
        if ((i + t) % 4 == 0) {
          std::unique_lock<WriterFirstMutex> w(mutex);
          ++first;
          ++second;
        } else {
          std::shared_lock<WriterFirstMutex> r(mutex);
          if (first != second) torn.store(true);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(first, 2000u);
  EXPECT_EQ(second, 2000u);
}

}  // namespace
}  // namespace quiver
