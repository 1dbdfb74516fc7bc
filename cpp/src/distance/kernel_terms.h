// The per-component terms and final steps of the distance kernels (see kernels.h), shared by
// the portable kernels (kernels.cpp) and the AVX2 and AVX-512 ones (kernels_avx2.cpp,
// kernels_avx512.cpp).
//
// Everything here has internal linkage on purpose: the files are compiled for different
// instruction sets, and a shared inline function would be merged by the linker into one copy
// that might carry AVX2 or AVX-512 instructions onto a processor without them.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/e4m3.h"
#include "base/e4m3_table.h"
#include "distance/kernels.h"

namespace quiver {
namespace {

constexpr const float* kE4M3Values = detail::kE4M3Table.data();

// Component i of a vector. A stored vector may sit at any byte address (the records of a view
// lie in its file as they were written, 115 bytes in), so components are copied out of their
// bytes, which compiles to one plain load.
template <typename T>
inline T elementAt(const T* vector, std::uint64_t i) {
  T value;
  std::memcpy(&value, vector + i, sizeof value);
  return value;
}

inline float valueOf(float x) { return x; }
inline float valueOf(std::int8_t x) { return static_cast<float>(x); }
inline float valueOf(E4M3 x) { return kE4M3Values[x.bits]; }

struct SquaredDifference {
  template <typename T>
  static float term(T a, T b) {
    const float d = valueOf(a) - valueOf(b);
    return d * d;
  }
};

struct Product {
  template <typename T>
  static float term(T a, T b) {
    return valueOf(a) * valueOf(b);
  }
};

// A space names its element type, its term, the final step of a whole sum (finish) and the
// joining of a prefix sum and a tail sum (combine).
template <typename T>
struct Euclidean {
  using Element = T;
  using Term = SquaredDifference;
  static float finish(float sum) { return sum; }
  static float combine(float prefix, float tail) { return prefix + tail; }
};

template <>
struct Euclidean<std::int8_t> {
  using Element = std::int8_t;
  using Term = SquaredDifference;
  static float finish(float sum) { return (sum * kFloat8Scale) * kFloat8Scale; }
  static float combine(float prefix, float tail) { return finish(prefix) + finish(tail); }
};

template <typename T>
struct InnerProduct {
  using Element = T;
  using Term = Product;
  static float finish(float sum) { return 1.0f - sum; }
  static float combine(float prefix, float tail) { return 1.0f - (prefix + tail); }
};

template <>
struct InnerProduct<std::int8_t> {
  using Element = std::int8_t;
  using Term = Product;
  static float finish(float sum) { return 1.0f - sum * kFloat8ProductScale; }
  static float combine(float prefix, float tail) {
    return 1.0f - (prefix + tail) * kFloat8ProductScale;
  }
};

// The in-order sum of the terms over components [begin, end), one at a time.
template <typename Term, typename T>
float inOrderSum(const T* a, const T* b, std::uint64_t begin, std::uint64_t end) {
  float sum = 0.0f;
  for (std::uint64_t i = begin; i < end; ++i) sum += Term::term(elementAt(a, i), elementAt(b, i));
  return sum;
}

}  // namespace
}  // namespace quiver
