// The distance space of an index. The numeric values are part of the file format and of
// the JavaScript interface.
#pragma once

#include <cstdint>
#include <string>

namespace quiver {

enum class SpaceType : std::uint8_t {
  Euclidean = 0,     // squared Euclidean distance
  InnerProduct = 1,  // 1 - dot product
  Cosine = 2,        // 1 - dot product of unit-length vectors
};

// "Euclidean", "InnerProduct", "Cosine", or "Unknown space type (value {v})". Never throws
// for an out-of-range value.
std::string spaceTypeName(SpaceType space);

// Whether `space` is one of the values above; any other byte (read from a file, given from
// JavaScript) is not. The index refuses the others when it is built.
bool isKnownSpace(SpaceType space);

}  // namespace quiver
