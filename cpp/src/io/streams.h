// Byte streams over files and memory, through which index files and buffers are read and
// written. Streams are held by std::shared_ptr: whoever opens one and every function that
// reads or writes through it share it, and a file is closed when the last owner lets go.
// A stream is used by one thread at a time.
//
// readBytes and writeBytes never throw: a short read returns a smaller count and a failed
// write returns false. readScalar and writeScalar below turn a short transfer into the
// errors of readFailure and writeFailure, which every reader and writer of the format uses.
// Values travel in the machine's byte order, which must be little-endian, the order of the
// file format.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "io/file_kinds.h"

namespace quiver {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the index format is little-endian and is copied as machine bytes");

// The error of a stream with FileKinds::RegularOnly on a path that is not a regular file:
// "Failed to open file for {reading|writing}: {path} is a {kind}, not a regular file.", kind
// being "FIFO", "socket", "character device" or "block device".
std::runtime_error notRegularFileError(const std::string& path, mode_t mode, bool writing);

// A source of bytes with a read position.
class ReadStream {
 public:
  virtual ~ReadStream() = default;

  // Whether totalSize() is the real number of bytes in the stream. False for pipes and
  // devices.
  virtual bool isSizeKnown() const = 0;

  // The total number of bytes in the stream, or -1 when the size is not known (a pipe, a
  // device).
  virtual std::int64_t totalSize() const = 0;

  // Copies up to count bytes into buffer, advancing the position, and returns how many were
  // copied: fewer than count only at the end of the data or on a read error. Never throws.
  virtual std::int64_t readBytes(void* buffer, std::size_t count) = 0;

  // Whether the stream is exhausted (for a file: a read has already run into its end).
  virtual bool isAtEnd() const = 0;

  // The current byte offset from the start, or -1 when the stream cannot tell (a pipe).
  virtual std::int64_t position() const = 0;

  // Moves to an absolute offset. Returns false, leaving the position as it was, when that
  // is not possible.
  virtual bool seekTo(std::int64_t offset) = 0;

  // Moves by a signed relative amount; false, position unchanged, when not possible. The
  // default is seekTo(position() + delta), and false when that sum overflows.
  virtual bool skipBytes(std::int64_t delta);

  // The next four bytes as a little-endian value, without consuming them. Throws
  // std::runtime_error when fewer than four bytes remain.
  virtual std::uint32_t peekUint32() = 0;
};

// A sink of bytes.
class WriteStream {
 public:
  virtual ~WriteStream() = default;

  // Pushes buffered bytes to the destination. Throws writeFailure(n) (n: the bytes accepted
  // since the last successful flush) when the destination refuses them.
  virtual void flush() = 0;

  // Writes count bytes; true when all were accepted. Never throws. Bytes accepted into a
  // buffer may still fail to arrive: only a successful flush (or commit, for
  // AtomicFileWriteStream) proves they did.
  virtual bool writeBytes(const void* buffer, std::size_t count) = 0;
};

// Reads a file through C stdio, with 64-bit offsets. For a regular file the size is known;
// for a pipe or a device isSizeKnown() is false, totalSize() and position() are -1 and
// seeking fails, but peekUint32() still leaves the four bytes to be read: they are held back
// inside the stream and handed out first by the next readBytes.
class FileReadStream : public ReadStream {
 public:
  // Opens path for binary reading. Throws std::runtime_error
  // "Failed to open file for reading: {path}" when it cannot be opened or is a directory, and
  // with FileKinds::RegularOnly notRegularFileError for any other file that is not a regular
  // one (looked at before it is opened, and again, without waiting, once it is).
  explicit FileReadStream(const std::string& path, FileKinds kinds = FileKinds::Any);
  ~FileReadStream() override;
  FileReadStream(const FileReadStream&) = delete;
  FileReadStream& operator=(const FileReadStream&) = delete;

  bool isSizeKnown() const override;
  std::int64_t totalSize() const override;
  std::int64_t readBytes(void* buffer, std::size_t count) override;
  bool isAtEnd() const override;
  std::int64_t position() const override;
  bool seekTo(std::int64_t offset) override;
  bool skipBytes(std::int64_t delta) override;

  // Throws std::runtime_error "Failed to peek 4 bytes from file \"{path}\" at index {p}."
  // (p: the offset of the peek) when fewer than four bytes remain; the bytes that did
  // arrive are consumed then on a seekable file.
  std::uint32_t peekUint32() override;

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  bool sizeKnown_ = false;
  std::int64_t totalSize_ = -1;
  // Bytes peeked from a stream that could not seek back; they precede the file's own.
  std::array<unsigned char, 4> heldBack_{};
  std::size_t heldBackCount_ = 0;
};

// Reads from a private copy of a byte buffer, taken at construction: the caller's buffer
// may change or disappear afterwards.
class BufferReadStream : public ReadStream {
 public:
  BufferReadStream(const void* data, std::size_t size);
  explicit BufferReadStream(std::string bytes);

  bool isSizeKnown() const override;  // always true
  std::int64_t totalSize() const override;
  std::int64_t readBytes(void* buffer, std::size_t count) override;
  bool isAtEnd() const override;
  std::int64_t position() const override;
  // False for an offset below 0 or beyond the size.
  bool seekTo(std::int64_t offset) override;

  // Throws std::runtime_error "Failed to peek 4 bytes from memory stream at index {p}."
  // (p: the position) when fewer than four bytes remain.
  std::uint32_t peekUint32() override;

 private:
  std::string bytes_;
  std::int64_t position_ = 0;
};

// Writes a file through C stdio, in place: the file is created or truncated when the
// stream opens, so a save that fails part-way leaves a partial file. Prefer
// AtomicFileWriteStream for saving to a path. The destructor closes the file; a failure
// there goes unreported, so call flush() first to learn whether every byte arrived.
class FileWriteStream : public WriteStream {
 public:
  // Opens path for binary writing. Throws std::runtime_error
  // "Failed to open file for writing (errno {errno}): {path}".
  explicit FileWriteStream(const std::string& path);
  ~FileWriteStream() override;
  FileWriteStream(const FileWriteStream&) = delete;
  FileWriteStream& operator=(const FileWriteStream&) = delete;

  void flush() override;
  bool writeBytes(const void* buffer, std::size_t count) override;

 private:
  std::FILE* file_ = nullptr;
  std::uint64_t unflushedBytes_ = 0;
};

// Accumulates everything written in memory.
class BufferWriteStream : public WriteStream {
 public:
  void flush() override;  // does nothing
  // Appends; false only when memory runs out.
  bool writeBytes(const void* buffer, std::size_t count) override;
  // A copy of all bytes written so far; the stream keeps them.
  std::string bytes() const;

 private:
  std::string bytes_;
};

// The error of a file that cannot be opened for writing:
// "Failed to open file for writing (errno {errorNumber}): {path}".
std::runtime_error openForWritingError(int errorNumber, const std::string& path);

// The error of a write of `count` bytes that a stream refused:
// "Failed to write {count} bytes to stream!".
std::runtime_error writeFailure(std::uint64_t count);

// The error of a read of `wanted` bytes that brought only `got`:
// "Failed to read {wanted} bytes from stream! Got {got}.".
std::runtime_error readFailure(std::uint64_t wanted, std::int64_t got);

// Writes the sizeof(T) bytes of value. Throws writeFailure(sizeof(T)) when the stream
// refuses them.
template <typename T>
void writeScalar(WriteStream& stream, const T& value) {
  static_assert(std::is_trivially_copyable<T>::value, "scalars are copied as bytes");
  if (!stream.writeBytes(&value, sizeof(T))) throw writeFailure(sizeof(T));
}

template <typename T>
void writeScalar(const std::shared_ptr<WriteStream>& stream, const T& value) {
  writeScalar(*stream, value);
}

// Reads sizeof(T) bytes into value. Throws readFailure(sizeof(T), got) when fewer arrive;
// value's bytes are then unspecified.
template <typename T>
void readScalar(ReadStream& stream, T& value) {
  static_assert(std::is_trivially_copyable<T>::value, "scalars are copied as bytes");
  const std::int64_t got = stream.readBytes(&value, sizeof(T));
  if (got != static_cast<std::int64_t>(sizeof(T))) throw readFailure(sizeof(T), got);
}

template <typename T>
void readScalar(const std::shared_ptr<ReadStream>& stream, T& value) {
  readScalar(*stream, value);
}

}  // namespace quiver
