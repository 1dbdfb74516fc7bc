// KnnSearcher<T>: the typed face of a k-nearest-neighbour graph over stored elements of type
// T (float, std::int8_t or E4M3), as its owner sees it. Vectors are given in stored form:
// `vector_size` bytes, already converted by the caller. HierarchicalNSW<T> implements it.
//
// Threads: addPoint and searchNearest may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hnswalg/scored_pairs.h"
#include "hnswalg/visited_marks.h"

namespace quiver {

template <typename T>
class KnnSearcher {
 public:
  // Inserts `vector` under `label`, or, when the label is present, replaces its vector and
  // clears its deletion mark. Returns the element's internal id.
  virtual std::uint32_t addPoint(const T* vector, std::uint64_t label) = 0;

  // The k nearest live elements to `query`; pop the answer to read them farthest first.
  // `marks` may be null; queryEf of 0 or below means the graph's ef.
  virtual SortedResults searchNearest(const T* query, std::uint64_t k, VisitedMarks* marks,
                                      std::int32_t queryEf) const = 0;

  // searchNearest(query, k, none, -1) as a list, nearest first; equal distances in
  // ascending label order.
  virtual std::vector<ScoredLabel> searchNearestSorted(const T* query, std::uint64_t k) const {
    return searchNearest(query, k, nullptr, -1).nearestFirst();
  }

  // Writes the graph body to a new file at `path`; a good file already there is replaced
  // only once the whole body is written.
  virtual void saveIndex(const std::string& path) const = 0;

  virtual ~KnnSearcher() = default;
};

}  // namespace quiver
