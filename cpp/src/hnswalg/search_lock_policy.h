// SearchLockPolicy: decides, search by search, whether a query may read link lists without
// the element locks. Reading without them is what makes queries fast, and it is sound only
// while no insertion is rewriting lists; so an insertion first waits for the unlocked
// searches in flight to end, and a search that begins while an insertion runs or waits takes
// the element locks instead. A search never waits here, and an insertion waits at most for
// searches already running. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quiver {

class SearchLockPolicy {
 public:
  SearchLockPolicy() = default;
  SearchLockPolicy(const SearchLockPolicy&) = delete;
  SearchLockPolicy& operator=(const SearchLockPolicy&) = delete;

  // Held by one search: unlocked() says whether it may skip the element locks.
  class Search {
   public:
    explicit Search(SearchLockPolicy& policy) : policy_(policy), unlocked_(policy.beginSearch()) {}
    ~Search() {
      if (unlocked_) policy_.endUnlockedSearch();
    }
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;
    bool unlocked() const { return unlocked_; }

   private:
    SearchLockPolicy& policy_;
    bool unlocked_;
  };

  // Held by one insertion or update for as long as it changes link lists.
  class Insertion {
   public:
    explicit Insertion(SearchLockPolicy& policy) : policy_(policy) { policy_.beginInsertion(); }
    ~Insertion() { policy_.endInsertion(); }
    Insertion(const Insertion&) = delete;
    Insertion& operator=(const Insertion&) = delete;

   private:
    SearchLockPolicy& policy_;
  };

 private:
  // A search announces itself and then looks for insertions; an insertion announces itself
  // and then looks for searches. Both steps are sequentially consistent, so of two that begin
  // at once at least one sees the other: a search never goes unlocked beside an insertion.
  // Neither takes the mutex unless an insertion has to wait, so searches on many threads do
  // not queue on it, once per row of a batch.
  bool beginSearch() {
    if (insertions_.load() > 0) return false;
    unlockedSearches_.fetch_add(1);
    if (insertions_.load() == 0) return true;
    endUnlockedSearch();
    return false;
  }
  void endUnlockedSearch() {
    if (unlockedSearches_.fetch_sub(1) == 1 && insertions_.load() > 0) {
      // Taken so that the notification cannot fall between a waiting insertion's test and
      // its wait.
      std::lock_guard<std::mutex> guard(waiting_);
      drained_.notify_all();
    }
  }
  void beginInsertion() {
    insertions_.fetch_add(1);
    if (unlockedSearches_.load() == 0) return;
    std::unique_lock<std::mutex> guard(waiting_);
    drained_.wait(guard, [&] { return unlockedSearches_.load() == 0; });
  }
  void endInsertion() { insertions_.fetch_sub(1); }

  std::atomic<std::uint64_t> unlockedSearches_{0};
  std::atomic<std::uint64_t> insertions_{0};  // running or waiting
  std::mutex waiting_;                        // for drained_ only
  std::condition_variable drained_;
};

}  // namespace quiver
