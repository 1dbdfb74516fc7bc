// The distance kernels behind the two distance spaces, for the three stored element types:
// float (Float32), std::int8_t (Float8) and E4M3.
//
// A kernel forms one single-precision sum S of per-component terms, in one accumulator, in
// increasing component order, and then applies its final step:
//
//   storage   Euclidean: term, result          inner product: term, result
//   float     (a - b)^2, S                     a * b, 1 - S
//   Float8    (a - b)^2, (S * s) * s           a * b, 1 - S * c
//   E4M3      (a - b)^2, S (decoded values)    a * b, 1 - S (decoded values)
//
// with s = kFloat8Scale and c = kFloat8ProductScale. Float kernels always sum all components
// in one loop. For the 8-bit types the component count picks the kernel (chooseKernel): a
// block kernel, whose sum is exactly the plain sum; a prefix-and-tail kernel, which sums the
// first K components (P) and the rest (T) apart and then combines them (E4M3: P + T or
// 1 - (P + T); Float8: ((P * s) * s) + ((T * s) * s) or 1 - (P + T) * c), and so may differ
// from the plain sum in the last bits; or the plain loop. No kernel fuses a multiply-add or
// widens its accumulator, and none fails: a NaN component makes the distance NaN.
//
// Kernels are stateless plain functions, safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/e4m3.h"

namespace quiver {

// Untyped kernel: a and b point to `count` stored elements each.
using RawDistance = float (*)(const void* a, const void* b, std::uint64_t count);

// Untyped batch kernel: out[i] = distance(query, vectors[i], count) for i < n, each value
// bit-identical to the single-vector kernel.
using RawDistanceBatch = void (*)(const void* query, const void* const* vectors, std::size_t n,
                                  std::uint64_t count, float* out);

// The distance callable for stored element type T: the pair of kernels chosen for one space,
// stateless, copied freely and called concurrently. The graph keeps it as
// DistanceFunction<void>, the same pair over untyped vectors.
template <typename T>
struct DistanceFunction {
  RawDistance single = nullptr;
  RawDistanceBatch batch = nullptr;

  float operator()(const T* a, const T* b, std::uint64_t count) const {
    return single(a, b, count);
  }
  DistanceFunction<void> erased() const { return {single, batch}; }
};

// 1/127 in single precision, bit pattern 0x3C010204.
inline constexpr float kFloat8Scale = 0x1.020408p-7f;
// 1/16129 in single precision (equal to kFloat8Scale * kFloat8Scale), bit pattern 0x38820610.
inline constexpr float kFloat8ProductScale = 0x1.040c2p-14f;

enum class KernelKind : std::uint8_t {
  Block,       // one sum over all components, unrolled by blocks of K
  PrefixTail,  // the first K components and the rest summed apart, then combined
  Plain,       // one sum over all components, one at a time
};

struct KernelChoice {
  KernelKind kind = KernelKind::Plain;
  std::uint64_t blockSize = 0;  // K for Block and PrefixTail; 0 for Plain

  bool operator==(const KernelChoice& other) const {
    return kind == other.kind && blockSize == other.blockSize;
  }
  bool operator!=(const KernelChoice& other) const { return !(*this == other); }
};

// The kernel an 8-bit storage type uses for `count` components, first match wins: count
// divisible by 128, 64, 32, 16, 8 or 4 gives Block with that K (so 0 gives Block 128);
// count >= 129, 65, 33, 17 or 9 gives PrefixTail with K = 128, 64, 32, 16 or 8; count < 5
// gives Plain; 5, 6 and 7 give PrefixTail with K = 4. Float storage ignores this and always
// runs the plain sum.
KernelChoice chooseKernel(std::uint64_t count);

// The implementations of the kernels; every one gives the same bits. Portable runs on any
// processor of the build's architecture (SSE2 on x86-64); Avx2 needs a processor with AVX2;
// Avx512 one with AVX-512 F, BW, VL and VBMI (it has AVX2 too), and differs from Avx2 only in
// the E4M3 kernels.
enum class KernelPath : std::uint8_t { Portable, Avx2, Avx512 };

// Whether this processor (and its operating system) can run the kernels of `path`.
bool kernelPathAvailable(KernelPath path);

// The path the factories below take: the last of Avx512, Avx2 and Portable that is
// available, unless the environment variable QUIVER_KERNELS, read when the path is first
// asked for, names an earlier one: "avx2", or "sse2" or "portable". Decided once per process.
KernelPath defaultKernelPath();

// The squared Euclidean kernel pair for T in {float, std::int8_t, E4M3} (the instantiations
// at the end of kernels.cpp) and `count` components. `batch` gives, for every vector, exactly the
// bits `single` gives.
template <typename T>
DistanceFunction<T> euclideanDistance(std::uint64_t count);

// The inner-product (1 - dot product) kernel pair, likewise.
template <typename T>
DistanceFunction<T> innerProductDistance(std::uint64_t count);

// The same kernels on a chosen path, for tests and benchmarks; `path` must be available
// (std::invalid_argument otherwise).
template <typename T>
DistanceFunction<T> euclideanDistance(std::uint64_t count, KernelPath path);
template <typename T>
DistanceFunction<T> innerProductDistance(std::uint64_t count, KernelPath path);

}  // namespace quiver
