/*
 * Pins the names, numbers and refusal messages of StorageDataType. A value counts as known exactly
 * when it has a name, and the loops go through all 256 byte values to show that three do.
 */
#include "base/storage_data_type.h"

#include <gtest/gtest.h>

#include <string>

namespace quiver {
namespace {

TEST(StorageDataType, Names) {
  EXPECT_EQ(storageDataTypeName(StorageDataType::Float8), "Float8");
  EXPECT_EQ(storageDataTypeName(StorageDataType::Float32), "Float32");
  EXPECT_EQ(storageDataTypeName(StorageDataType::E4M3), "E4M3");
  EXPECT_EQ(storageDataTypeName(static_cast<StorageDataType>(0)),
            "Unknown storage data type (value 0)");
  EXPECT_EQ(storageDataTypeName(static_cast<StorageDataType>(255)),
            "Unknown storage data type (value 255)");
  // 0x21 is one above the value of Float32, and such a near miss must not pass for it. The message
  // gives the number in decimal.
  EXPECT_EQ(storageDataTypeName(static_cast<StorageDataType>(0x21)),
            "Unknown storage data type (value 33)");
}

TEST(StorageDataType, NumericValuesAreTheFileFormat) {
  EXPECT_EQ(static_cast<int>(StorageDataType::Float8), 16);
  EXPECT_EQ(static_cast<int>(StorageDataType::Float32), 32);
  EXPECT_EQ(static_cast<int>(StorageDataType::E4M3), 48);
  // Every byte other than the three storage values is unknown.
  int known = 0;
  for (int v = 0; v < 256; ++v) {
    const std::string name = storageDataTypeName(static_cast<StorageDataType>(v));
    // The prefix can match only at position 0 here, so any other result means that the value has a
    // name of its own.
    if (name.rfind("Unknown storage data type (value ", 0) != 0) ++known;
  }
  EXPECT_EQ(known, 3);
}

TEST(StorageDataType, ExactlyTheNamedValuesAreKnown) {
  for (int v = 0; v < 256; ++v) {
    const auto type = static_cast<StorageDataType>(v);
    const bool named = storageDataTypeName(type).rfind("Unknown storage data type (value ", 0) != 0;
    EXPECT_EQ(isKnownStorageDataType(type), named) << v;
  }
}

TEST(StorageDataType, MessagesRefusingAnUnknownType) {
  // This message carries no number, while the one for a stored type ends with its value in
  // decimal.
  EXPECT_EQ(unknownStorageReceivedMessage(), "Unknown storage data type received.");
  EXPECT_EQ(unknownStorageStoredMessage(static_cast<StorageDataType>(64)),
            "Unknown storage data type: 64");
  EXPECT_EQ(unknownStorageStoredMessage(static_cast<StorageDataType>(255)),
            "Unknown storage data type: 255");
}

}  // namespace
}  // namespace quiver
