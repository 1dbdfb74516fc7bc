// Building and loading indexes of any storage type, for callers that know the storage type
// only as a value (the binding).
#pragma once

#include <cstdint>
#include <memory>

#include "index.h"
#include "space_type.h"
#include "storage_data_type.h"

namespace quiver {

class IndexHeader;
class ReadStream;

// Parameters of a new index. The binding's defaults are those written here.
struct IndexOptions {
  SpaceType space = SpaceType::Euclidean;
  std::int32_t numDimensions = 0;
  std::uint64_t M = 12;
  std::uint64_t efConstruction = 200;
  std::uint64_t maxElements = 1;
  std::uint64_t randomSeed = 1;
  bool normAugmentation = true;
};

// A new empty index over the given storage type. Throws std::domain_error for a storage type
// other than Float8, Float32 and E4M3, and whatever the typed constructor throws (an unknown
// space, a dimension count below 1, graph parameters it rejects, "Not enough memory").
std::shared_ptr<Index> createIndex(StorageDataType storage, const IndexOptions& options);

// Builds an index from a stream positioned just after a header that readIndexHeader returned.
// Throws std::domain_error when the header is absent ("The provided file contains no Quiver
// parameter metadata. ...") or names an unknown storage type ("Unknown storage data type: {n}"),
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
