// Distance-tagged ids and labels, and the binary heaps the graph keeps them in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <queue>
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

// The answer of a k-nearest search: a max-heap whose top is the farthest result (among equal
// distances, the larger label). Pop it to read the results farthest first.
using ResultHeap = std::priority_queue<ScoredLabel>;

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
