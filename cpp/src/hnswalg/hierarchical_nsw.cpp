/*
 * Puts a typed face on the graph held in core_: the methods hand their arguments on unchanged, and
 * only the two ends depend on T. On the way in, vectorKernelOf reduces the space to sizes and
 * distance functions before core_ is built, so a mismatched space throws before any graph exists.
 * On the way out, getDataByLabel turns stored bytes back into T elements.
 */
#include "hnswalg/hierarchical_nsw.h"

#include <cstring>
#include <stdexcept>

#include "checked_arithmetic.h"

namespace quiver {

template <typename T>
VectorKernel vectorKernelOf(const DistanceSpace<T>& space) {
  // An empty product is refused like a wrong one, and tested first because it cannot be
  // dereferenced. With float, 3 dimensions need a vector size of 12 bytes; 16 would throw.
  const auto bytes = checkedProduct(space.dimensionCount(), sizeof(T));
  if (!bytes || *bytes != space.vectorByteSize()) {
    throw std::invalid_argument(
        "The distance space's dimension count does not match its vector size.");
  }
  const DistanceFunction<T> function = space.distanceFunction();
  return VectorKernel{space.vectorByteSize(), function.single, function.batch,
                      space.dimensionCount()};
}

template <typename T>
HierarchicalNSW<T>::HierarchicalNSW(const DistanceSpace<T>& space, std::uint64_t maxElements,
                                    std::uint64_t M, std::uint64_t efConstruction,
                                    std::uint32_t randomSeed)
    : core_(vectorKernelOf(space), maxElements, M, efConstruction, randomSeed) {}

template <typename T>
std::uint32_t HierarchicalNSW<T>::addPoint(const T* vector, std::uint64_t label) {
  return core_.addPoint(vector, label);
}

template <typename T>
ResultHeap HierarchicalNSW<T>::searchNearest(const T* query, std::uint64_t k, VisitedMarks* marks,
                                             std::int32_t queryEf) const {
  return core_.searchNearest(query, k, marks, queryEf);
}

template <typename T>
std::vector<ScoredLabel> HierarchicalNSW<T>::searchNearestSorted(const T* query,
                                                                 std::uint64_t k) const {
  return core_.searchNearestSorted(query, k);
}

template <typename T>
void HierarchicalNSW<T>::markDelete(std::uint64_t label) {
  core_.markDelete(label);
}

template <typename T>
void HierarchicalNSW<T>::clearDeleteMark(std::uint64_t label) {
  core_.clearDeleteMark(label);
}

template <typename T>
void HierarchicalNSW<T>::resizeIndex(std::uint64_t newSize) {
  core_.resizeIndex(newSize);
}

template <typename T>
std::vector<T> HierarchicalNSW<T>::getDataByLabel(std::uint64_t label) const {
  const unsigned char* stored = core_.vectorOfLabel(label);
  // The kernel check at construction made distanceParam() * sizeof(T) the vector size.
  std::vector<T> vector(core_.distanceParam());
  // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
  // Copying bytes also asks no alignment of the stored record, unlike reading it through a T
  // pointer.
  if (!vector.empty()) std::memcpy(vector.data(), stored, vector.size() * sizeof(T));
  return vector;
}

// These stay below the definitions, since instantiating a class covers only members already
// defined. A further element type needs a line in both groups.
template VectorKernel vectorKernelOf<float>(const DistanceSpace<float>&);
template VectorKernel vectorKernelOf<std::int8_t>(const DistanceSpace<std::int8_t>&);
template VectorKernel vectorKernelOf<E4M3>(const DistanceSpace<E4M3>&);
template class HierarchicalNSW<float>;
template class HierarchicalNSW<std::int8_t>;
template class HierarchicalNSW<E4M3>;

}  // namespace quiver
