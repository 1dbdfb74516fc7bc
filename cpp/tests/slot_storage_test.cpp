/*
 * Exercises the growth, shrinking and failure of SlotStorage, which keeps a record of a set size
 * and a SlotState for each slot. The record size is set before the first reservation, and
 * reserve() reports its result as an Outcome. Slots in use must survive both a larger reservation
 * and a failed one.
 */
#include "hnswalg/slot_storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace quiver {
namespace {

constexpr std::uint64_t kRecordSize = 40;

TEST(SlotStorage, ReservationGrowsGeometricallyAndShrinksWhenHalfIsUnused) {
  SlotStorage slots;
  slots.setRecordSize(kRecordSize);
  // capacity asked -> slots reserved
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> steps = {
      {1, 1},     {2, 2},     {3, 4},     {4, 4},   {5, 8}, {9, 16}, {100, 100},
      {101, 200}, {150, 200}, {100, 200}, {99, 99}, {0, 0}, {7, 7}};
  // The steps share one object, as each result depends on the reservation before it. From 4 slots,
  // asking for 5 doubles to 8; from 16, asking for 100 exceeds the double and is taken as asked.
  // From 200, asking for 100 still uses half and keeps 200, but 99 shrinks to 99.
  for (const auto& [capacity, reserved] : steps) {
    ASSERT_EQ(slots.reserve(capacity), SlotStorage::Outcome::Done) << capacity;
    EXPECT_EQ(slots.reserved(), reserved) << capacity;
  }
}

TEST(SlotStorage, SlotsKeepTheirContentsAcrossReservationsAndNewOnesAreUnused) {
  SlotStorage slots;
  slots.setRecordSize(kRecordSize);
  ASSERT_EQ(slots.reserve(3), SlotStorage::Outcome::Done);
  unsigned char upper = 0;
  for (std::uint32_t id = 0; id < 3; ++id) {
    // Each slot gets its own nonzero fill, so a record that is lost or lands in another slot
    // shows.
    std::memset(slots.record(id), static_cast<int>(id + 1), kRecordSize);
    slots.state(id).topLayer = static_cast<std::int32_t>(id + 7);
    slots.state(id).upperBlock = &upper;
  }
  // Far enough to move every block into a mapping.
  ASSERT_EQ(slots.reserve(100000), SlotStorage::Outcome::Done);
  for (std::uint32_t id = 0; id < 3; ++id) {
    EXPECT_EQ(slots.record(id)[0], id + 1);
    EXPECT_EQ(slots.record(id)[kRecordSize - 1], id + 1);
    EXPECT_EQ(slots.state(id).topLayer, static_cast<std::int32_t>(id + 7));
    EXPECT_EQ(slots.state(id).upperBlock, &upper);
  }
  // Slot 3 is the first one gained and 99999 the last.
  for (const std::uint32_t id : {3u, 50000u, 99999u}) {
    const SlotState& state = slots.state(id);
    EXPECT_EQ(state.upperBlock, nullptr);
    EXPECT_EQ(state.topLayer, 0);
    EXPECT_EQ(slots.record(id)[0], 0);
    EXPECT_TRUE(slots.state(id).links.try_lock());
    EXPECT_TRUE(slots.state(id).update.try_lock());
  }
}

TEST(SlotStorage, AReservationThatCannotBeHadKeepsTheSlots) {
  SlotStorage slots;
  // Records so large that the largest count cannot be mapped anywhere.
  slots.setRecordSize(std::uint64_t{1} << 20);
  ASSERT_EQ(slots.reserve(2), SlotStorage::Outcome::Done);
  slots.record(1)[5] = 42;
  EXPECT_EQ(slots.reserve(SlotStorage::kMaxSlots), SlotStorage::Outcome::RecordsFailed);
  EXPECT_EQ(slots.reserve(SlotStorage::kMaxSlots + 1), SlotStorage::Outcome::RecordsFailed);
  EXPECT_EQ(slots.reserved(), 2u);
  EXPECT_EQ(slots.record(1)[5], 42);
}

}  // namespace
}  // namespace quiver
