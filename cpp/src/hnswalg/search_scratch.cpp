/*
 * Builds scratch objects and circulates them through a singly linked free list. take() pops one or
 * makes a new one, and the lease's destructor pushes it back through giveBack(). The list and the
 * count of objects made change under lock_, while allocation in take() happens outside it.
 */
#include "hnswalg/search_scratch.h"

#include <algorithm>
#include <utility>

namespace quiver {

SearchScratch::SearchScratch(std::uint32_t markCount, std::size_t batchWidth)
    : marks(markCount),
      batchIds(batchWidth),
      batchVectors(batchWidth),
      batchDistances(batchWidth) {}

SearchScratchPool::SearchScratchPool(std::size_t initialCount, std::uint32_t markCount,
                                     std::size_t batchWidth)
    : markCount_(markCount), batchWidth_(batchWidth) {
  for (std::size_t i = 0; i < initialCount; ++i) {
    auto scratch = std::make_unique<SearchScratch>(markCount_, batchWidth_);
    scratch->next = std::move(free_);
    free_ = std::move(scratch);
  }
  made_ = initialCount;
}

SearchScratchPool::~SearchScratchPool() {
  // Unlinked one by one: a long chain must not be destroyed recursively.
  while (free_) free_ = std::move(free_->next);
}

SearchScratchPool::Lease::Lease(SearchScratchPool* pool, std::unique_ptr<SearchScratch> scratch)
    : pool_(pool), scratch_(std::move(scratch)) {}

SearchScratchPool::Lease::~Lease() {
  // A moved-from lease holds null, so an object is returned only once.
  if (scratch_) pool_->giveBack(std::move(scratch_));
}

SearchScratchPool::Lease SearchScratchPool::take() {
  std::unique_ptr<SearchScratch> scratch;
  {
    std::lock_guard<CompactLock> guard(lock_);
    if (free_) {
      scratch = std::move(free_);
      // Moving the rest of the chain back to free_ also leaves scratch->next null, so the lent
      // object owns no others.
      free_ = std::move(scratch->next);
    }
  }
  // Counted only after the allocation has succeeded, so a throw leaves made_ exact.
  if (!scratch) {
    scratch = std::make_unique<SearchScratch>(markCount_, batchWidth_);
    std::lock_guard<CompactLock> guard(lock_);
    ++made_;
  }
  scratch->marks.beginSearch();
  return Lease(this, std::move(scratch));
}

// Each batch slot counts a 4-byte id, a pointer and a 4-byte distance: 16 bytes with 8-byte
// pointers. The heap buffers of the other vectors are not included.
std::uint64_t SearchScratchPool::residentBytes(std::uint64_t used) {
  std::uint64_t made = 0;
  {
    std::lock_guard<CompactLock> guard(lock_);
    made = made_;
  }
  // The object with its batch buffers, and its marks (as if every object had marked every
  // element below `used`).
  const std::uint64_t fixed = sizeof(SearchScratch) + batchWidth_ * (4 + sizeof(void*) + 4);
  const std::uint64_t marks = VisitedMarks::residentBytesOf(markCount_, used);
  return made * (fixed + marks);
}

void SearchScratchPool::giveBack(std::unique_ptr<SearchScratch> scratch) noexcept {
  std::lock_guard<CompactLock> guard(lock_);
  scratch->next = std::move(free_);
  free_ = std::move(scratch);
}

}  // namespace quiver
