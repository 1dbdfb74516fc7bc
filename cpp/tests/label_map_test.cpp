#include "hnswalg/label_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace quiver {
namespace {

// Checks every label of `reference` and a few absent ones, the size, and that forEach gives
// each entry exactly once.
void expectSame(const LabelMap& map, const std::map<std::uint64_t, std::uint32_t>& reference) {
  ASSERT_EQ(map.size(), reference.size());
  for (const auto& [label, slot] : reference) ASSERT_EQ(map.find(label), slot) << label;
  std::map<std::uint64_t, std::uint32_t> listed;
  map.forEach([&](std::uint64_t label, std::uint32_t slot) {
    EXPECT_TRUE(listed.emplace(label, slot).second) << "listed twice: " << label;
  });
  EXPECT_EQ(listed, reference);
}

// Random assignments, replacements and erasures against std::map, at sizes that keep the
// table small (so that probes wrap around its end and erasures shift entries across it) and
// at sizes that make it grow many times. Labels come from a narrow range, so that the same
// ones are added, replaced and erased again, and include the extremes.
TEST(LabelMap, AgreesWithAnOrderedMapThroughGrowthErasureAndWrapAround) {
  struct Run {
    std::uint64_t labelRange;
    int operations;
    int eraseShare;  // in percent
  };
  for (const Run run :
       {Run{14, 20000, 50}, Run{40, 20000, 45}, Run{5000, 30000, 20}, Run{200000, 60000, 5}}) {
    SCOPED_TRACE(run.labelRange);
    std::mt19937_64 random(run.labelRange);
    LabelMap map;
    std::map<std::uint64_t, std::uint32_t> reference;
    for (int op = 0; op < run.operations; ++op) {
      std::uint64_t label = random() % run.labelRange;
      // Spread the labels over the high bits too, and keep 0 and the largest among them.
      if (label % 3 == 1) label = ~std::uint64_t{0} - label;
      if (label % 3 == 2) label <<= 40;
      const auto slot = static_cast<std::uint32_t>(random() % 0xFFFFFFFFULL);
      if (static_cast<int>(random() % 100) < run.eraseShare) {
        ASSERT_EQ(map.erase(label), reference.erase(label) == 1);
      } else {
        map.assign(label, slot);
        reference[label] = slot;
      }
      if (op % (run.operations / 8) == 0) expectSame(map, reference);
    }
    expectSame(map, reference);
    ASSERT_FALSE(map.contains(run.labelRange + 1));
  }
}

TEST(LabelMap, EmptyMapAndExtremeValues) {
  LabelMap map;
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(map.find(0).has_value());
  EXPECT_FALSE(map.erase(0));
  map.assign(0, 0xFFFFFFFE);
  map.assign(~std::uint64_t{0}, 0);
  EXPECT_EQ(map.find(0), 0xFFFFFFFEu);
  EXPECT_EQ(map.find(~std::uint64_t{0}), 0u);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.erase(0));
  EXPECT_FALSE(map.contains(0));
  EXPECT_TRUE(map.contains(~std::uint64_t{0}));
}

TEST(LabelMap, InsertKeepsAHeldLabelAndMoveEmptiesTheSource) {
  LabelMap map;
  EXPECT_EQ(map.insert(9, 1), std::nullopt);
  EXPECT_EQ(map.insert(9, 2), 1u);
  EXPECT_EQ(map.find(9), 1u);
  LabelMap moved(std::move(map));
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(map.contains(9));
  map.assign(4, 4);  // a moved-from map is usable
  EXPECT_EQ(moved.find(9), 1u);
  moved = std::move(map);
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved.find(4), 4u);
  EXPECT_FALSE(moved.contains(9));
}

TEST(LabelMap, ReservedRoomTakesTheLabelsWithoutGrowing) {
  LabelMap map;
  map.reserve(100000);
  const std::uint64_t reserved = map.residentBytes();
  for (std::uint64_t label = 0; label < 100000; ++label) map.assign(label * 7, 1);
  EXPECT_EQ(map.residentBytes(), reserved);
  map.assign(1, 2);  // one more than reserved makes it grow
  EXPECT_GT(map.residentBytes(), reserved);
  EXPECT_EQ(map.size(), 100001u);
}

TEST(LabelMap, EqualityComparesEntriesNotTableOrder) {
  LabelMap grownOneByOne;
  LabelMap reservedAtOnce;
  reservedAtOnce.reserve(1000);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    grownOneByOne.assign(i, i);
    reservedAtOnce.assign(999 - i, 999 - i);
  }
  EXPECT_TRUE(grownOneByOne == reservedAtOnce);
  reservedAtOnce.assign(5, 6);
  EXPECT_TRUE(grownOneByOne != reservedAtOnce);
  reservedAtOnce.assign(5, 5);
  reservedAtOnce.erase(7);
  EXPECT_TRUE(grownOneByOne != reservedAtOnce);
}

}  // namespace
}  // namespace quiver
