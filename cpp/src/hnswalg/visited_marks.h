// The visited set of one graph search: one 16-bit mark per element slot, compared with a tag
// that changes with every search, so the array is cleared only once every 65,535 searches.
#pragma once

#include <cstdint>

#include "hnswalg/zeroed_block.h"

namespace quiver {

class VisitedMarks {
 public:
  // An array of `markCount` clear marks, in zero-filled memory that is taken page by page
  // as elements are marked (zeroed_block.h). Throws std::bad_alloc when the array cannot be
  // allocated.
  explicit VisitedMarks(std::uint32_t markCount);

  VisitedMarks(const VisitedMarks&) = delete;
  VisitedMarks& operator=(const VisitedMarks&) = delete;

  // Starts a new search: advances the tag (16-bit wrap-around); when it wraps to 0, clears
  // every mark and moves the tag on to 1. After it, no element counts as visited. A new
  // array starts with tag 0, so its first search has tag 1.
  void beginSearch();

  // Element ids must be below markCount(); none of these check it.
  bool isVisited(std::uint32_t id) const { return marks_[id] == tag_; }
  void markVisited(std::uint32_t id) { marks_[id] = tag_; }
  // Marks `id` visited; true when it was not visited before.
  bool visit(std::uint32_t id) {
    if (marks_[id] == tag_) return false;
    marks_[id] = tag_;
    return true;
  }

  std::uint32_t markCount() const { return markCount_; }
  std::uint16_t tag() const { return tag_; }

  // The resident memory of the array when only elements below `used` were ever marked.
  std::uint64_t residentBytes(std::uint64_t used) const;

 private:
  ZeroedBlock block_;
  std::uint16_t* marks_ = nullptr;
  std::uint32_t markCount_;
  std::uint16_t tag_ = 0;
};

}  // namespace quiver
