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

// The saved bytes of an index (header and body).
std::string saveToBytes(Index& index);

// Loads an index from bytes with a header, as the binding's fromBuffer does.
std::shared_ptr<Index> loadFromBytes(const std::string& bytes);

}  // namespace quiver::fuzz
