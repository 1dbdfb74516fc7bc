// Streams for tests and fuzz drivers: one that hides its size as a pipe does, and one that
// refuses writes beyond a budget. No test framework needed, so the fuzz drivers use them too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "io/streams.h"

namespace quiver::test {

// A read stream that, like a pipe, cannot tell its size or position and cannot seek.
class UnsizedReadStream : public ReadStream {
 public:
  explicit UnsizedReadStream(std::string bytes) : bytes_(std::move(bytes)) {}
  bool isSizeKnown() const override { return false; }
  std::int64_t totalSize() const override { return -1; }
  std::int64_t readBytes(void* buffer, std::size_t count) override {
    const std::size_t n = std::min(count, bytes_.size() - position_);
    if (n > 0) std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    largestRead_ = std::max(largestRead_, count);
    return static_cast<std::int64_t>(n);
  }
  bool isAtEnd() const override { return position_ >= bytes_.size(); }
  std::int64_t position() const override { return -1; }
  bool seekTo(std::int64_t) override { return false; }
  bool skipBytes(std::int64_t) override { return false; }
  std::uint32_t peekUint32() override {
    if (bytes_.size() - position_ < 4)
      throw std::runtime_error("Failed to peek 4 bytes from a pipe.");
    std::uint32_t value;
    std::memcpy(&value, bytes_.data() + position_, 4);
    return value;
  }
  // The largest count any single readBytes asked for.
  std::size_t largestRead() const { return largestRead_; }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
  std::size_t largestRead_ = 0;
};

// Accepts whole writes while they fit into a fixed budget of bytes, and refuses the rest.
class LimitedWriteStream : public WriteStream {
 public:
  explicit LimitedWriteStream(std::size_t budget) : budget_(budget) {}
  void flush() override {}
  bool writeBytes(const void* buffer, std::size_t count) override {
    if (count > budget_ - bytes_.size()) return false;
    bytes_.append(static_cast<const char*>(buffer), count);
    return true;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::size_t budget_;
  std::string bytes_;
};

}  // namespace quiver::test
