// The parameters of a new index, with the defaults every caller that names none gets: the
// JavaScript constructor's options, StorageIndex's constructor arguments and the placeholder
// graph a load builds before it reads the stored one. The query breadth of a new index is the
// graph's own (GraphCore::kDefaultEf), so it is not among them.
#pragma once

#include <cstdint>

#include "base/space_type.h"

namespace quiver {

struct IndexOptions {
  SpaceType space = SpaceType::Euclidean;
  std::int32_t numDimensions = 0;
  std::uint64_t M = 12;
  std::uint64_t efConstruction = 200;
  std::uint64_t maxElements = 1;
  std::uint64_t randomSeed = 1;  // the graph keeps its low 32 bits
  bool normAugmentation = true;  // takes effect for InnerProduct only
};

// The largest M the graph takes: a layer-0 list of 2 * M links must fit its 16-bit count.
std::uint64_t largestM();

// The largest capacity (maxElements) the graph takes: internal ids are 32-bit.
std::uint64_t largestCapacity();

}  // namespace quiver
