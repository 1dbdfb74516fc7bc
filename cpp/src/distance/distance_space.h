// Distance spaces: what the graph needs to know about the vectors it stores, namely how
// many bytes one occupies and how to measure the distance between two of them.
//
// Every distance is a single-precision sum over components in increasing order, in one
// accumulator, followed by the space's final step (see kernels.h). Kernels are chosen
// once, when the space is built; a space is immutable and safe to use from any thread.
#pragma once

#include <cstdint>

#include "distance/kernels.h"

namespace quiver {

template <typename T>
class DistanceSpace {
 public:
  // Bytes per stored vector.
  virtual std::uint64_t vectorByteSize() const = 0;
  // A copy of the kernel chosen at construction.
  virtual DistanceFunction<T> distanceFunction() const = 0;
  // The component count to pass as the kernel's third argument.
  virtual std::uint64_t dimensionCount() const = 0;
  virtual ~DistanceSpace() = default;
};

// The concrete spaces. Both kinds and all three element types share this one layout; the
// kernel `choose` picks for the component count is all that differs.
template <typename T, DistanceFunction<T> (*choose)(std::uint64_t)>
class KernelSpace final : public DistanceSpace<T> {
 public:
  explicit KernelSpace(std::uint64_t count) : distance_(choose(count)), count_(count) {}

  std::uint64_t vectorByteSize() const override { return count_ * sizeof(T); }
  DistanceFunction<T> distanceFunction() const override { return distance_; }
  std::uint64_t dimensionCount() const override { return count_; }

 private:
  DistanceFunction<T> distance_;
  std::uint64_t count_;
};

// Squared Euclidean distance. T is float, std::int8_t (Float8) or E4M3.
template <typename T>
using EuclideanDistanceSpace = KernelSpace<T, &euclideanDistance<T>>;

// 1 - dot product. Cosine uses this space over vectors normalised before storage.
template <typename T>
using InnerProductDistanceSpace = KernelSpace<T, &innerProductDistance<T>>;

}  // namespace quiver
