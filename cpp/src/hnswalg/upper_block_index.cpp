#include "hnswalg/upper_block_index.h"

#include "hnswalg/graph_assert.h"

namespace quiver {

UpperBlockIndex::UpperBlockIndex(std::uint64_t elements)
    : bits_(static_cast<std::size_t>((elements + 63) / 64), 0),
      ranks_(bits_.size(), 0),
      elements_(elements) {}

void UpperBlockIndex::add(std::uint32_t id, const unsigned char* block, std::int32_t topLayer) {
  const std::size_t word = id >> 6;
  graphAssert(id < elements_ && (blocks_.empty() || id > last_),
              "upper blocks are indexed once each, in ascending element order");
  // Only a word with set bits is ever asked for its rank: set it with the word's first bit.
  if (bits_[word] == 0) ranks_[word] = static_cast<std::uint32_t>(blocks_.size());
  blocks_.push_back(block);
  layers_.push_back(topLayer);
  bits_[word] |= std::uint64_t{1} << (id & 63);
  last_ = id;
}

std::uint64_t UpperBlockIndex::memoryBytes() const {
  return bits_.capacity() * sizeof(std::uint64_t) + ranks_.capacity() * sizeof(std::uint32_t) +
         blocks_.capacity() * sizeof(const unsigned char*) +
         layers_.capacity() * sizeof(std::int32_t);
}

}  // namespace quiver
