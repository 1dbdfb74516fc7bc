#include "hnswalg/label_map.h"

#include <new>

namespace quiver {

namespace {

constexpr std::uint64_t kSmallestTable = 16;

// More than 4 entries in 5 places make probes long; the table grows by half before that.
bool overfull(std::uint64_t entries, std::uint64_t capacity) { return entries * 5 > capacity * 4; }

std::uint64_t grown(std::uint64_t capacity) {
  return capacity < kSmallestTable ? kSmallestTable : capacity + capacity / 2;
}

// The upper 64 bits of the 128-bit product a * b, from 32-bit halves.
std::uint64_t productHigh(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t aLow = a & 0xFFFFFFFF;
  const std::uint64_t aHigh = a >> 32;
  const std::uint64_t bLow = b & 0xFFFFFFFF;
  const std::uint64_t bHigh = b >> 32;
  const std::uint64_t low = aLow * bLow;
  const std::uint64_t middle = aHigh * bLow + (low >> 32);
  const std::uint64_t cross = aLow * bHigh + (middle & 0xFFFFFFFF);
  return aHigh * bHigh + (middle >> 32) + (cross >> 32);
}

// The steps from place `from` forward to place `to`, wrapping at the table's end.
std::uint64_t stepsBetween(std::uint64_t from, std::uint64_t to, std::uint64_t capacity) {
  return to >= from ? to - from : to + capacity - from;
}

}  // namespace

std::uint64_t LabelMap::homeOf(std::uint64_t label, std::uint64_t capacity) {
  // Labels are often consecutive; the mix spreads them over the whole 64 bits, and the
  // multiplication maps those onto [0, capacity) without a division.
  label ^= label >> 33;
  label *= 0xff51afd7ed558ccdULL;
  label ^= label >> 33;
  label *= 0xc4ceb9fe1a85ec53ULL;
  label ^= label >> 33;
  return productHigh(label, capacity);
}

std::uint64_t LabelMap::placeOf(std::uint64_t label) const {
  const Entry* entries = table();
  std::uint64_t place = homeOf(label, capacity_);
  while (!entries[place].isEmpty() && !entries[place].holds(label)) {
    if (++place == capacity_) place = 0;
  }
  return place;
}

std::optional<std::uint32_t> LabelMap::find(std::uint64_t label) const {
  if (size_ == 0) return std::nullopt;
  const Entry& entry = table()[placeOf(label)];
  if (entry.isEmpty()) return std::nullopt;
  return entry.slot();
}

void LabelMap::assign(std::uint64_t label, std::uint32_t slot) {
  if (capacity_ > 0) {
    Entry& entry = table()[placeOf(label)];
    if (!entry.isEmpty()) {
      entry.slotPlusOne = slot + 1;
      return;
    }
  }
  add(label, slot);
}

std::optional<std::uint32_t> LabelMap::insert(std::uint64_t label, std::uint32_t slot) {
  if (capacity_ > 0) {
    const Entry& entry = table()[placeOf(label)];
    if (!entry.isEmpty()) return entry.slot();
  }
  add(label, slot);
  return std::nullopt;
}

void LabelMap::add(std::uint64_t label, std::uint32_t slot) {
  if (overfull(size_ + 1, capacity_) || capacity_ == 0) {
    std::uint64_t capacity = grown(capacity_);
    while (overfull(size_ + 1, capacity)) capacity = grown(capacity);
    rehash(capacity);
  }
  Entry& entry = table()[placeOf(label)];
  entry.labelLow = static_cast<std::uint32_t>(label);
  entry.labelHigh = static_cast<std::uint32_t>(label >> 32);
  entry.slotPlusOne = slot + 1;
  ++size_;
}

bool LabelMap::erase(std::uint64_t label) {
  if (size_ == 0) return false;
  Entry* entries = table();
  std::uint64_t hole = placeOf(label);
  if (entries[hole].isEmpty()) return false;
  // Backward shift: each entry after the hole, up to the next empty place, moves into the hole
  // unless its probe starts after the hole, so that no probe meets an empty place before the
  // entry it looks for.
  std::uint64_t next = hole;
  for (;;) {
    if (++next == capacity_) next = 0;
    const Entry& entry = entries[next];
    if (entry.isEmpty()) break;
    const std::uint64_t home = homeOf(entry.label(), capacity_);
    if (stepsBetween(home, next, capacity_) >= stepsBetween(hole, next, capacity_)) {
      entries[hole] = entry;
      hole = next;
    }
  }
  entries[hole] = Entry{0, 0, 0};
  --size_;
  return true;
}

void LabelMap::reserve(std::uint64_t count) {
  if (!overfull(count, capacity_) && capacity_ > 0) return;
  std::uint64_t capacity = kSmallestTable;
  if (overfull(count, capacity)) capacity = count + (count + 3) / 4;
  rehash(capacity);
}

void LabelMap::rehash(std::uint64_t capacity) {
  ZeroedBlock fresh;
  if (capacity > ~std::uint64_t{0} / sizeof(Entry) || !fresh.resize(capacity * sizeof(Entry)))
    throw std::bad_alloc();
  const Entry* old = table();
  auto* entries = reinterpret_cast<Entry*>(fresh.data());
  for (std::uint64_t i = 0; i < capacity_; ++i) {
    if (old[i].isEmpty()) continue;
    std::uint64_t place = homeOf(old[i].label(), capacity);
    while (!entries[place].isEmpty()) {
      if (++place == capacity) place = 0;
    }
    entries[place] = old[i];
  }
  table_.swap(fresh);
  capacity_ = capacity;
}

bool operator==(const LabelMap& a, const LabelMap& b) {
  if (a.size() != b.size()) return false;
  bool same = true;
  a.forEach([&](std::uint64_t label, std::uint32_t slot) {
    if (same && b.find(label) != slot) same = false;
  });
  return same;
}

}  // namespace quiver
