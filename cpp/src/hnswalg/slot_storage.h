// SlotStorage: the memory behind a graph's element slots. For every slot it holds the
// element record (a fixed-size run of bytes: links, vector, label) in one contiguous block,
// and beside it, in a second block, the slot's state: its upper block, its top layer and
// its two locks. Both blocks are zero-filled memory (zeroed_block.h), and an all-zero
// state is the state of an unused slot, so room for slots costs address space until an
// element arrives and writes its slot: memory follows the elements, not the capacity.
//
// The graph's capacity (maxElements) is a number the owner keeps; the storage reserves at
// least that many slots. reserve() grows the reservation geometrically, so that a capacity
// raised one slot at a time costs amortised constant work per slot, and gives memory back
// when the capacity falls well below it. The records of a read-only view are instead the bytes
// of a mapped file (viewRecords), and such a storage reserves nothing. Not thread-safe: the graph
// calls reserve() only while no other operation runs (under its exclusive resize lock), and slot
// accessors otherwise.
#pragma once

#include <cstdint>
#include <type_traits>

#include "hnswalg/compact_lock.h"
#include "hnswalg/zeroed_block.h"

namespace quiver {

// The id of no slot, standing for "no element" wherever an id may be absent: internal ids are
// 32-bit, so a graph has at most kNoSlot slots, ids 0 to kNoSlot - 1.
constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;

// The state of one slot beside its record; all zero for a slot without an element.
struct SlotState {
  unsigned char* upperBlock;   // owned: the element's upper-layer lists; null for top layer 0
  std::uint64_t relabelledAt;  // the graph's deletion count when it took its label; 0 for a first
  std::int32_t topLayer;       // the element's top layer; 0 for layer 0 only
  CompactLock links;           // guards the element's link lists
  CompactLock update;          // held by an insert or update of the element for its whole run
  bool awaitsReuse;            // in the graph's list of deleted slots to reuse (its map lock)
};

static_assert(std::is_trivially_default_constructible<SlotState>::value &&
                  std::is_trivially_destructible<SlotState>::value,
              "slot states live in zero-filled memory without construction");

class SlotStorage {
 public:
  // The most slots: every id but kNoSlot.
  static constexpr std::uint64_t kMaxSlots = kNoSlot;

  SlotStorage() = default;
  SlotStorage(const SlotStorage&) = delete;
  SlotStorage& operator=(const SlotStorage&) = delete;

  // Sets the record size. Only while nothing is reserved.
  void setRecordSize(std::uint64_t recordSize);

  // Which block could not be had.
  enum class Outcome { Done, RecordsFailed, StatesFailed };

  // Makes the reservation hold at least `capacity` slots (at most kMaxSlots). Growing
  // reserves twice the present reservation, or exactly `capacity` when that is more or
  // when twice cannot be had; a capacity below half the reservation shrinks it to
  // `capacity`. Records and states of reserved slots are kept, and slots new to the
  // reservation read as zero. On failure the reservation holds at least min(capacity, the
  // reservation before), every slot kept.
  Outcome reserve(std::uint64_t capacity);

  // Backs both blocks by huge pages from now on (ZeroedBlock::preferHugePages), for a graph
  // whose elements fill enough of them that reading records at random would otherwise miss
  // the address translation caches.
  void preferHugePages() {
    records_.preferHugePages();
    states_.preferHugePages();
  }
  bool prefersHugePages() const { return records_.prefersHugePages(); }

  // Makes the records of slots [first, first + count) resident before they are first written
  // (ZeroedBlock::populate); slots beyond the reservation are left out. Thread-safe, but not
  // beside reserve().
  void populateRecords(std::uint64_t first, std::uint64_t count) const {
    if (first >= reserved_) return;
    const std::uint64_t slots = count < reserved_ - first ? count : reserved_ - first;
    records_.populate(first * recordSize_, slots * recordSize_);
  }

  // Slots reserved: records and states exist for ids below it.
  std::uint64_t reserved() const { return reserved_; }

  // Makes the records those that start at `records`, memory the caller keeps and never
  // writes; no slot is reserved then, so state() must not be called. Only while nothing is
  // reserved.
  void viewRecords(const unsigned char* records);

  // Ids must be below reserved() (or, for viewed records, the caller's count); nothing checks
  // it.
  unsigned char* record(std::uint32_t id) const {
    return first_ + static_cast<std::uint64_t>(id) * recordSize_;
  }
  SlotState& state(std::uint32_t id) const {
    return reinterpret_cast<SlotState*>(states_.data())[id];
  }
  // The first record; the records of all slots follow it contiguously.
  unsigned char* records() const { return first_; }

  // The resident memory of both blocks when the first `used` slots were ever written and the
  // records of the first `populated` slots were made resident (populateRecords).
  std::uint64_t residentBytes(std::uint64_t used, std::uint64_t populated) const;

 private:
  // Both blocks at exactly `slots` slots.
  Outcome resizeBlocks(std::uint64_t slots);

  std::uint64_t recordSize_ = 0;
  std::uint64_t reserved_ = 0;
  unsigned char* first_ = nullptr;  // records_.data(), or the viewed records
  ZeroedBlock records_;
  ZeroedBlock states_;
};

}  // namespace quiver
