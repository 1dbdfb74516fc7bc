// SearchLockPolicy: decides, search by search, whether a query may read link lists without
// the element locks. Reading without them is what makes queries fast, and it is sound only
// while no insertion is rewriting lists; so an insertion first waits for the unlocked
// searches in flight to end, and a search that begins while an insertion runs or waits takes
// the element locks instead. A search never waits here, and an insertion waits at most for
// searches already running. Thread-safe.
#pragma once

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
  bool beginSearch() {
    std::lock_guard<std::mutex> guard(state_);
    if (insertions_ > 0) return false;
    ++unlockedSearches_;
    return true;
  }
  void endUnlockedSearch() {
    std::lock_guard<std::mutex> guard(state_);
    if (--unlockedSearches_ == 0) drained_.notify_all();
  }
  void beginInsertion() {
    std::unique_lock<std::mutex> guard(state_);
    ++insertions_;
    drained_.wait(guard, [&] { return unlockedSearches_ == 0; });
  }
  void endInsertion() {
    std::lock_guard<std::mutex> guard(state_);
    --insertions_;
  }

  std::mutex state_;  // guards both counts
  std::condition_variable drained_;
  std::uint64_t unlockedSearches_ = 0;
  std::uint64_t insertions_ = 0;  // running or waiting
};

}  // namespace quiver
