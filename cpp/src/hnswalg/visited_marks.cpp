#include "hnswalg/visited_marks.h"

#include <algorithm>
#include <new>

namespace quiver {

namespace {

std::uint64_t wordsFor(std::uint64_t marks) { return (marks + 63) / 64; }

}  // namespace

VisitedMarks::VisitedMarks(std::uint32_t markCount) : markCount_(markCount) {
  // At least one word, so that the blocks exist even for no marks.
  const std::uint64_t words = std::max<std::uint64_t>(wordsFor(markCount), 1);
  if (!wordBlock_.resize(words * sizeof(std::uint64_t)) ||
      !setWordBlock_.resize(words * sizeof(std::uint32_t))) {
    throw std::bad_alloc();
  }
  words_ = reinterpret_cast<std::uint64_t*>(wordBlock_.data());
  setWords_ = reinterpret_cast<std::uint32_t*>(setWordBlock_.data());
}

void VisitedMarks::beginSearch() {
  for (std::uint32_t i = 0; i < setWordCount_; ++i) words_[setWords_[i]] = 0;
  setWordCount_ = 0;
}

std::uint64_t VisitedMarks::residentBytesOf(std::uint32_t markCount, std::uint64_t used) {
  // A block too small to be mapped is resident whole; a mapped one as far as it was written.
  const std::uint64_t words = std::max<std::uint64_t>(wordsFor(markCount), 1);
  const std::uint64_t usedWords = wordsFor(std::min<std::uint64_t>(used, markCount));
  const auto block = [&](std::uint64_t wordBytes) {
    const std::uint64_t whole = words * wordBytes;
    return whole < ZeroedBlock::kMappedFrom ? whole : usedWords * wordBytes;
  };
  return block(sizeof(std::uint64_t)) + block(sizeof(std::uint32_t));
}

}  // namespace quiver
