// HierarchicalNSW<T>: the proximity graph behind a typed index, over stored elements of type
// T (float, std::int8_t or E4M3). The graph itself, its layout, algorithms and locking rules,
// is GraphCore (graph_core.h), which this class is; it adds only what depends on T: the
// constructors that copy a DistanceSpace<T>, the KnnSearcher<T> face with typed pointers, and
// reading a stored vector back as T.
//
// Ownership: the graph copies the byte size, kernels and dimension count from the space it
// is built with and keeps no reference to it. Threads: as GraphCore; saving needs the graph
// alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/checked_arithmetic.h"
#include "distance/distance_space.h"
#include "hnswalg/graph_core.h"
#include "hnswalg/graph_serialisation.h"
#include "hnswalg/knn_searcher.h"
#include "io/atomic_file_write_stream.h"
#include "io/streams.h"

namespace quiver {

template <typename T>
class HierarchicalNSW final : public GraphCore, public KnnSearcher<T> {
 public:
  // An empty graph; see GraphCore's constructor for the parameters and failures. Throws
  // std::invalid_argument when the space's dimension count times sizeof(T) is not its
  // vector byte size.
  HierarchicalNSW(const DistanceSpace<T>& space, std::uint64_t maxElements, std::uint64_t M,
                  std::uint64_t efConstruction, std::uint32_t randomSeed)
      : GraphCore(checkedVectorSize(space), space.distanceFunction().erased(),
                  space.dimensionCount(), maxElements, M, efConstruction, randomSeed) {}

  // Reads a graph body from `stream` (GraphSerialisation::read); the capacity is `capacity`
  // when it holds the stored elements, else the stored capacity.
  HierarchicalNSW(const DistanceSpace<T>& space, const std::shared_ptr<ReadStream>& stream,
                  std::uint64_t capacity)
      : GraphCore(checkedVectorSize(space), space.distanceFunction().erased(),
                  space.dimensionCount(), ForLoading{}) {
    if (!stream) throw std::invalid_argument("A graph can only be loaded from a stream.");
    GraphSerialisation::read(*this, *stream, capacity);
  }

  // A read-only view of the graph body at byte `bodyStart` of `file`
  // (GraphSerialisation::view).
  HierarchicalNSW(const DistanceSpace<T>& space, const std::shared_ptr<const MappedFile>& file,
                  std::uint64_t bodyStart)
      : GraphCore(checkedVectorSize(space), space.distanceFunction().erased(),
                  space.dimensionCount(), ForLoading{}) {
    GraphSerialisation::view(*this, file, bodyStart);
  }

  // `vector` holds dimensionCount() elements. See GraphCore::addPoint.
  std::uint32_t addPoint(const T* vector, std::uint64_t label) override {
    return GraphCore::addPoint(vector, label);
  }

  // See GraphCore::searchNearest.
  SortedResults searchNearest(const T* query, std::uint64_t k, VisitedMarks* marks,
                              std::int32_t queryEf) const override {
    return GraphCore::searchNearest(query, k, marks, queryEf);
  }

  // Writes the graph body (GraphSerialisation::write). Takes no lock.
  void saveIndex(const std::shared_ptr<WriteStream>& stream) const {
    if (!stream) throw std::invalid_argument("A graph can only be saved to a stream.");
    GraphSerialisation::write(*this, *stream);
  }
  void saveIndex(const std::string& path) const override {
    AtomicFileWriteStream stream(path);
    GraphSerialisation::write(*this, stream);
    stream.commit();
  }

  // A copy of the stored vector of a live label. Throws std::runtime_error "Label {label}
  // not found in index." for an absent or deleted label.
  std::vector<T> getDataByLabel(std::uint64_t label) const {
    // The constructor made dimensionCount() * sizeof(T) the vector size.
    std::vector<T> vector(dimensionCount());
    copyVectorOfLabel(label, vector.data());
    return vector;
  }

 private:
  static std::uint64_t checkedVectorSize(const DistanceSpace<T>& space) {
    const auto bytes = checkedProduct(space.dimensionCount(), sizeof(T));
    if (!bytes || *bytes != space.vectorByteSize()) {
      throw std::invalid_argument(
          "The distance space's dimension count does not match its vector size.");
    }
    return *bytes;
  }
};

}  // namespace quiver
