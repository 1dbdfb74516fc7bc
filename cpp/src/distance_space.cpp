/*
 * Constructs the two distance spaces by passing the kernel pair obtained for the component count
 * to their shared base.
 */
#include "distance_space.h"

#include "e4m3.h"
#include "kernels.h"

namespace quiver {

template <typename T>
EuclideanDistanceSpace<T>::EuclideanDistanceSpace(std::uint64_t count)
    : KernelDistanceSpace<T>(euclideanDistance<T>(count), count) {}

template <typename T>
InnerProductDistanceSpace<T>::InnerProductDistanceSpace(std::uint64_t count)
    : KernelDistanceSpace<T>(innerProductDistance<T>(count), count) {}

// The constructors are defined in this source file, so other translation units link against these
// instantiations; another element type needs a line here.
template class EuclideanDistanceSpace<float>;
template class EuclideanDistanceSpace<std::int8_t>;
template class EuclideanDistanceSpace<E4M3>;
template class InnerProductDistanceSpace<float>;
template class InnerProductDistanceSpace<std::int8_t>;
template class InnerProductDistanceSpace<E4M3>;

}  // namespace quiver
