/*
 * Turns an index's parameters into the 19 header bytes and back, one writeScalar or readScalar
 * call per field, in layout order. The two directions are split differently: writeTo emits the
 * magic and version itself, while readFrom expects readIndexHeader to have consumed those eight
 * bytes and reads the remaining 11. Loading therefore starts at readIndexHeader, which peeks for
 * the magic, checks the version and only then hands the stream on.
 */
#include "io/index_header.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace quiver {

// With the current numbers: 4 + 4 = 8, 8 + 4 = 12, 14 + 4 = 18 and 18 + 1 = 19. writeTo and
// readFrom never consult these offsets, so a change to a field's width or order must be made in
// both places.
static_assert(sizeof(kIndexMagic) + sizeof(std::int32_t) == kIndexHeaderNumDimensionsOffset &&
                  kIndexHeaderNumDimensionsOffset + sizeof(std::int32_t) ==
                      kIndexHeaderSpaceOffset &&
                  kIndexHeaderLargestNormOffset + sizeof(float) ==
                      kIndexHeaderNormAugmentationOffset &&
                  kIndexHeaderNormAugmentationOffset + 1 == kIndexHeaderSize,
              "the header constants must describe one contiguous layout");
// One-byte enums make the casts to and from std::uint8_t below lossless.
static_assert(sizeof(SpaceType) == 1 && sizeof(StorageDataType) == 1 && sizeof(float) == 4,
              "header fields have fixed widths");

IndexHeader::IndexHeader(std::int32_t numDimensions, SpaceType space,
                         StorageDataType storageDataType, float largestNorm, bool normAugmentation)
    : numDimensions(numDimensions),
      space(space),
      storageDataType(storageDataType),
      largestNorm(largestNorm),
      normAugmentation(normAugmentation) {}

void IndexHeader::writeTo(const std::shared_ptr<WriteStream>& stream) const {
  writeScalar(stream, kIndexMagicValue);
  writeScalar(stream, kIndexFormatVersion);
  writeScalar(stream, numDimensions);
  writeScalar(stream, static_cast<std::uint8_t>(space));
  writeScalar(stream, static_cast<std::uint8_t>(storageDataType));
  writeScalar(stream, largestNorm);
  writeScalar(stream, static_cast<std::uint8_t>(normAugmentation ? 1 : 0));
}

void IndexHeader::readFrom(const std::shared_ptr<ReadStream>& stream) {
  // Everything is read into locals first, so a short read or a bad flag throws with this header
  // still unchanged.
  std::int32_t dimensions = 0;
  std::uint8_t spaceByte = 0;
  std::uint8_t storageByte = 0;
  float norm = 0.0f;
  std::uint8_t augmentationByte = 0;
  readScalar(stream, dimensions);
  readScalar(stream, spaceByte);
  readScalar(stream, storageByte);
  readScalar(stream, norm);
  readScalar(stream, augmentationByte);
  // The writer only produces 0 or 1; anything else means the bytes are not a header of ours,
  // and later code builds the index's dimensions on this flag.
  if (augmentationByte > 1) {
    throw std::runtime_error(
        "Index seems to be corrupted or unsupported. The norm augmentation flag in the "
        "index header was " +
        std::to_string(augmentationByte) + ", but only 0 or 1 are valid.");
  }
  numDimensions = dimensions;
  space = static_cast<SpaceType>(spaceByte);
  storageDataType = static_cast<StorageDataType>(storageByte);
  largestNorm = norm;
  normAugmentation = augmentationByte == 1;
}

std::domain_error unsupportedVersionError(std::int32_t version) {
  // Formatted without a string stream, which would link the whole locale library into the
  // module (about 400 KB of a shipped binary).
  char hex[9];
  // Eight hex digits and the terminator fill the nine chars exactly: the cast to unsigned prints
  // -1 as ffffffff. Version 26 gives "0x1a" and the corruption hint.
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(version));
  return std::domain_error(
      std::string("Unable to parse version of Quiver index file; found unsupported version \"0x") +
      hex + "\"." +
      (version < 20 ? " A newer version of the Quiver library may be able to read this index."
                    : " This index may be corrupted (or not a Quiver index)."));
}

std::unique_ptr<IndexHeader> readIndexHeader(const std::shared_ptr<ReadStream>& stream) {
  // The peek leaves the stream where it was, so a caller given nullptr can read the same bytes as
  // a bare graph body.
  if (stream->peekUint32() != kIndexMagicValue) return nullptr;
  std::uint32_t magic = 0;
  readScalar(stream, magic);
  std::int32_t version = 0;
  readScalar(stream, version);
  // Checked before any further field is read, since readFrom knows the layout of this one version
  // only.
  if (version != kIndexFormatVersion) throw unsupportedVersionError(version);
  auto header = std::make_unique<IndexHeader>();
  header->readFrom(stream);
  return header;
}

}  // namespace quiver
