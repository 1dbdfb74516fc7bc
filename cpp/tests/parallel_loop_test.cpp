#include "index/parallel_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quiver {
namespace {

TEST(ThreadsForBatch, UsesThreadsOnlyAboveFourRowsPerThread) {
  struct Case {
    std::int32_t requested, fallback;
    std::uint64_t rows, expected;
  };
  for (const Case& c :
       std::vector<Case>{{2, 8, 8, 1}, {2, 8, 9, 2}, {-1, 3, 13, 3}, {0, 3, 12, 1}, {4, 1, 0, 1}}) {
    EXPECT_EQ(threadsForBatch(c.requested, c.fallback, c.rows), c.expected)
        << c.requested << " " << c.fallback << " " << c.rows;
  }
  EXPECT_GE(processorCount(), 1u);
}

TEST(RunParallel, VisitsEveryRowExactlyOnceWithValidThreadNumbers) {
  for (std::uint64_t threads : {1u, 4u, 0u}) {
    const std::uint64_t workers = threads == 0 ? processorCount() : threads;
    std::vector<std::atomic<int>> visits(100);
    std::atomic<bool> badThread{false};
    runParallel(3, 100, threads, [&](std::uint64_t row, std::uint64_t thread) {
      if (thread >= workers) badThread = true;
      visits[row]++;
    });
    EXPECT_FALSE(badThread);
    for (std::uint64_t row = 0; row < 100; ++row)
      EXPECT_EQ(visits[row].load(), row < 3 ? 0 : 1) << row;
  }
}

TEST(RunParallel, EmptyRangeDoesNothing) {
  int calls = 0;
  runParallel(5, 5, 1, [&](std::uint64_t, std::uint64_t) { ++calls; });
  runParallel(5, 5, 4, [&](std::uint64_t, std::uint64_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(RunParallel, SingleThreadStopsAtFirstFailureInOrder) {
  std::vector<std::uint64_t> seen;
  EXPECT_THROW(runParallel(0, 10, 1,
                           [&](std::uint64_t row, std::uint64_t) {
                             seen.push_back(row);
                             if (row == 3) throw std::domain_error("row 3");
                           }),
               std::domain_error);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(RunParallel, WorkerFailureReachesCallerWithItsKindAndMessageAndStopsHandOut) {
  constexpr std::uint64_t kRows = 1000000;
  std::atomic<bool> failing{false};
  std::atomic<std::uint64_t> processed{0};
  try {
    runParallel(0, kRows, 4, [&](std::uint64_t row, std::uint64_t) {
      if (row == 17) {
        failing = true;
        throw std::out_of_range("row 17 failed");
      }
      // Rows after the failing one wait for it and then give way to it, so they cannot all
      // be done before the failure stops the hand-out.
      if (row > 17) {
        while (!failing) std::this_thread::yield();
        std::this_thread::yield();
      }
      processed++;
    });
    FAIL() << "expected the worker's failure";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "row 17 failed");
  }
  // Rows never handed out after the failure were not processed.
  EXPECT_LT(processed.load(), kRows - 1);
}

// Once the flag is set no row is handed out any more: every row up to the one that set it
// runs (rows go out in order), and each other thread starts at most the one row it may have
// taken between its last look at the flag and the flag being set. How many rows the other
// threads finished before the flag was set depends on the scheduler, so that is not counted.
TEST(RunParallel, HandsOutNoRowAfterTheStopFlagIsSet) {
  for (std::uint64_t threads : {1u, 4u}) {
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> visits(1000);
    std::vector<std::atomic<int>> startedAfterStop(threads);
    runParallel(
        0, visits.size(), threads,
        [&](std::uint64_t row, std::uint64_t thread) {
          if (stop.load()) startedAfterStop[thread].fetch_add(1);
          visits[row].fetch_add(1);
          if (row == 100) stop.store(true);
        },
        BatchControl{&stop});
    for (std::size_t row = 0; row < visits.size(); ++row) {
      ASSERT_LE(visits[row].load(), 1) << row;
      if (row <= 100) {
        EXPECT_EQ(visits[row].load(), 1) << row;
      }
    }
    int lateRows = 0;
    for (std::uint64_t thread = 0; thread < threads; ++thread) {
      EXPECT_LE(startedAfterStop[thread].load(), 1) << "thread " << thread;
      lateRows += startedAfterStop[thread].load();
    }
    EXPECT_LE(lateRows, static_cast<int>(threads) - 1) << threads << " threads";
  }
}

// The calling thread's poll runs on the calling thread only, before each row it runs itself
// and now and then while workers run the rows, and stops the batch by setting the flag.
TEST(RunParallel, TheCallingThreadsPollRunsThereAndCanStopTheBatch) {
  for (std::uint64_t threads : {1u, 4u}) {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> stop{false};
    std::atomic<bool> polledElsewhere{false};
    std::uint64_t polls = 0;
    const std::function<void()> poll = [&] {
      if (std::this_thread::get_id() != caller) polledElsewhere = true;
      if (++polls == 3) stop = true;
    };
    std::atomic<std::uint64_t> processed{0};
    constexpr std::uint64_t kRows = 100000;
    runParallel(
        0, kRows, threads,
        [&](std::uint64_t, std::uint64_t) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          processed++;
        },
        BatchControl{&stop, nullptr, &poll});
    EXPECT_FALSE(polledElsewhere) << threads << " threads";
    // With one thread the poll comes before each row: the third one stops the third row. With
    // workers the caller polls on a clock, so a worker that the machine delays may let it poll
    // once more before the stop is seen.
    if (threads == 1) {
      EXPECT_EQ(polls, 3u);
      EXPECT_EQ(processed.load(), 2u);
    } else {
      EXPECT_GE(polls, 3u) << threads << " threads";
    }
    EXPECT_LT(processed.load(), kRows / 10) << threads << " threads";
  }
}

}  // namespace
}  // namespace quiver
