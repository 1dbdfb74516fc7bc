// Working memory of one graph operation (a query, an insertion or an update), and the pool
// that lends it out. Every buffer keeps its capacity between uses, so after warming up a
// search allocates nothing: no heap growth, no visited set, no distance buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "hnswalg/compact_lock.h"
#include "hnswalg/insertions_in_flight.h"
#include "hnswalg/scored_pairs.h"
#include "hnswalg/visited_marks.h"

namespace quiver {

struct SearchScratch {
  // `markCount` visited marks; `batchWidth` slots in each of the batch buffers.
  SearchScratch(std::uint32_t markCount, std::size_t batchWidth);

  VisitedMarks marks;

  // Bounded best-first search: kept results (farthest first) and candidates (negated
  // distances, nearest first).
  std::vector<ScoredId> results;
  std::vector<ScoredId> candidates;
  // Neighbours a filtered search may not return, whose own neighbours it looks at instead.
  std::vector<std::uint32_t> bridges;

  // One expansion's unvisited neighbours, their vectors and their distances, filled for one
  // call of the batch kernel. Each holds exactly batchWidth slots.
  std::vector<std::uint32_t> batchIds;
  std::vector<const void*> batchVectors;
  std::vector<float> batchDistances;

  // Neighbour selection and linking.
  std::vector<ScoredId> queue;
  std::vector<ScoredId> kept;
  std::vector<const void*> keptVectors;  // the vectors of `kept`, for the batch kernel
  std::vector<ScoredId> pruning;
  std::vector<std::uint32_t> selected;

  // Insertion beside other insertions (insertions_in_flight.h): the elements being inserted
  // when it began, those of them offered to one layer's selection, and the links with them
  // that wait for one of the two insertions to end.
  std::vector<std::uint32_t> inFlight;
  std::vector<std::uint32_t> offered;
  std::vector<DeferredLink> deferredLinks;
  // Whether the new element selected nothing but elements being inserted on layer 0.
  bool leftBehind = false;
  // A new element's links back from the neighbours it selected, made once its own lists are
  // complete.
  std::vector<DeferredLink> reverseLinks;

  // Neighbourhood refresh of an update.
  std::vector<std::uint32_t> oneHop;
  std::vector<std::uint32_t> hopLinks;
  std::vector<std::uint32_t> candidateIds;
  std::vector<std::uint32_t> refreshIds;
  std::vector<float> draws;

  // Slot reuse: the elements that may have lost their last in-link on layer 0 while a slot
  // moved to a new element. addReverseLink adds those its pruning drops while recordLostInLinks
  // is set. At the end of an insertion beside others: the elements to link again
  // (GraphCore::relinkLeftBehind).
  std::vector<std::uint32_t> lostInLinks;
  bool recordLostInLinks = false;

  // Link of the pool's free list.
  std::unique_ptr<SearchScratch> next;
};

// A last-in-first-out stack of SearchScratch objects for one graph capacity. Safe to use
// from any number of threads; the stack is guarded by an internal lock that is never held
// while anything else is locked or allocated. It is a spinning one (compact_lock.h): every
// search takes and gives back an object, so a batch on many threads meets here once per row,
// for the few instructions of a push or a pop, where a sleeping mutex would put a thread to
// sleep and wake it again.
class SearchScratchPool {
 public:
  // A pool holding `initialCount` scratch objects of `markCount` marks each; more are made
  // as they are needed. Throws std::bad_alloc when they cannot be allocated.
  SearchScratchPool(std::size_t initialCount, std::uint32_t markCount, std::size_t batchWidth);
  ~SearchScratchPool();

  SearchScratchPool(const SearchScratchPool&) = delete;
  SearchScratchPool& operator=(const SearchScratchPool&) = delete;

  // Lends a scratch object to one operation and takes it back when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    SearchScratch& operator*() const { return *scratch_; }
    SearchScratch* operator->() const { return scratch_.get(); }

   private:
    friend class SearchScratchPool;
    Lease(SearchScratchPool* pool, std::unique_ptr<SearchScratch> scratch);
    SearchScratchPool* pool_;
    std::unique_ptr<SearchScratch> scratch_;
  };

  // The most recently returned object, or a new one when the stack is empty; its marks have
  // already begun a new search (VisitedMarks::beginSearch). Throws std::bad_alloc.
  Lease take();

  std::uint32_t markCount() const { return markCount_; }

  // An estimate of the pool's resident memory when only elements below `used` were ever
  // marked: every scratch object made, lent out or not, with its marks.
  std::uint64_t residentBytes(std::uint64_t used);

 private:
  void giveBack(std::unique_ptr<SearchScratch> scratch) noexcept;

  CompactLock lock_{};
  std::unique_ptr<SearchScratch> free_;  // guarded by lock_
  std::uint64_t made_ = 0;               // guarded by lock_
  const std::uint32_t markCount_;
  const std::size_t batchWidth_;
};

}  // namespace quiver
