// The header that makes an index file or buffer self-describing, and the on-disk layout of
// those 19 bytes. The graph body follows directly at offset kIndexHeaderSize.
//
//   offset size field             encoding (little-endian)
//   0      4    magic             the ASCII bytes "QUIV"
//   4      4    format version    signed 32-bit, always 1
//   8      4    numDimensions     signed 32-bit, as the user sees it (no augmentation
//                                 component)
//   12     1    space             SpaceType value
//   13     1    storageDataType   StorageDataType value
//   14     4    largestNorm       IEEE 754 single precision
//   18     1    normAugmentation  0 or 1
//
// No padding, no checksum. Data without the magic is a bare graph body, whose parameters
// the caller must supply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "base/space_type.h"
#include "base/storage_data_type.h"
#include "io/streams.h"

namespace quiver {

constexpr char kIndexMagic[4] = {'Q', 'U', 'I', 'V'};
// The magic as peekUint32() sees it.
constexpr std::uint32_t kIndexMagicValue = 0x56495551;
constexpr std::int32_t kIndexFormatVersion = 1;

constexpr std::size_t kIndexHeaderMagicOffset = 0;
constexpr std::size_t kIndexHeaderVersionOffset = 4;
constexpr std::size_t kIndexHeaderNumDimensionsOffset = 8;
constexpr std::size_t kIndexHeaderSpaceOffset = 12;
constexpr std::size_t kIndexHeaderStorageDataTypeOffset = 13;
constexpr std::size_t kIndexHeaderLargestNormOffset = 14;
constexpr std::size_t kIndexHeaderNormAugmentationOffset = 18;
constexpr std::size_t kIndexHeaderSize = 19;

// The parameters an index file records about its typed index. Owned by the typed index it
// describes; a plain record, used by one thread at a time.
class IndexHeader {
 public:
  IndexHeader() = default;
  IndexHeader(std::int32_t numDimensions, SpaceType space, StorageDataType storageDataType,
              float largestNorm, bool normAugmentation);
  virtual ~IndexHeader() = default;

  // Writes all 19 bytes, magic and version first. Throws writeFailure(w) (streams.h; w: the
  // failing field's size, 4 or 1); the fields before it stay written, none after it is.
  virtual void writeTo(const std::shared_ptr<WriteStream>& stream) const;

  // Reads the fields from numDimensions on, the stream standing just after the version.
  // Throws readFailure (streams.h) on a short read, and a std::runtime_error naming the
  // value when the normAugmentation byte is neither 0 nor 1. Space and storage type are taken as
  // they are: whoever builds an index from them rejects unknown values.
  virtual void readFrom(const std::shared_ptr<ReadStream>& stream);

  std::int32_t numDimensions = 0;
  SpaceType space = SpaceType::Euclidean;
  StorageDataType storageDataType = StorageDataType::Float32;
  float largestNorm = 0.0f;
  bool normAugmentation = false;
};

// The error for a header of format version `version`, not kIndexFormatVersion: it names the
// version in hexadecimal and, for versions below 20, says a newer library may read it.
std::domain_error unsupportedVersionError(std::int32_t version);

// Reads the header at the stream's position, if there is one. Returns nullptr, having
// consumed nothing, when the first four bytes are not "QUIV"; otherwise the header, with
// the stream left at the start of the graph body. Throws the stream's peek error
// (std::runtime_error) when fewer than four bytes remain, unsupportedVersionError for a
// version other than 1, and the errors of IndexHeader::readFrom.
std::unique_ptr<IndexHeader> readIndexHeader(const std::shared_ptr<ReadStream>& stream);

}  // namespace quiver
