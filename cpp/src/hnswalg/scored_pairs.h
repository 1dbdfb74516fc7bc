// Distance-tagged ids and labels, the binary heaps the graph keeps them in, and the sorted
// answer of a search.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace quiver {

// A distance as the graph ranks it: NaN counts as +infinity, the farthest possible, and is
// reported as such; every other value stays. The heaps and bounds below compare with <, an
// order that a NaN would break (a vector holding NaN may come from a file written elsewhere).
inline float rankedDistance(float d) { return d != d ? std::numeric_limits<float>::infinity() : d; }

// An element of the graph, named by its internal id, with its distance to some point.
struct ScoredId {
  float distance = 0.0f;
  std::uint32_t id = 0;
};

// A search result: a distance and the caller's label of the element found.
struct ScoredLabel {
  float distance = 0.0f;
  std::uint64_t label = 0;
};

// Orders results by distance, then by label.
inline bool operator<(const ScoredLabel& a, const ScoredLabel& b) {
  return a.distance < b.distance || (a.distance == b.distance && a.label < b.label);
}

// The answer of a k-nearest search: its results sorted nearest first (operator< above), which
// nearestFirst() takes all at once. It can also be read like a heap whose top is the farthest
// result (among equal distances, the larger label), which pop() removes.
class SortedResults {
 public:
  SortedResults() = default;
  // `nearestFirst` in ascending order (operator< above).
  explicit SortedResults(std::vector<ScoredLabel> nearestFirst) : pairs_(std::move(nearestFirst)) {}

  bool empty() const { return pairs_.empty(); }
  std::size_t size() const { return pairs_.size(); }
  const ScoredLabel& top() const { return pairs_.back(); }
  void pop() { pairs_.pop_back(); }

  // The results not popped yet, nearest first.
  const std::vector<ScoredLabel>& nearestFirst() const& { return pairs_; }
  std::vector<ScoredLabel> nearestFirst() && { return std::move(pairs_); }

 private:
  std::vector<ScoredLabel> pairs_;  // nearest first, so the top is the last
};

// Heaps of ScoredId over a plain vector, ordered by distance alone, so the front is the
// entry with the largest distance. Storing negated distances turns one into a nearest-first
// candidate heap. Equal distances are not ordered among themselves.
struct FartherFirst {
  bool operator()(const ScoredId& a, const ScoredId& b) const { return a.distance < b.distance; }
};

inline void pushScored(std::vector<ScoredId>& heap, ScoredId entry) {
  heap.push_back(entry);
  std::push_heap(heap.begin(), heap.end(), FartherFirst{});
}

inline void popScored(std::vector<ScoredId>& heap) {
  std::pop_heap(heap.begin(), heap.end(), FartherFirst{});
  heap.pop_back();
}

}  // namespace quiver
