// A malloc-backed byte block that can grow or shrink in place, and the checked size
// arithmetic used before every allocation of the graph.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace quiver {

// a * b, or nothing when the product does not fit in 64 bits.
inline std::optional<std::uint64_t> checkedProduct(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// a + b, or nothing when the sum does not fit in 64 bits.
inline std::optional<std::uint64_t> checkedSum(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// Owns one block of bytes from malloc; its contents are not initialised. Not thread-safe.
class RawBlock {
 public:
  RawBlock() = default;
  ~RawBlock();

  RawBlock(const RawBlock&) = delete;
  RawBlock& operator=(const RawBlock&) = delete;

  // Changes the size to `bytes`, keeping the first min(old, new) bytes; reallocates in place
  // where the allocator can. A size of 0 releases the memory and succeeds. Returns false,
  // leaving the block unchanged, when the memory cannot be had.
  bool reallocate(std::uint64_t bytes);

  // Exchanges the contents of two blocks; never fails.
  void swap(RawBlock& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

  unsigned char* data() const { return data_; }
  std::uint64_t size() const { return size_; }

 private:
  unsigned char* data_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace quiver
