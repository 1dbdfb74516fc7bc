// HierarchicalNSW<T>: the proximity graph behind a typed index, over stored elements of
// type T (float, std::int8_t or E4M3). It is a typed face over GraphCore (graph_core.h),
// which holds the layout, the algorithms and the locking rules; this class only converts
// pointers, reads stored vectors back as T and owns the core.
//
// Ownership: the graph copies the byte size, kernels and dimension count from the space it
// is built with and keeps no reference to it. Threads: addPoint and searchNearest may run
// on any number of threads at once; everything else runs on one thread while no insertion,
// query or resize is in progress (resizeIndex itself waits for them).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "distance_space.h"
#include "e4m3.h"
#include "hnswalg/graph_core.h"
#include "hnswalg/scored_pairs.h"
#include "hnswalg/visited_marks.h"

namespace quiver {

class ReadStream;
class WriteStream;

// The kernel description a graph copies from `space`. Throws std::invalid_argument when the
// space's dimension count times sizeof(T) is not its vector byte size.
template <typename T>
VectorKernel vectorKernelOf(const DistanceSpace<T>& space);

template <typename T>
class HierarchicalNSW {
 public:
  // An empty graph; see GraphCore's constructor for the parameters and failures.
  HierarchicalNSW(const DistanceSpace<T>& space, std::uint64_t maxElements, std::uint64_t M,
                  std::uint64_t efConstruction, std::uint32_t randomSeed);

  // Reads a graph body from `stream` (graph_serialisation.cpp); the capacity is `capacity`
  // when it holds the stored elements, else the stored capacity.
  HierarchicalNSW(const DistanceSpace<T>& space, const std::shared_ptr<ReadStream>& stream,
                  std::uint64_t capacity);

  HierarchicalNSW(const HierarchicalNSW&) = delete;
  HierarchicalNSW& operator=(const HierarchicalNSW&) = delete;

  // Inserts or updates; `vector` holds distanceParam() elements. See GraphCore::addPoint.
  std::uint32_t addPoint(const T* vector, std::uint64_t label);

  // The k nearest live elements; see GraphCore::searchNearest.
  ResultHeap searchNearest(const T* query, std::uint64_t k, VisitedMarks* marks,
                           std::int32_t queryEf) const;
  // Nearest first; equal distances in ascending label order.
  std::vector<ScoredLabel> searchNearestSorted(const T* query, std::uint64_t k) const;

  void markDelete(std::uint64_t label);
  void clearDeleteMark(std::uint64_t label);
  void resizeIndex(std::uint64_t newSize);

  // A copy of the stored vector of a live label. Throws std::runtime_error "Label {label}
  // not found in index." for an absent or deleted label.
  std::vector<T> getDataByLabel(std::uint64_t label) const;

  // Writes the graph body (graph_serialisation.cpp). Takes no lock.
  void saveIndex(const std::shared_ptr<WriteStream>& stream) const;
  void saveIndex(const std::string& path) const;

  std::uint64_t M() const { return core_.M(); }
  std::uint64_t efConstruction() const { return core_.efConstruction(); }
  std::uint64_t maxElements() const { return core_.maxElements(); }
  std::uint64_t elementCount() const { return core_.elementCount(); }
  std::uint64_t deletedCount() const { return core_.deletedCount(); }
  const LabelMap& labelMap() const { return core_.labelMap(); }
  std::uint64_t ef() const { return core_.ef(); }
  void setEf(std::uint64_t ef) { core_.setEf(ef); }

  // The untyped graph, for invariant checks, serialisation and inspection.
  const GraphCore& core() const { return core_; }
  GraphCore& core() { return core_; }

 private:
  GraphCore core_;
};

extern template VectorKernel vectorKernelOf<float>(const DistanceSpace<float>&);
extern template VectorKernel vectorKernelOf<std::int8_t>(const DistanceSpace<std::int8_t>&);
extern template VectorKernel vectorKernelOf<E4M3>(const DistanceSpace<E4M3>&);
extern template class HierarchicalNSW<float>;
extern template class HierarchicalNSW<std::int8_t>;
extern template class HierarchicalNSW<E4M3>;

}  // namespace quiver
