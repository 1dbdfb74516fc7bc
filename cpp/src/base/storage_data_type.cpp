/*
 * Turns a storage type into its display name, tests it against the list of known types and words
 * the two refusal messages.
 */
#include "base/storage_data_type.h"

#include <algorithm>
#include <iterator>

namespace quiver {

std::string storageDataTypeName(StorageDataType type) {
  switch (type) {
    case StorageDataType::Float8:
      return "Float8";
    case StorageDataType::Float32:
      return "Float32";
    case StorageDataType::E4M3:
      return "E4M3";
  }
  // A byte matching no enumerator lands here: 0x11 is reported in decimal as value 17.
  return "Unknown storage data type (value " + std::to_string(static_cast<unsigned>(type)) + ")";
}

bool isKnownStorageDataType(StorageDataType type) {
  return std::find(std::begin(kStorageDataTypes), std::end(kStorageDataTypes), type) !=
         std::end(kStorageDataTypes);
}

std::string unknownStorageReceivedMessage() { return "Unknown storage data type received."; }

std::string unknownStorageStoredMessage(StorageDataType type) {
  return "Unknown storage data type: " + std::to_string(static_cast<unsigned>(type));
}

}  // namespace quiver
