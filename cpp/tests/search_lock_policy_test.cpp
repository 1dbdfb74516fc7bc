/*
 * Checks how searches and insertions share one SearchLockPolicy: a search goes without the element
 * locks only while no insertion is running or waiting, and an insertion is held back by unlocked
 * searches alone. Both sides register through scoped objects, so the blocks and the order of
 * construction set up each state.
 */
#include "hnswalg/search_lock_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "waiting_test_support.h"

namespace quiver {
namespace {

TEST(SearchLockPolicy, SearchesSkipTheElementLocksOnlyWhileNoInsertionRuns) {
  SearchLockPolicy policy;
  {
    SearchLockPolicy::Search search(policy);
    EXPECT_TRUE(search.unlocked());
  }
  {
    SearchLockPolicy::Insertion insertion(policy);
    SearchLockPolicy::Search search(policy);
    EXPECT_FALSE(search.unlocked());
    // A search that takes the locks holds no insertion back.
    SearchLockPolicy::Insertion another(policy);
  }
  SearchLockPolicy::Search after(policy);
  EXPECT_TRUE(after.unlocked());
}

TEST(ConcurrentSearchLockPolicy, AnInsertionWaitsForTheUnlockedSearchesInFlight) {
  SearchLockPolicy policy;
  // The optional lets reset() end this search in mid-test, while the insertion is still waiting on
  // its thread.
  std::optional<SearchLockPolicy::Search> running(std::in_place, policy);
  ASSERT_TRUE(running->unlocked());
  const std::future<void> insertion =
      test::startThread([&] { SearchLockPolicy::Insertion insert(policy); });
  EXPECT_TRUE(test::stillWaiting(insertion, test::kWaitShown));
  // Once the insertion waits, new searches take the locks (so they cannot keep it waiting).
  const auto deadline = std::chrono::steady_clock::now() + test::kGetsThrough;
  bool lockedSearchSeen = false;
  while (!lockedSearchSeen && std::chrono::steady_clock::now() < deadline) {
    SearchLockPolicy::Search search(policy);
    lockedSearchSeen = !search.unlocked();
  }
  EXPECT_TRUE(lockedSearchSeen);
  // The locked searches above came and went without letting the insertion through; the unlocked
  // one still holds it.
  EXPECT_TRUE(test::stillWaiting(insertion, test::kWaitShown));
  running.reset();
  EXPECT_TRUE(test::getsThrough(insertion));
}

}  // namespace
}  // namespace quiver
