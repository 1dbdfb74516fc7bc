// Building indexes from a storage type given as a value, and loading them from streams.
#include "index/index_factory.h"

#include <stdexcept>
#include <string>

#include "index/storage_index.h"
#include "io/index_header.h"
#include "io/mapped_file.h"
#include "io/streams.h"

namespace quiver {

namespace {

// Calls make with a null T* for the element type T of the storage type, so that a generic
// lambda can name T.
template <typename Make>
std::shared_ptr<Index> forStorage(StorageDataType storage, Make&& make) {
  // There is no default case, so a value that matches none of the three enumerators leaves the
  // switch and reaches the throw below. A new element type needs its own case here before any of
  // the functions below can build it.
  switch (storage) {
    case StorageDataType::Float8:
      return make(static_cast<std::int8_t*>(nullptr));
    case StorageDataType::Float32:
      return make(static_cast<float*>(nullptr));
    case StorageDataType::E4M3:
      return make(static_cast<E4M3*>(nullptr));
  }
  // Reached at run time, because a StorageDataType variable can hold a number that names no
  // enumerator.
  throw std::domain_error(unknownStorageStoredMessage(storage));
}

}  // namespace

// The lambda is compiled for all three element types, but just the one forStorage picks is run.
// The options are passed on unchecked, and the StorageIndex constructor refuses a bad space or
// dimension count.
std::shared_ptr<Index> createIndex(StorageDataType storage, const IndexOptions& options) {
  return forStorage(storage, [&](auto* tag) -> std::shared_ptr<Index> {
    using T = std::remove_pointer_t<decltype(tag)>;
    return std::make_shared<StorageIndex<T>>(options.space, options.numDimensions, options.M,
                                             options.efConstruction, options.maxElements,
                                             options.randomSeed, options.normAugmentation);
  });
}

// Takes over the header and drops it on return; the index builds a header record of its own from
// the values passed on here.
std::shared_ptr<Index> loadIndexWithHeader(std::unique_ptr<IndexHeader> header,
                                           const std::shared_ptr<ReadStream>& stream) {
  // Has to come before the storage type is read through the pointer below.
  if (!header) {
    throw std::domain_error(
        "The provided file contains no Quiver parameter metadata. Please specify the number of "
        "dimensions, "
        "SpaceType, and StorageDataType that this index contains.");
  }
  return forStorage(header->storageDataType, [&](auto* tag) -> std::shared_ptr<Index> {
    using T = std::remove_pointer_t<decltype(tag)>;
    // The body is read from wherever the stream stands, so nothing may be read from it between the
    // header and this call.
    return StorageIndex<T>::fromStream(stream, header->space, header->numDimensions,
                                       header->normAugmentation, header->largestNorm);
  });
}

namespace {

// An absent expectation matches anything. With several mismatches the first test decides the
// error: Float8 and Cosine given for a Float32, Euclidean file is reported as StorageMismatch.
void checkAgainstHeader(const LoadExpectations& expected, const IndexHeader& header) {
  if (expected.storageDataType && *expected.storageDataType != header.storageDataType) {
    throw LoadError(LoadFailure::StorageMismatch,
                    "Provided storage data type (" +
                        storageDataTypeName(*expected.storageDataType) +
                        ") does not match the data type used in this file (" +
                        storageDataTypeName(header.storageDataType) + ").");
  }
  if (expected.space && *expected.space != header.space) {
    throw LoadError(LoadFailure::SpaceMismatch,
                    "Provided space type (" + spaceTypeName(*expected.space) +
                        ") does not match the space type used in this file (" +
                        spaceTypeName(header.space) + ").");
  }
  if (expected.numDimensions && *expected.numDimensions != header.numDimensions) {
    throw LoadError(LoadFailure::DimensionsMismatch,
                    "Provided number of dimensions (" + std::to_string(*expected.numDimensions) +
                        ") does not match the number of dimensions used in this file (" +
                        std::to_string(header.numDimensions) + ").");
  }
}

}  // namespace

namespace {

// What the data holds: as its header says, or, for a bare graph body, as the caller says.
struct StoredIndex {
  StorageDataType storage;
  SpaceType space;
  std::int32_t numDimensions;
  bool normAugmentation;
  float largestNorm;
};

// Reads the header, when the stream starts with one, and weighs the expectations against it or
// in its place; the stream is left at the graph body. Throws as loadIndex.
StoredIndex describeStored(const std::shared_ptr<ReadStream>& stream,
                           const LoadExpectations& expected) {
  // A null result means there was no header, and the caller's expectations then take its place.
  std::unique_ptr<IndexHeader> header = readIndexHeader(stream);
  if (header) {
    checkAgainstHeader(expected, *header);
    return {header->storageDataType, header->space, header->numDimensions, header->normAugmentation,
            header->largestNorm};
  }
  // Space and storage type have defaults, but the dimension count has none.
  if (!expected.numDimensions) {
    throw LoadError(LoadFailure::NoMetadata,
                    "The data has no metadata. Please provide space, numDimensions, and "
                    "storageDataType options.");
  }
  // Tested here so that it surfaces as a LoadError; the StorageIndex constructor would refuse the
  // same count with a plain runtime_error.
  if (*expected.numDimensions < 1) {
    throw LoadError(LoadFailure::NoMetadata, "numDimensions must be at least 1; got " +
                                                 std::to_string(*expected.numDimensions) + ".");
  }
  const StorageDataType storage = expected.storageDataType.value_or(StorageDataType::Float32);
  // Without this test forStorage would still refuse the value, but with a domain_error that
  // carries no LoadFailure kind.
  if (!isKnownStorageDataType(storage)) {
    throw LoadError(LoadFailure::UnknownStorage, unknownStorageReceivedMessage());
  }
  // With augmentation off, a body described as 3 dimensions is read as 3 stored components per
  // vector, not 4.
  return {storage, expected.space.value_or(SpaceType::Euclidean), *expected.numDimensions, false,
          0.0f};
}

}  // namespace

std::shared_ptr<Index> loadIndex(const std::shared_ptr<ReadStream>& stream,
                                 const LoadExpectations& expected) {
  // Must run before the body is read: it moves the stream past any header and settles the element
  // type.
  const StoredIndex stored = describeStored(stream, expected);
  return forStorage(stored.storage, [&](auto* tag) -> std::shared_ptr<Index> {
    using T = std::remove_pointer_t<decltype(tag)>;
    return StorageIndex<T>::fromStream(stream, stored.space, stored.numDimensions,
                                       stored.normAugmentation, stored.largestNorm);
  });
}

std::shared_ptr<Index> viewIndex(const std::string& path, const LoadExpectations& expected) {
  const std::shared_ptr<const MappedFile> file = MappedFile::open(path);
  // Serves to read the header and find where the body begins; the view itself is built over the
  // mapping.
  const auto stream = std::make_shared<MappedFileReadStream>(file);
  const StoredIndex stored = describeStored(stream, expected);
  // Taken after describeStored has consumed the header. Read any earlier, it would point at the
  // header instead of the graph body.
  const auto bodyStart = static_cast<std::uint64_t>(stream->position());
  return forStorage(stored.storage, [&](auto* tag) -> std::shared_ptr<Index> {
    using T = std::remove_pointer_t<decltype(tag)>;
    return StorageIndex<T>::viewOf(file, bodyStart, stored.space, stored.numDimensions,
                                   stored.normAugmentation, stored.largestNorm);
  });
}

std::shared_ptr<Index> loadIndexWithoutHeader(StorageDataType storage,
                                              const std::shared_ptr<ReadStream>& stream,
                                              SpaceType space, std::int32_t numDimensions) {
  return forStorage(storage, [&](auto* tag) -> std::shared_ptr<Index> {
    using T = std::remove_pointer_t<decltype(tag)>;
    // No header means no stored largest norm either, so it starts at 0.
    return StorageIndex<T>::fromStream(stream, space, numDimensions, false, 0.0f);
  });
}

}  // namespace quiver
