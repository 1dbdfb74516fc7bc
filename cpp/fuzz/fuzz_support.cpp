/*
 * Turns broken index state into a crash a fuzzer can see, and moves indexes through memory. The
 * integrity check finds the index's stored type by trying each in turn, then has its graph
 * examined. Exceptions are sorted by message: those that point to internal corruption abort,
 * others return to the driver as ordinary refusals. The size check reads raw bytes and is meant to
 * run before loading.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hnswalg/graph_invariants.h"
#include "index/index_factory.h"
#include "index/storage_index.h"
#include "io/index_header.h"
#include "storage_index_peer.h"

namespace quiver::fuzz {

namespace {

template <typename T>
bool checkTyped(const Index& index) {
  // The cast gives null for another stored type; false therefore means "not this type", never
  // "broken", since a violation aborts.
  const auto* typed = dynamic_cast<const StorageIndex<T>*>(&index);
  if (typed == nullptr) return false;
  if (const auto violation = findInvariantViolation(StorageIndexPeer::graph(*typed))) {
    std::fprintf(stderr, "graph invariant violated: %s\n", violation->c_str());
    std::abort();
  }
  return true;
}

}  // namespace

void checkIntegrity(const Index& index) {
  if (!checkTyped<float>(index) && !checkTyped<std::int8_t>(index) && !checkTyped<E4M3>(index)) {
    std::fprintf(stderr, "unexpected index type\n");
    std::abort();
  }
}

void checkExpectedFailure(const std::exception& error) {
  static const char* const corruption[] = {
      "cand error",
      "Possible memory corruption",
      "should have blank link list",
      "non-existent level",
      "Bad value of sz_link_list_other",
      "connect an element to itself",
      "cannot be bigger than max level",
  };
  for (const char* text : corruption) {
    if (std::strstr(error.what(), text) != nullptr) {
      std::fprintf(stderr, "internal failure reached through the public operations: %s\n",
                   error.what());
      std::abort();
    }
  }
}

std::string saveToBytes(Index& index) {
  auto stream = std::make_shared<BufferWriteStream>();
  index.saveIndex(std::static_pointer_cast<WriteStream>(stream));
  return stream->bytes();
}

std::shared_ptr<Index> loadFromBytes(const std::string& bytes) {
  std::shared_ptr<ReadStream> stream = std::make_shared<BufferReadStream>(bytes);
  return loadIndex(stream, {});
}

bool asksForHugeAllocation(const std::string& bytes, std::uint8_t mode) {
  const bool withHeader = mode % 4 == 0;
  const std::size_t capacityAt = (withHeader ? kIndexHeaderSize : 0) + 8;
  // A bare body keeps its capacity in bytes 8 to 15, so it needs at least 16 bytes; shorter input
  // is left for the loader to judge.
  if (bytes.size() >= capacityAt + 8) {
    std::uint64_t capacity = 0;
    // Copied because the offset need not be aligned for a 64-bit read.
    std::memcpy(&capacity, bytes.data() + capacityAt, sizeof capacity);
    if (capacity > (1u << 20)) return true;
  }
  if (withHeader && bytes.size() >= 12) {
    std::int32_t dims = 0;
    std::memcpy(&dims, bytes.data() + 8, sizeof dims);
    if (dims > 4096) return true;
  }
  return false;
}

}  // namespace quiver::fuzz
