// The element type in which an index keeps its vectors, in memory and on disk. The numeric
// values are part of the file format and of the JavaScript interface.
#pragma once

#include <cstdint>
#include <string>

namespace quiver {

enum class StorageDataType : std::uint8_t {
  Float8 = 0x10,   // signed byte q standing for q / 127
  Float32 = 0x20,  // IEEE 754 single precision
  E4M3 = 0x30,     // one-byte float, see e4m3.h
};

// Every storage type, in value order (the order in which JavaScript lists them).
inline constexpr StorageDataType kStorageDataTypes[] = {
    StorageDataType::Float8, StorageDataType::Float32, StorageDataType::E4M3};

// "Float8", "Float32", "E4M3", or "Unknown storage data type (value {v})". Never throws for
// an out-of-range value.
std::string storageDataTypeName(StorageDataType type);

// Whether `type` is one of kStorageDataTypes; any other byte (read from a file, given from
// JavaScript) is not. The one test of it: every layer that must refuse an unknown storage type
// asks here.
bool isKnownStorageDataType(StorageDataType type);

// The message refusing a storage type that a caller named and that is not known:
// "Unknown storage data type received.".
std::string unknownStorageReceivedMessage();

// The message refusing a storage type read from an index header (or handed to the factory) that
// is not known: "Unknown storage data type: {v}", v in decimal.
std::string unknownStorageStoredMessage(StorageDataType type);

}  // namespace quiver
