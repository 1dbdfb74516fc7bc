// LabelMap: the graph's map from labels (unsigned 64-bit) to slots (unsigned 32-bit), one entry
// per label. One flat table of 12-byte entries with linear probing, kept between 53% and 80%
// full, so a label costs 15 to 23 bytes and a lookup reads one or two cache lines, where a
// node-based map costs a heap node and a bucket pointer per label. The table lives in
// zero-filled memory (zeroed_block.h), whose zero bytes are empty entries.
//
// Not thread-safe: the graph guards it with its label_map_lock. The order of forEach is the
// table's: it follows the labels' hashes, not the order of insertion, and changes when the
// table grows.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "hnswalg/zeroed_block.h"

namespace quiver {

class LabelMap {
 public:
  LabelMap() = default;
  LabelMap(const LabelMap&) = delete;
  LabelMap& operator=(const LabelMap&) = delete;
  // A moved-from map is empty.
  LabelMap(LabelMap&& other) noexcept { swap(other); }
  LabelMap& operator=(LabelMap&& other) noexcept {
    LabelMap taken(std::move(other));
    swap(taken);
    return *this;
  }
  void swap(LabelMap& other) noexcept {
    table_.swap(other.table_);
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
  }

  // The slot of `label`, or nothing when the map does not hold it.
  std::optional<std::uint32_t> find(std::uint64_t label) const;
  bool contains(std::uint64_t label) const { return find(label).has_value(); }

  // Maps `label` to `slot` (any value but 0xFFFFFFFF), replacing the slot of a label the map
  // holds. Throws std::bad_alloc when the table must grow and cannot; the map is unchanged then.
  void assign(std::uint64_t label, std::uint32_t slot);

  // Maps `label` to `slot` unless the map holds it already: then changes nothing and returns
  // the slot it holds. Throws std::bad_alloc as assign does.
  std::optional<std::uint32_t> insert(std::uint64_t label, std::uint32_t slot);

  // Removes `label`; false when the map did not hold it.
  bool erase(std::uint64_t label);

  // Makes room for `count` labels in all, so that adding up to that many grows nothing. Throws
  // std::bad_alloc (map unchanged).
  void reserve(std::uint64_t count);

  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Calls visit(label, slot) for every entry, in table order. `visit` must not change the map.
  template <typename Visit>
  void forEach(Visit&& visit) const {
    const Entry* entries = table();
    for (std::uint64_t place = 0; place < capacity_; ++place) {
      if (!entries[place].isEmpty()) visit(entries[place].label(), entries[place].slot());
    }
  }

  // The memory the table holds resident, in bytes.
  std::uint64_t residentBytes() const { return table_.residentBytes(table_.size()); }

  // Whether both hold the same labels with the same slots.
  friend bool operator==(const LabelMap& a, const LabelMap& b);
  friend bool operator!=(const LabelMap& a, const LabelMap& b) { return !(a == b); }

 private:
  // A label in two halves, so that an entry takes 12 bytes, not 16; the slot is stored plus
  // one, so that an all-zero entry is an empty place.
  struct Entry {
    std::uint32_t labelLow;
    std::uint32_t labelHigh;
    std::uint32_t slotPlusOne;

    bool isEmpty() const { return slotPlusOne == 0; }
    bool holds(std::uint64_t label) const {
      return labelLow == static_cast<std::uint32_t>(label) &&
             labelHigh == static_cast<std::uint32_t>(label >> 32);
    }
    std::uint64_t label() const { return (std::uint64_t{labelHigh} << 32) | labelLow; }
    std::uint32_t slot() const { return slotPlusOne - 1; }
  };
  static_assert(sizeof(Entry) == 12, "three 32-bit words per entry");

  Entry* table() const { return reinterpret_cast<Entry*>(table_.data()); }
  // Where the probe for `label` starts, in a table of `capacity` places.
  static std::uint64_t homeOf(std::uint64_t label, std::uint64_t capacity);
  // The place holding `label`, or the empty place where the probe for it ends. Needs a
  // non-empty table with at least one empty place.
  std::uint64_t placeOf(std::uint64_t label) const;
  // Adds a label the map does not hold, growing the table first when it would be overfull.
  void add(std::uint64_t label, std::uint32_t slot);
  // Moves every entry into a table of `capacity` places. Throws std::bad_alloc (unchanged).
  void rehash(std::uint64_t capacity);

  ZeroedBlock table_;
  std::uint64_t capacity_ = 0;  // places in table_
  std::uint64_t size_ = 0;      // entries held
};

}  // namespace quiver
