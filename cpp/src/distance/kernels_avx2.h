// The distance kernels on 256-bit AVX2 registers: the same distances as the portable kernels
// of kernels.h, bit for bit, computed faster. This file's code is compiled for AVX2 while the
// rest of the library is not, so call these only on a processor that has it (kernels.cpp
// decides, once).
//
// Float and E4M3 batches give every vector its own lane of a register and add its terms in
// component order, sixteen vectors per pass, or eight when no more are left. Float8 terms are
// small integers: while every partial sum stays within 2^24 a float sum is exact, so its value
// is the exact integer sum, which integer arithmetic finds in any order; the kernels prove
// that bound for each sum (from the component count, or from the sum itself) and otherwise
// fall back to the in-order float lanes.
#pragma once

#include <cstdint>

#include "base/e4m3.h"
#include "distance/distance_space.h"

namespace quiver {
namespace avx2 {

// The kernel pair for `count` components; `split` is 0 for one sum over all components and
// K for the prefix-and-tail kernel with prefix K. T is float, std::int8_t or E4M3.
template <typename T>
DistanceFunction<T> euclideanDistance(std::uint64_t count, std::uint64_t split);
template <typename T>
DistanceFunction<T> innerProductDistance(std::uint64_t count, std::uint64_t split);

}  // namespace avx2
}  // namespace quiver
