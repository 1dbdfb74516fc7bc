// ZeroedBlock: a byte block whose bytes read as zero until they are written, for the
// graph's capacity-sized arrays. A large block is mapped straight from the system, whose
// fresh pages take no memory until first written, so room reserved for many slots costs
// address space, not resident memory; a small one comes from malloc and is cleared. Not
// thread-safe.
#pragma once

#include <cstdint>
#include <utility>

namespace quiver {

class ZeroedBlock {
 public:
  // Blocks of at least this many bytes are mapped.
  static constexpr std::uint64_t kMappedFrom = std::uint64_t{1} << 20;

  ZeroedBlock() = default;
  ~ZeroedBlock();
  ZeroedBlock(const ZeroedBlock&) = delete;
  ZeroedBlock& operator=(const ZeroedBlock&) = delete;

  // Changes the size to `bytes`, keeping the first min(old, new) bytes; the bytes past the
  // old size read as zero. A mapped block grows and shrinks in place or is moved by the
  // system, not copied, where the system allows (Linux). A size of 0 releases the memory.
  // Returns false, leaving the block unchanged, when the memory cannot be had.
  bool resize(std::uint64_t bytes);

  // Asks the system to back the block with huge pages (2 MiB on Linux with 4 KiB pages)
  // wherever it is mapped, now and after any later resize. Memory is still taken only where
  // bytes are written, but a huge page at a time: up to one huge page beyond the bytes
  // written, in exchange for far fewer address-translation misses when the block is read at
  // random. Does nothing where the system has no such pages. Never fails.
  void preferHugePages();
  bool prefersHugePages() const { return hugePages_; }

  // Makes the pages under bytes [from, from + bytes) resident now, as a first write would,
  // without changing any byte: the first write of a page is a fault that clears it (a huge
  // page clears 2 MiB), which a caller can take here, before a write made under a lock that
  // others wait on. Only advice: does nothing for a malloc block, beyond the mapping, or where
  // the system cannot do it. Other threads may write the bytes meanwhile; the block must not
  // be resized meanwhile.
  void populate(std::uint64_t from, std::uint64_t bytes) const;

  // Sets every byte to zero again; a mapped block hands its pages back to the system.
  void clear();

  // Exchanges the contents of two blocks; never fails.
  void swap(ZeroedBlock& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(mapped_, other.mapped_);
    std::swap(hugePages_, other.hugePages_);
  }

  unsigned char* data() const { return data_; }
  std::uint64_t size() const { return size_; }

  // The resident memory of the block when only its first `touched` bytes were ever
  // written: a malloc block is resident whole, a mapped one page by page.
  std::uint64_t residentBytes(std::uint64_t touched) const;

 private:
  unsigned char* data_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t mapped_ = 0;  // bytes of the mapping (whole pages); 0 for a malloc block
  bool hugePages_ = false;    // preferHugePages was called: every mapping is advised so
};

}  // namespace quiver
