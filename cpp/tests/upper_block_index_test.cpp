/*
 * Checks an index that maps some element numbers to a block address and a top layer. One test
 * compares its answer for every element with a std::map holding the same entries; the other offers
 * elements it must refuse and checks that its size stays the same.
 */
#include "hnswalg/upper_block_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>

namespace quiver {
namespace {

// Elements at word boundaries and runs inside one word: each finds its own block and layer,
// and every other element finds none.
TEST(UpperBlockIndexTest, FindsTheBlockAndTopLayerOfEveryElementThatHasOne) {
  const std::uint64_t elements = 1000;
  const unsigned char bytes[1] = {0};
  std::map<std::uint32_t, std::int32_t> withLists;
  // Layers come out as 1 to 5 (62, 63 and 64 get 3, 4 and 5), never the 0 that stands for no
  // block.
  for (const std::uint32_t id : {0u, 1u, 2u, 62u, 63u, 64u, 127u, 128u, 129u, 500u, 999u})
    withLists[id] = static_cast<std::int32_t>(1 + id % 5);

  UpperBlockIndex index(elements);
  // add demands ascending elements, and a std::map iterates in key order.
  for (const auto& [id, layer] : withLists) index.add(id, bytes + id, layer);
  EXPECT_EQ(index.size(), withLists.size());
  for (std::uint32_t id = 0; id < elements; ++id) {
    const auto found = withLists.find(id);
    if (found == withLists.end()) {
      EXPECT_EQ(index.block(id), nullptr) << id;
      EXPECT_EQ(index.topLayer(id), 0) << id;
    } else {
      EXPECT_EQ(index.block(id), bytes + id) << id;
      EXPECT_EQ(index.topLayer(id), found->second) << id;
    }
  }
}

TEST(UpperBlockIndexTest, TakesElementsOnlyOnceInAscendingOrderWithinItsCount) {
  const unsigned char bytes[1] = {0};
  UpperBlockIndex index(100);
  index.add(10, bytes, 1);
  EXPECT_THROW(index.add(10, bytes, 1), std::logic_error);
  EXPECT_THROW(index.add(5, bytes, 1), std::logic_error);
  // With a count of 100 the last element is 99.
  EXPECT_THROW(index.add(100, bytes, 1), std::logic_error);
  EXPECT_EQ(index.size(), 1u);
}

}  // namespace
}  // namespace quiver
