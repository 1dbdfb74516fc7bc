#include "hnswalg/zeroed_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace quiver {

namespace {

std::uint64_t pageSize() {
  static const std::uint64_t size = [] {
    const long reported = ::sysconf(_SC_PAGESIZE);
    return reported > 0 ? static_cast<std::uint64_t>(reported) : std::uint64_t{4096};
  }();
  return size;
}

// `bytes` rounded up to whole pages, or 0 when that does not fit.
std::uint64_t wholePages(std::uint64_t bytes) {
  const std::uint64_t page = pageSize();
  if (bytes > std::numeric_limits<std::uint64_t>::max() - (page - 1)) return 0;
  return (bytes + page - 1) / page * page;
}

// The huge page size where the system offers transparent huge pages to an advised mapping;
// 0 elsewhere. Kernels with 4 KiB pages use 2 MiB ones; with larger base pages they are too
// large to be worth their waste.
std::uint64_t hugePageSize() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  return pageSize() == 4096 ? std::uint64_t{2} << 20 : 0;
#else
  return 0;
#endif
}

void adviseHugePages(unsigned char* data, std::uint64_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only advice: where the system refuses it the block keeps its ordinary pages.
  if (hugePageSize() != 0) ::madvise(data, static_cast<std::size_t>(bytes), MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

unsigned char* mapZeroed(std::uint64_t bytes) {
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapped == MAP_FAILED ? nullptr : static_cast<unsigned char*>(mapped);
}

}  // namespace

ZeroedBlock::~ZeroedBlock() { resize(0); }

bool ZeroedBlock::resize(std::uint64_t bytes) {
  if (bytes == size_) return true;
  if (bytes > std::numeric_limits<std::size_t>::max()) return false;
  if (bytes == 0) {
    if (mapped_ > 0) {
      ::munmap(data_, static_cast<std::size_t>(mapped_));
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
    return true;
  }

  if (mapped_ == 0 && bytes < kMappedFrom) {
    void* moved = std::realloc(data_, static_cast<std::size_t>(bytes));
    if (moved == nullptr) return false;
    data_ = static_cast<unsigned char*>(moved);
    if (bytes > size_) std::memset(data_ + size_, 0, static_cast<std::size_t>(bytes - size_));
    size_ = bytes;
    return true;
  }

  const std::uint64_t pages = wholePages(bytes);
  if (pages == 0 || pages > std::numeric_limits<std::size_t>::max()) return false;
  if (mapped_ == 0) {
    // From malloc to a mapping: the one copy of a block's life.
    unsigned char* mapped = mapZeroed(pages);
    if (mapped == nullptr) return false;
    if (hugePages_) adviseHugePages(mapped, pages);
    if (size_ > 0) std::memcpy(mapped, data_, static_cast<std::size_t>(size_));
    std::free(data_);
    data_ = mapped;
    size_ = bytes;
    mapped_ = pages;
    return true;
  }

  // Bytes cut off must read as zero should the block grow again.
  if (bytes < size_) {
    std::memset(data_ + bytes, 0, static_cast<std::size_t>(std::min(size_, pages) - bytes));
  }
  if (pages != mapped_) {
#ifdef __linux__
    void* moved = ::mremap(data_, static_cast<std::size_t>(mapped_),
                           static_cast<std::size_t>(pages), MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return false;
    data_ = static_cast<unsigned char*>(moved);
    if (hugePages_) adviseHugePages(data_, pages);
#else
    unsigned char* moved = mapZeroed(pages);
    if (moved == nullptr) return false;
    if (hugePages_) adviseHugePages(moved, pages);
    std::memcpy(moved, data_, static_cast<std::size_t>(std::min(size_, bytes)));
    ::munmap(data_, static_cast<std::size_t>(mapped_));
    data_ = moved;
#endif
    mapped_ = pages;
  }
  size_ = bytes;
  return true;
}

void ZeroedBlock::preferHugePages() {
  if (hugePages_) return;
  hugePages_ = true;
  // A resized mapping keeps the advice (mremap moves it with the mapping); a malloc block is
  // advised when it becomes a mapping.
  if (mapped_ > 0) adviseHugePages(data_, mapped_);
}

void ZeroedBlock::populate(std::uint64_t from, std::uint64_t bytes) const {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (from >= mapped_ || bytes == 0) return;
  const std::uint64_t page = pageSize();
  const std::uint64_t first = from / page * page;
  const std::uint64_t end = from + std::min(bytes, mapped_ - from);
  // Kernels before 5.14 refuse the advice; the pages then arrive on first write as before.
  ::madvise(data_ + first, static_cast<std::size_t>(end - first), MADV_POPULATE_WRITE);
#else
  (void)from;
  (void)bytes;
#endif
}

void ZeroedBlock::clear() {
  if (size_ == 0) return;
#ifdef __linux__
  // A private anonymous mapping reads as zero pages again after this.
  if (mapped_ > 0 && ::madvise(data_, static_cast<std::size_t>(mapped_), MADV_DONTNEED) == 0) {
    return;
  }
#endif
  std::memset(data_, 0, static_cast<std::size_t>(size_));
}

std::uint64_t ZeroedBlock::residentBytes(std::uint64_t touched) const {
  if (mapped_ == 0) return size_;
  const std::uint64_t written = std::min(touched, size_);
  const std::uint64_t huge = hugePages_ ? hugePageSize() : 0;
  if (huge != 0 && written <= std::numeric_limits<std::uint64_t>::max() - (huge - 1)) {
    return std::min(mapped_, (written + huge - 1) / huge * huge);
  }
  return std::min(mapped_, wholePages(written));
}

}  // namespace quiver
