#include "hnswalg/visited_marks.h"

#include <algorithm>

namespace quiver {

VisitedMarks::VisitedMarks(std::uint32_t markCount)
    : marks_(new std::uint16_t[markCount]), markCount_(markCount) {}

void VisitedMarks::beginSearch() {
  ++tag_;
  if (tag_ == 0) {
    std::fill_n(marks_.get(), markCount_, std::uint16_t{0});
    tag_ = 1;
  }
}

}  // namespace quiver
