/*
 * Sizes the bitmap in whole 64-bit words, rounding up: 65 slots take two.
 */
#include "hnswalg/slot_filter.h"

namespace quiver {

SlotFilter::SlotFilter(std::uint64_t slotCount, std::uint64_t deletionsSeen)
    : words_(static_cast<std::size_t>((slotCount + 63) / 64), 0),
      slotCount_(slotCount),
      deletionsSeen_(deletionsSeen) {}

}  // namespace quiver
