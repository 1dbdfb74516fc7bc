// UpperBlockIndex: where the upper-layer lists of a read-only view lie in its mapped file. Only
// the elements above layer 0 have them (an element reaches layer 1 with probability 1 / M), so
// the index keeps a bit per element, a count of the set bits before every 64 elements, and for
// each element with lists, in element order, their address and the element's top layer: about
// 0.16 bytes per element and 12 per element above layer 0, and a lookup is two loads and a
// population count. The addresses and layers are copies made when the view was opened, so no
// byte changed in the file since can make a lookup reach outside the mapping.
//
// Built by one thread (GraphSerialisation::view) before anyone reads it; then read by any number
// of threads without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quiver {

class UpperBlockIndex {
 public:
  UpperBlockIndex() = default;

  // Room for elements 0 ... elements - 1, none with lists yet. Throws std::bad_alloc.
  explicit UpperBlockIndex(std::uint64_t elements);

  // Records that element `id` has lists up to `topLayer` (>= 1) at `block`; ids must arrive in
  // ascending order, each once, below the element count given at construction. Throws
  // std::bad_alloc.
  void add(std::uint32_t id, const unsigned char* block, std::int32_t topLayer);

  // The lists of element `id` (below the element count), or null when it has none.
  const unsigned char* block(std::uint32_t id) const {
    const std::size_t rank = rankOf(id);
    return rank == kNone ? nullptr : blocks_[rank];
  }

  // The top layer of element `id` (below the element count): 0 when it has no lists.
  std::int32_t topLayer(std::uint32_t id) const {
    const std::size_t rank = rankOf(id);
    return rank == kNone ? 0 : layers_[rank];
  }

  // Elements with lists.
  std::size_t size() const { return blocks_.size(); }

  // The memory the index holds, in bytes.
  std::uint64_t memoryBytes() const;

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};

  // The position of element id among the elements with lists, or kNone.
  std::size_t rankOf(std::uint32_t id) const {
    const std::uint64_t word = bits_[id >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    if ((word & bit) == 0) return kNone;
    return ranks_[id >> 6] + static_cast<std::size_t>(__builtin_popcountll(word & (bit - 1)));
  }

  std::vector<std::uint64_t> bits_;   // bit id: element id has lists
  std::vector<std::uint32_t> ranks_;  // elements with lists before word w
  std::vector<const unsigned char*> blocks_;
  std::vector<std::int32_t> layers_;
  std::uint64_t elements_ = 0;
  std::uint32_t last_ = 0;  // the last id added
};

}  // namespace quiver
