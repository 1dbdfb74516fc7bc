/*
 * Pins the names and numbers of SpaceType and checks that isKnownSpace() accepts exactly the
 * values that have a name. The numbers are fixed here because renumbering would change the meaning
 * of stored bytes.
 */
#include "base/space_type.h"

#include <gtest/gtest.h>

#include <string>

namespace quiver {
namespace {

TEST(SpaceType, Names) {
  EXPECT_EQ(spaceTypeName(SpaceType::Euclidean), "Euclidean");
  EXPECT_EQ(spaceTypeName(SpaceType::InnerProduct), "InnerProduct");
  EXPECT_EQ(spaceTypeName(SpaceType::Cosine), "Cosine");
  EXPECT_EQ(spaceTypeName(static_cast<SpaceType>(3)), "Unknown space type (value 3)");
  EXPECT_EQ(spaceTypeName(static_cast<SpaceType>(255)), "Unknown space type (value 255)");
}

TEST(SpaceType, NumericValuesAreTheFileFormat) {
  EXPECT_EQ(static_cast<int>(SpaceType::Euclidean), 0);
  EXPECT_EQ(static_cast<int>(SpaceType::InnerProduct), 1);
  EXPECT_EQ(static_cast<int>(SpaceType::Cosine), 2);
}

TEST(SpaceType, ExactlyTheNamedValuesAreKnown) {
  for (int v = 0; v < 256; ++v) {
    const auto space = static_cast<SpaceType>(v);
    // Searching with rfind from position 0 can match only at the start, so any other result means
    // a real name.
    const bool named = spaceTypeName(space).rfind("Unknown space type (value ", 0) != 0;
    EXPECT_EQ(isKnownSpace(space), named) << v;
    EXPECT_EQ(isKnownSpace(space), v <= 2) << v;
  }
}

}  // namespace
}  // namespace quiver
