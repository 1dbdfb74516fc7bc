// A malloc-backed byte block that can grow or shrink in place.
#pragma once

#include <cstdint>
#include <utility>

namespace quiver {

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
