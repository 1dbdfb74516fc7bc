// Distance spaces: what the graph needs to know about the vectors it stores, namely how
// many bytes one occupies and how to measure the distance between two of them.
//
// Every distance is a single-precision sum over components in increasing order, in one
// accumulator, followed by the space's final step (see kernels.h). Kernels are chosen
// once, when the space is built; a space is immutable and safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quiver {

// Untyped kernel: a and b point to `count` stored elements each.
using RawDistance = float (*)(const void* a, const void* b, std::uint64_t count);

// Untyped batch kernel: out[i] = distance(query, vectors[i], count) for i < n, each value
// bit-identical to the single-vector kernel.
using RawDistanceBatch = void (*)(const void* query, const void* const* vectors, std::size_t n,
                                  std::uint64_t count, float* out);

// The distance callable for stored element type T: a stateless function pointer pair that
// can be copied freely and called concurrently.
template <typename T>
struct DistanceFunction {
  RawDistance single = nullptr;
  RawDistanceBatch batch = nullptr;

  float operator()(const T* a, const T* b, std::uint64_t count) const {
    return single(a, b, count);
  }
};

template <typename T>
class DistanceSpace {
 public:
  virtual ~DistanceSpace() = default;
  // Bytes per stored vector.
  virtual std::uint64_t vectorByteSize() const = 0;
  // A copy of the kernel chosen at construction.
  virtual DistanceFunction<T> distanceFunction() const = 0;
  // The component count to pass as the kernel's third argument.
  virtual std::uint64_t dimensionCount() const = 0;
};

// The layout every concrete space shares: the kernel chosen at construction, the bytes per
// stored vector and the component count. Only the constructors of the derived spaces differ.
template <typename T>
class KernelDistanceSpace : public DistanceSpace<T> {
 public:
  std::uint64_t vectorByteSize() const final { return byteSize_; }
  DistanceFunction<T> distanceFunction() const final { return distance_; }
  std::uint64_t dimensionCount() const final { return count_; }

 protected:
  KernelDistanceSpace(DistanceFunction<T> distance, std::uint64_t count)
      : distance_(distance), byteSize_(count * sizeof(T)), count_(count) {}

 private:
  DistanceFunction<T> distance_;
  std::uint64_t byteSize_;
  std::uint64_t count_;
};

// Squared Euclidean distance. T is float, std::int8_t (Float8) or E4M3.
template <typename T>
class EuclideanDistanceSpace final : public KernelDistanceSpace<T> {
 public:
  explicit EuclideanDistanceSpace(std::uint64_t count);
};

// 1 - dot product. Cosine uses this space over vectors normalised before storage.
template <typename T>
class InnerProductDistanceSpace final : public KernelDistanceSpace<T> {
 public:
  explicit InnerProductDistanceSpace(std::uint64_t count);
};

}  // namespace quiver
