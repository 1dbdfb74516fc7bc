// The E4M3 distance kernels on 512-bit registers (AVX-512 F, BW, VL and VBMI): the same
// distances as the portable kernels of kernels.h, bit for bit, computed faster. This file's
// code is compiled for those extensions while the rest of the library is not, so call these
// only on a processor that has them (kernels.cpp decides, once). Float and Float8 storage
// gain nothing here and keep their AVX2 kernels.
//
// A batch gives every vector its own lane of a register and adds its terms in component
// order: sixteen vectors per pass in 512-bit registers, and a last pass of eight lanes in a
// 256-bit register when no more than eight are left. Bytes are decoded by table: a 256-entry
// lookup of the two upper bytes of each value's float (its lower two bytes are zero) is four
// byte permutes of sixty-four bytes each, and the same permutes move bytes between vectors.
// A search requests only the first lines of each vector before the call; the passes request
// the rest a little ahead of the sums.
#pragma once

#include <cstdint>

#include "base/e4m3.h"
#include "distance/distance_space.h"

namespace quiver {
namespace avx512 {

// The kernel pair; `split` is 0 for one sum over all components and K for the
// prefix-and-tail kernel with prefix K.
DistanceFunction<E4M3> euclideanDistance(std::uint64_t split);
DistanceFunction<E4M3> innerProductDistance(std::uint64_t split);

}  // namespace avx512
}  // namespace quiver
