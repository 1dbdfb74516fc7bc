// The visited set of one graph search: one 16-bit mark per element slot, compared with a tag
// that changes with every search, so the array is cleared only once every 65,535 searches.
#pragma once

#include <cstdint>
#include <memory>

namespace quiver {

class VisitedMarks {
 public:
  // An array of `markCount` marks, not yet cleared; the first beginSearch() clears it.
  // Throws std::bad_alloc when the array cannot be allocated.
  explicit VisitedMarks(std::uint32_t markCount);

  VisitedMarks(const VisitedMarks&) = delete;
  VisitedMarks& operator=(const VisitedMarks&) = delete;

  // Starts a new search: advances the tag (16-bit wrap-around); when it wraps to 0, clears
  // every mark and moves the tag on to 1. After it, no element counts as visited.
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

 private:
  std::unique_ptr<std::uint16_t[]> marks_;
  std::uint32_t markCount_;
  std::uint16_t tag_ = 0xFFFF;
};

}  // namespace quiver
