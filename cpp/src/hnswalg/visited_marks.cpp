#include "hnswalg/visited_marks.h"

#include <algorithm>
#include <new>

namespace quiver {

VisitedMarks::VisitedMarks(std::uint32_t markCount) : markCount_(markCount) {
  if (!block_.resize(std::uint64_t{markCount} * sizeof(std::uint16_t))) throw std::bad_alloc();
  marks_ = reinterpret_cast<std::uint16_t*>(block_.data());
}

void VisitedMarks::beginSearch() {
  ++tag_;
  if (tag_ == 0) {
    block_.clear();
    tag_ = 1;
  }
}

std::uint64_t VisitedMarks::residentBytes(std::uint64_t used) const {
  return block_.residentBytes(std::min<std::uint64_t>(used, markCount_) * sizeof(std::uint16_t));
}

}  // namespace quiver
