#include "index/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quiver {
namespace {

// Tasks that each wait for all the others to have started: they end only if the pool runs them
// side by side, never one after another on threads that are busy.
TEST(WorkerPool, TasksRunInParallelWhateverElseIsRunning) {
  constexpr int kTasks = 6;
  WorkerPool* pool = WorkerPool::shared();
  ASSERT_NE(pool, nullptr) << "the test program's code can always be kept loaded";
  for (int round = 0; round < 3; ++round) {  // later rounds run on threads kept from earlier
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    int allMet = 0;
    int ended = 0;
    for (int t = 0; t < kTasks; ++t) {
      pool->start([&] {
        std::unique_lock<std::mutex> guard(lock);
        ++started;
        changed.notify_all();
        if (changed.wait_for(guard, std::chrono::seconds(20), [&] { return started == kTasks; }))
          ++allMet;
        ++ended;
        changed.notify_all();
      });
    }
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return ended == kTasks; });
    EXPECT_EQ(allMet, kTasks) << "round " << round;
  }
}

}  // namespace
}  // namespace quiver
