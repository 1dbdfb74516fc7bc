/*
 * Pins the names and the numbers of the two enumerations. The names are checked for known values
 * and for values no enumerator has, which must give a message with the number instead of failing;
 * the numbers are checked on their own.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/space_type.h"
#include "base/storage_data_type.h"

namespace quiver {
namespace {

TEST(ValueTypeNames, SpaceTypes) {
  EXPECT_EQ(spaceTypeName(SpaceType::Euclidean), "Euclidean");
  EXPECT_EQ(spaceTypeName(SpaceType::InnerProduct), "InnerProduct");
  EXPECT_EQ(spaceTypeName(SpaceType::Cosine), "Cosine");
  EXPECT_EQ(spaceTypeName(static_cast<SpaceType>(3)), "Unknown space type (value 3)");
  EXPECT_EQ(spaceTypeName(static_cast<SpaceType>(255)), "Unknown space type (value 255)");
}

TEST(ValueTypeNames, StorageDataTypes) {
  EXPECT_EQ(storageDataTypeName(StorageDataType::Float8), "Float8");
  EXPECT_EQ(storageDataTypeName(StorageDataType::Float32), "Float32");
  EXPECT_EQ(storageDataTypeName(StorageDataType::E4M3), "E4M3");
  EXPECT_EQ(storageDataTypeName(static_cast<StorageDataType>(0)),
            "Unknown storage data type (value 0)");
  EXPECT_EQ(storageDataTypeName(static_cast<StorageDataType>(255)),
            "Unknown storage data type (value 255)");
  // 0x21 is 33, one above Float32, and the message shows it in decimal.
  EXPECT_EQ(storageDataTypeName(static_cast<StorageDataType>(0x21)),
            "Unknown storage data type (value 33)");
}

// The name tests go through the enumerators, so they would still pass if one were renumbered; this
// one would not.
TEST(ValueTypeNames, NumericValuesAreTheFileFormat) {
  EXPECT_EQ(static_cast<int>(SpaceType::Euclidean), 0);
  EXPECT_EQ(static_cast<int>(SpaceType::InnerProduct), 1);
  EXPECT_EQ(static_cast<int>(SpaceType::Cosine), 2);
  EXPECT_EQ(static_cast<int>(StorageDataType::Float8), 16);
  EXPECT_EQ(static_cast<int>(StorageDataType::Float32), 32);
  EXPECT_EQ(static_cast<int>(StorageDataType::E4M3), 48);
  // Every byte other than the three storage values is unknown.
  int known = 0;
  // The counter is an int because a byte could never reach 256 and the loop would not end.
  for (int v = 0; v < 256; ++v) {
    const std::string name = storageDataTypeName(static_cast<StorageDataType>(v));
    if (name.rfind("Unknown storage data type (value ", 0) != 0) ++known;
  }
  EXPECT_EQ(known, 3);
}

}  // namespace
}  // namespace quiver
