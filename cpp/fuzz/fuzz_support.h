// Shared pieces of the fuzz drivers: an index-integrity check that aborts on any violation,
// and saving and loading through bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "index/index.h"
#include "io/streams.h"

namespace quiver::fuzz {

// Aborts (so the fuzzer reports a crash) when the index's graph breaks an invariant.
void checkIntegrity(const Index& index);

// Aborts when an exception's message belongs to the graph's internal-corruption family:
// those must never be reachable through the public operations.
void checkExpectedFailure(const std::exception& error);

// Whether the bytes of a load or view driver (with a header when `mode % 4 == 0`) state a
// capacity above 2^20 or a header dimension count above 4096. A stored capacity is the saver's
// choice and costs memory in proportion, and a dimension count sets the size of every record,
// so a few bytes can legitimately ask for gigabytes: such inputs test the allocator, not the
// reader, and the drivers skip them.
bool asksForHugeAllocation(const std::string& bytes, std::uint8_t mode);

// The saved bytes of an index (header and body).
std::string saveToBytes(Index& index);

// Loads an index from bytes with a header, as the binding's fromBuffer does.
std::shared_ptr<Index> loadFromBytes(const std::string& bytes);

}  // namespace quiver::fuzz
