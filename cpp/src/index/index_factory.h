// Building and loading indexes of any storage type, for callers that know the storage type
// only as a value (the binding).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/space_type.h"
#include "base/storage_data_type.h"
#include "index/index.h"
#include "index/index_options.h"

namespace quiver {

class IndexHeader;
class ReadStream;

// A new empty index over the given storage type. Throws std::domain_error with
// unknownStorageStoredMessage (storage_data_type.h) for a storage type that is not known, and
// whatever the typed constructor throws (an unknown space, a dimension count below 1, graph
// parameters it rejects, "Not enough memory").
std::shared_ptr<Index> createIndex(StorageDataType storage, const IndexOptions& options);

// What the caller of loadIndex knows of the data; each field is optional. With a header they
// are checked against it; without one they describe the bare graph body (space Euclidean and
// storage Float32 when absent; a dimension count of at least 1 is required).
struct LoadExpectations {
  std::optional<SpaceType> space;
  std::optional<std::int32_t> numDimensions;
  std::optional<StorageDataType> storageDataType;
};

// The loading failures a caller may want to word or classify in its own way.
enum class LoadFailure {
  StorageMismatch,     // "Provided storage data type (...) does not match the data type ..."
  SpaceMismatch,       // "Provided space type (...) does not match the space type ..."
  DimensionsMismatch,  // "Provided number of dimensions (...) does not match the number ..."
  NoMetadata,          // no header, and no dimension count (or one below 1) was given
  UnknownStorage,      // no header, and the given storage type is not a known one
};

class LoadError : public std::runtime_error {
 public:
  LoadError(LoadFailure kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  LoadFailure kind() const { return kind_; }

 private:
  LoadFailure kind_;
};

// Reads a whole index from `stream`: when it starts with a header, the expectations that are
// present are compared with it (storage type, then space, then dimensions) and the index is
// built by loadIndexWithHeader; otherwise it is a bare graph body described by the
// expectations and built by loadIndexWithoutHeader. Throws LoadError for the failures named
// there, and every error of the header, the body and the stream. The one entry point for
// loading: the binding, the tools and the tests all load through it.
std::shared_ptr<Index> loadIndex(const std::shared_ptr<ReadStream>& stream,
                                 const LoadExpectations& expected);

// A read-only view of the index file at `path`, mapped and shared (MappedFile): the header and
// the expectations are read and compared as loadIndex reads and compares them, with the same
// errors, and so are the graph's parameters and lengths; the records and upper lists stay in
// the file, so opening costs a walk over the upper-block sizes and memory for their index
// only (GraphSerialisation::view). Throws what loadIndex throws and MappedFile::open's errors.
std::shared_ptr<Index> viewIndex(const std::string& path, const LoadExpectations& expected);

// Builds an index from a stream positioned just after a header that readIndexHeader returned.
// Throws std::domain_error when the header is absent ("The provided file contains no Quiver
// parameter metadata. ...") or names an unknown storage type (unknownStorageStoredMessage),
// and every error of the body. Nothing is left behind on failure.
std::shared_ptr<Index> loadIndexWithHeader(std::unique_ptr<IndexHeader> header,
                                           const std::shared_ptr<ReadStream>& stream);

// Builds an index of the given storage type from a bare graph body (no header). Norm
// augmentation is off, so an InnerProduct index uses exactly numDimensions components.
// Throws std::domain_error for an unknown storage type, and every error of the body.
std::shared_ptr<Index> loadIndexWithoutHeader(StorageDataType storage,
                                              const std::shared_ptr<ReadStream>& stream,
                                              SpaceType space, std::int32_t numDimensions);

}  // namespace quiver
