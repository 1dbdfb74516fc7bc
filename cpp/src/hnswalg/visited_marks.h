// The visited set of one graph search: one bit per element slot, and the list of the 64-bit
// words that hold a set bit, so that a new search clears only the words the last one set. An
// array over many slots costs an eighth of a byte per slot (a search that visits a few
// thousand elements of ten million reads about a megabyte of marks, which stays in cache),
// and clearing costs what the search visited, not the slot count.
#pragma once

#include <cstdint>

#include "hnswalg/zeroed_block.h"

namespace quiver {

class VisitedMarks {
 public:
  // `markCount` clear marks, in zero-filled memory that is taken page by page as elements are
  // marked (zeroed_block.h). Throws std::bad_alloc when the array cannot be allocated.
  explicit VisitedMarks(std::uint32_t markCount);

  VisitedMarks(const VisitedMarks&) = delete;
  VisitedMarks& operator=(const VisitedMarks&) = delete;

  // Starts a new search: after it, no element counts as visited.
  void beginSearch();

  // Element ids must be below markCount(); none of these check it.
  bool isVisited(std::uint32_t id) const { return (words_[id / 64] >> (id % 64)) & 1; }
  void markVisited(std::uint32_t id) { visit(id); }
  // Marks `id` visited; true when it was not visited before.
  bool visit(std::uint32_t id) {
    std::uint64_t& word = words_[id / 64];
    const std::uint64_t bit = std::uint64_t{1} << (id % 64);
    if ((word & bit) != 0) return false;
    if (word == 0) setWords_[setWordCount_++] = id / 64;
    word |= bit;
    return true;
  }

  std::uint32_t markCount() const { return markCount_; }

  // The resident memory of the array when only elements below `used` were ever marked; the
  // same for an array of `markCount` marks that need not exist.
  std::uint64_t residentBytes(std::uint64_t used) const {
    return residentBytesOf(markCount_, used);
  }
  static std::uint64_t residentBytesOf(std::uint32_t markCount, std::uint64_t used);

 private:
  ZeroedBlock wordBlock_;
  ZeroedBlock setWordBlock_;
  std::uint64_t* words_ = nullptr;     // bit id % 64 of word id / 64: whether id was visited
  std::uint32_t* setWords_ = nullptr;  // the words with a set bit, each once
  std::uint32_t setWordCount_ = 0;
  std::uint32_t markCount_;
};

}  // namespace quiver
