/*
 * Resizes and frees a malloc block, updating its pointer and size only after the allocator
 * succeeds.
 */
#include "hnswalg/raw_block.h"

#include <cstddef>
#include <cstdlib>
#include <limits>

namespace quiver {

RawBlock::~RawBlock() { std::free(data_); }

bool RawBlock::reallocate(std::uint64_t bytes) {
  // realloc with size 0 may return null, which would read as failure.
  if (bytes == 0) {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    return true;
  }
  if (bytes > std::numeric_limits<std::size_t>::max()) return false;
  void* moved = std::realloc(data_, static_cast<std::size_t>(bytes));
  if (moved == nullptr) return false;
  data_ = static_cast<unsigned char*>(moved);
  size_ = bytes;
  return true;
}

}  // namespace quiver
