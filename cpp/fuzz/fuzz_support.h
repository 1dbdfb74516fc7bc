// Shared pieces of the fuzz drivers: an index-integrity check that aborts on any violation,
// a stream that hides its size (as a pipe does), and index-building from a storage value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "index.h"
#include "streams.h"

namespace quiver::fuzz {

// Aborts (so the fuzzer reports a crash) when the index's graph breaks an invariant.
void checkIntegrity(const Index& index);

// Aborts when an exception's message belongs to the graph's internal-corruption family:
// those must never be reachable through the public operations.
void checkExpectedFailure(const std::exception& error);

// A memory stream that reports its size as unknown, like a pipe.
class UnsizedReadStream final : public ReadStream {
 public:
  explicit UnsizedReadStream(std::string bytes) : inner_(std::move(bytes)) {}
  bool isSizeKnown() const override { return false; }
  std::int64_t totalSize() const override { return -1; }
  std::int64_t readBytes(void* buffer, std::size_t count) override {
    return inner_.readBytes(buffer, count);
  }
  bool isAtEnd() const override { return inner_.isAtEnd(); }
  std::int64_t position() const override { return inner_.position(); }
  bool seekTo(std::int64_t offset) override { return inner_.seekTo(offset); }
  std::uint32_t peekUint32() override { return inner_.peekUint32(); }

 private:
  BufferReadStream inner_;
};

// The saved bytes of an index (header and body).
std::string saveToBytes(Index& index);

// Loads an index from bytes with a header, as the binding's fromBuffer does.
std::shared_ptr<Index> loadFromBytes(const std::string& bytes);

}  // namespace quiver::fuzz
