/*
 * Keeps records and states in two separately resized blocks and presents them as one reservation.
 * reserve() picks the target and resizeBlocks() applies it to both, then derives reserved_ from
 * what each block really holds.
 */
#include "hnswalg/slot_storage.h"

#include <algorithm>

#include "base/checked_arithmetic.h"
#include "hnswalg/graph_assert.h"

namespace quiver {

void SlotStorage::setRecordSize(std::uint64_t recordSize) {
  graphAssert(reserved_ == 0, "record size set before any slot is reserved");
  recordSize_ = recordSize;
}

void SlotStorage::viewRecords(const unsigned char* records) {
  graphAssert(reserved_ == 0, "records are viewed only while no slot is reserved");
  // Read only: a view's writers refuse it before they reach a record.
  first_ = const_cast<unsigned char*>(records);
}

SlotStorage::Outcome SlotStorage::resizeBlocks(std::uint64_t slots) {
  const auto recordBytes = checkedProduct(slots, recordSize_);
  if (slots > kMaxSlots || !recordBytes) return Outcome::RecordsFailed;
  const bool recordsDone = records_.resize(*recordBytes);
  // States after records, so that a failure of either leaves both covering the smaller of
  // the old and the new count.
  const bool statesDone = recordsDone && states_.resize(slots * sizeof(SlotState));
  // Records of size 0 need no bytes, so they set no limit here, and the division is skipped.
  const std::uint64_t heldRecords = recordSize_ == 0 ? slots : records_.size() / recordSize_;
  reserved_ = std::min(heldRecords, states_.size() / sizeof(SlotState));
  // Read again after the resize, because record() computes addresses from first_.
  first_ = records_.data();
  if (!recordsDone) return Outcome::RecordsFailed;
  return statesDone ? Outcome::Done : Outcome::StatesFailed;
}

SlotStorage::Outcome SlotStorage::reserve(std::uint64_t capacity) {
  if (capacity > kMaxSlots) return Outcome::RecordsFailed;
  if (capacity > reserved_) {
    const std::uint64_t doubled = std::min(reserved_ * 2, kMaxSlots);
    // With 100 slots reserved, asking for 101 tries 200 first and exactly 101 if that fails;
    // asking for 250 goes straight to 250.
    if (doubled > capacity && resizeBlocks(doubled) == Outcome::Done) return Outcome::Done;
    return resizeBlocks(capacity);
  }
  // From 100 reserved, a capacity of 50 changes nothing, while 49 shrinks both blocks to 49.
  if (capacity < reserved_ / 2) return resizeBlocks(capacity);
  return Outcome::Done;
}

std::uint64_t SlotStorage::residentBytes(std::uint64_t used, std::uint64_t populated) const {
  const std::uint64_t slots = std::min(used, reserved_);
  const std::uint64_t records = std::min(std::max(used, populated), reserved_);
  return records_.residentBytes(records * recordSize_) +
         states_.residentBytes(slots * sizeof(SlotState));
}

}  // namespace quiver
