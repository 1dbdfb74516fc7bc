#include "hnswalg/zeroed_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quiver {
namespace {

// Bytes [from, to) of the block hold `value`.
::testing::AssertionResult allBytes(const ZeroedBlock& block, std::uint64_t from, std::uint64_t to,
                                    unsigned char value) {
  for (std::uint64_t i = from; i < to; ++i) {
    if (block.data()[i] != value) {
      return ::testing::AssertionFailure() << "byte " << i << " is " << int{block.data()[i]};
    }
  }
  return ::testing::AssertionSuccess();
}

void fill(ZeroedBlock& block, std::uint64_t from, std::uint64_t to, unsigned char value) {
  for (std::uint64_t i = from; i < to; ++i) block.data()[i] = value;
}

constexpr std::uint64_t kLarge = ZeroedBlock::kMappedFrom;

TEST(ZeroedBlock, GrowingKeepsTheBytesAndAddsZeros) {
  // Within malloc, within a mapping, and from one to the other.
  const struct {
    std::uint64_t from;
    std::uint64_t to;
  } cases[] = {{10, 1000}, {kLarge, 3 * kLarge + 5}, {1000, kLarge + 1}, {0, 2 * kLarge}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    ZeroedBlock block;
    ASSERT_TRUE(block.resize(c.from));
    EXPECT_TRUE(allBytes(block, 0, c.from, 0));
    fill(block, 0, c.from, 0xAB);
    ASSERT_TRUE(block.resize(c.to));
    EXPECT_EQ(block.size(), c.to);
    EXPECT_TRUE(allBytes(block, 0, c.from, 0xAB));
    EXPECT_TRUE(allBytes(block, c.from, c.to, 0));
  }
}

TEST(ZeroedBlock, BytesCutOffReadAsZeroWhenTheBlockGrowsAgain) {
  // A cut inside a page of a mapping, in a malloc block, and from a mapping to a small size.
  const struct {
    std::uint64_t full;
    std::uint64_t cut;
  } cases[] = {{kLarge + 10000, kLarge + 100}, {5000, 17}, {2 * kLarge, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.full << " -> " << c.cut);
    ZeroedBlock block;
    ASSERT_TRUE(block.resize(c.full));
    fill(block, 0, c.full, 0xCD);
    ASSERT_TRUE(block.resize(c.cut));
    EXPECT_TRUE(allBytes(block, 0, c.cut, 0xCD));
    ASSERT_TRUE(block.resize(c.full));
    EXPECT_TRUE(allBytes(block, 0, c.cut, 0xCD));
    EXPECT_TRUE(allBytes(block, c.cut, c.full, 0));
  }
}

TEST(ZeroedBlock, ClearZeroesEveryByte) {
  for (const std::uint64_t size : {std::uint64_t{100}, 2 * kLarge + 3}) {
    ZeroedBlock block;
    ASSERT_TRUE(block.resize(size));
    fill(block, 0, size, 0x11);
    block.clear();
    EXPECT_EQ(block.size(), size);
    EXPECT_TRUE(allBytes(block, 0, size, 0));
  }
}

TEST(ZeroedBlock, AnImpossibleSizeFailsAndKeepsTheBlock) {
  ZeroedBlock block;
  ASSERT_TRUE(block.resize(kLarge));
  fill(block, 0, kLarge, 0x5A);
  // Beyond any address space; the largest value also overflows a rounding to whole pages.
  for (const std::uint64_t size :
       {std::uint64_t{1} << 62, std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_FALSE(block.resize(size));
    EXPECT_EQ(block.size(), kLarge);
    EXPECT_TRUE(allBytes(block, 0, kLarge, 0x5A));
  }
  ASSERT_TRUE(block.resize(0));
  EXPECT_EQ(block.data(), nullptr);
  EXPECT_EQ(block.size(), 0u);
}

// Huge pages, preferred while the block is still small (malloc) or once it is mapped, change
// nothing a reader sees through growth, shrinking and clearing; resident memory counts whole
// pages of whichever size the system gave.
TEST(ZeroedBlock, HugePagesKeepTheBytesAndTheZerosThroughResizes) {
  for (const std::uint64_t first : {std::uint64_t{1000}, 3 * kLarge}) {
    SCOPED_TRACE(first);
    ZeroedBlock block;
    ASSERT_TRUE(block.resize(first));
    fill(block, 0, first, 7);
    block.preferHugePages();
    EXPECT_TRUE(block.prefersHugePages());
    ASSERT_TRUE(block.resize(8 * kLarge));
    EXPECT_TRUE(allBytes(block, 0, first, 7));
    EXPECT_TRUE(allBytes(block, first, 8 * kLarge, 0));
    fill(block, 0, 5 * kLarge, 9);
    ASSERT_TRUE(block.resize(2 * kLarge));
    ASSERT_TRUE(block.resize(6 * kLarge));
    EXPECT_TRUE(allBytes(block, 0, 2 * kLarge, 9));
    EXPECT_TRUE(allBytes(block, 2 * kLarge, 6 * kLarge, 0));
    EXPECT_GE(block.residentBytes(kLarge + 1), kLarge + 1);
    EXPECT_LE(block.residentBytes(kLarge + 1), 6 * kLarge);
    block.clear();
    EXPECT_TRUE(allBytes(block, 0, 6 * kLarge, 0));
  }
}

TEST(ZeroedBlock, PopulatingChangesNoByte) {
  // A malloc block, a mapping, and a mapping backed by huge pages; ranges over written bytes,
  // untouched ones, a page boundary and past the end.
  for (const std::uint64_t size : {std::uint64_t{5000}, 4 * kLarge + 100}) {
    for (const bool huge : {false, true}) {
      SCOPED_TRACE(testing::Message() << size << (huge ? " huge" : ""));
      ZeroedBlock block;
      ASSERT_TRUE(block.resize(size));
      if (huge) block.preferHugePages();
      fill(block, 0, size / 2, 0x5A);
      block.populate(size / 4, size / 2);
      block.populate(size - 10, 1000 * kLarge);
      block.populate(size + 1, 10);
      EXPECT_TRUE(allBytes(block, 0, size / 2, 0x5A));
      EXPECT_TRUE(allBytes(block, size / 2, size, 0));
      fill(block, size / 2, size, 0x3C);
      EXPECT_TRUE(allBytes(block, size / 2, size, 0x3C));
    }
  }
}

TEST(ZeroedBlock, OnlyTouchedPagesOfAMappingAreCountedResident) {
  ZeroedBlock mapped;
  ASSERT_TRUE(mapped.resize(64 * kLarge));
  EXPECT_LT(mapped.residentBytes(10), kLarge);
  EXPECT_GE(mapped.residentBytes(3 * kLarge), 3 * kLarge);
  EXPECT_EQ(mapped.residentBytes(1000 * kLarge), mapped.residentBytes(64 * kLarge));
  ZeroedBlock small;
  ASSERT_TRUE(small.resize(1000));
  EXPECT_EQ(small.residentBytes(0), 1000u);
}

}  // namespace
}  // namespace quiver
