/*
 * Implements reading and writing over stdio files and over memory, plus the error texts these
 * streams share. The delicate part is FileReadStream, which must also peek on pipes, where it
 * cannot seek back: bytes peeked there stay in heldBack_, and reads, position and the end test all
 * take them into account before turning to the file. The memory reader needs none of this, since
 * its position is just an index into its bytes. The file writer counts the bytes accepted since
 * the last successful flush, so that a failing flush can report them.
 */
#include "io/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace quiver {

// ftello, fseeko and st_size work in off_t, and the casts between it and std::int64_t in this code
// must not cut off large offsets.
static_assert(sizeof(off_t) >= 8, "file offsets must be 64-bit");

namespace {

// Assembled byte by byte, so the result depends neither on the host's byte order nor on alignment:
// 51 55 49 56 gives 0x56495551.
std::uint32_t littleEndianUint32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

const char* fileKindName(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

}  // namespace

// For /dev/null opened for reading the text is "Failed to open file for reading: /dev/null is a
// character device, not a regular file."
std::runtime_error notRegularFileError(const std::string& path, mode_t mode, bool writing) {
  return std::runtime_error(std::string("Failed to open file for ") +
                            (writing ? "writing: " : "reading: ") + path + " is a " +
                            fileKindName(mode) + ", not a regular file.");
}

std::runtime_error openForWritingError(int errorNumber, const std::string& path) {
  return std::runtime_error("Failed to open file for writing (errno " +
                            std::to_string(errorNumber) + "): " + path);
}

std::runtime_error writeFailure(std::uint64_t count) {
  return std::runtime_error("Failed to write " + std::to_string(count) + " bytes to stream!");
}

std::runtime_error readFailure(std::uint64_t wanted, std::int64_t got) {
  return std::runtime_error("Failed to read " + std::to_string(wanted) +
                            " bytes from stream! Got " + std::to_string(got) + ".");
}

bool ReadStream::skipBytes(std::int64_t delta) {
  const std::int64_t from = position();
  if (from < 0) return false;
  // Tested before adding, because signed overflow is undefined: at position 10 a delta of max - 5
  // leaves room for 5 only, so the skip is refused. A sum that is merely out of range is left to
  // seekTo to judge.
  if (delta > 0 && from > std::numeric_limits<std::int64_t>::max() - delta) return false;
  if (delta < 0 && from < std::numeric_limits<std::int64_t>::min() - delta) return false;
  return seekTo(from + delta);
}

// ---- FileReadStream

FileReadStream::FileReadStream(const std::string& path, FileKinds kinds) : path_(path) {
  const auto openFailure = [&] {
    return std::runtime_error("Failed to open file for reading: " + path);
  };
  // Directories pass this test whatever kinds says; the check after opening turns them into the
  // plain open failure.
  const auto refused = [&](mode_t mode) {
    return !S_ISREG(mode) && !S_ISDIR(mode) && kinds == FileKinds::RegularOnly;
  };
  struct stat status {};
  if (kinds == FileKinds::RegularOnly) {
    // Looked at first, so that no device is even opened; the open below cannot wait, and
    // what it opened is looked at again, as the path may have changed in between.
    if (::stat(path.c_str(), &status) == 0 && refused(status.st_mode)) {
      throw notRegularFileError(path, status.st_mode, false);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw openFailure();
    if (::fstat(fd, &status) == 0 && refused(status.st_mode)) {
      ::close(fd);
      throw notRegularFileError(path, status.st_mode, false);
    }
    // On success the FILE owns the descriptor and fclose closes both, so fd is closed by hand only
    // when fdopen fails.
    file_ = ::fdopen(fd, "rb");
    if (file_ == nullptr) {
      ::close(fd);
      throw openFailure();
    }
  } else {
    // With FileKinds::Any this open may wait, for instance on a FIFO without a writer.
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) throw openFailure();
  }
  if (::fstat(::fileno(file_), &status) == 0) {
    // fopen can succeed on a directory for reading, and only the reads would fail, so it is
    // refused here. The file is closed explicitly because the destructor does not run when a
    // constructor throws.
    if (S_ISDIR(status.st_mode)) {
      std::fclose(file_);
      throw openFailure();
    }
    // Only a regular file's st_size is taken as the stream's size; for pipes and devices the size
    // stays unknown.
    if (S_ISREG(status.st_mode)) {
      sizeKnown_ = true;
      totalSize_ = static_cast<std::int64_t>(status.st_size);
    }
  }
}

FileReadStream::~FileReadStream() { std::fclose(file_); }

bool FileReadStream::isSizeKnown() const { return sizeKnown_; }

std::int64_t FileReadStream::totalSize() const { return totalSize_; }

std::int64_t FileReadStream::readBytes(void* buffer, std::size_t count) {
  auto* out = static_cast<unsigned char*>(buffer);
  // Held-back bytes come before anything still in the file. With 4 held and count 6, all 4 are
  // copied and 2 more are read from the file; with count 1, the other 3 move to the front for the
  // next call.
  const std::size_t fromHeld = std::min(count, heldBackCount_);
  if (fromHeld > 0) {
    std::memcpy(out, heldBack_.data(), fromHeld);
    std::memmove(heldBack_.data(), heldBack_.data() + fromHeld, heldBackCount_ - fromHeld);
    heldBackCount_ -= fromHeld;
  }
  const std::size_t rest = count - fromHeld;
  // fread returns a short count both at the end and on an error, so a result below count does not
  // tell the two apart.
  const std::size_t read = rest > 0 ? std::fread(out + fromHeld, 1, rest, file_) : 0;
  return static_cast<std::int64_t>(fromHeld + read);
}

// feof turns true only once a read has run into the end: after reading exactly the last byte this
// is still false.
bool FileReadStream::isAtEnd() const { return heldBackCount_ == 0 && std::feof(file_) != 0; }

// Held-back bytes have already left the file but not reached the caller, so they are subtracted: a
// file offset of 8 with 4 bytes held is position 4. Returns -1 where the file has no offset, as on
// a pipe.
std::int64_t FileReadStream::position() const {
  const off_t offset = ::ftello(file_);
  if (offset < 0) return -1;
  return static_cast<std::int64_t>(offset) - static_cast<std::int64_t>(heldBackCount_);
}

bool FileReadStream::seekTo(std::int64_t offset) {
  // Moving the file while bytes are held would serve those old bytes at the new position.
  if (heldBackCount_ > 0 || offset < 0) return false;
  return ::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// Seeks relative to the file's own offset, which equals the caller's position only while nothing
// is held back; hence the refusal otherwise.
bool FileReadStream::skipBytes(std::int64_t delta) {
  if (heldBackCount_ > 0) return false;
  return ::fseeko(file_, static_cast<off_t>(delta), SEEK_CUR) == 0;
}

std::uint32_t FileReadStream::peekUint32() {
  const std::int64_t at = position();
  const auto peekError = [&] {
    return std::runtime_error("Failed to peek 4 bytes from file \"" + path_ + "\" at index " +
                              std::to_string(at) + ".");
  };
  // Bytes are already held, from an earlier peek. If that one fell short, this tops them up to
  // four; if all four are there, fread is asked for zero bytes and the same value is returned
  // again.
  if (heldBackCount_ > 0) {
    heldBackCount_ +=
        std::fread(heldBack_.data() + heldBackCount_, 1, heldBack_.size() - heldBackCount_, file_);
    if (heldBackCount_ < heldBack_.size()) throw peekError();
    return littleEndianUint32(heldBack_.data());
  }
  std::array<unsigned char, 4> bytes{};
  // Nothing is held at this point, so this reads straight from the file and moves its offset,
  // which the seek below undoes.
  const std::int64_t got = readBytes(bytes.data(), bytes.size());
  if (got < static_cast<std::int64_t>(bytes.size())) {
    // A seekable file consumes what arrived; a pipe must not lose it.
    if (at < 0) {
      std::memcpy(heldBack_.data(), bytes.data(), static_cast<std::size_t>(got));
      heldBackCount_ = static_cast<std::size_t>(got);
    }
    throw peekError();
  }
  // On a pipe, at is -1 and seekTo refuses it, so the four bytes are kept for the next read
  // instead of being lost.
  if (!seekTo(at)) {
    heldBack_ = bytes;
    heldBackCount_ = bytes.size();
  }
  return littleEndianUint32(bytes.data());
}

// ---- BufferReadStream

BufferReadStream::BufferReadStream(const void* data, std::size_t size)
    : bytes_(size > 0 ? std::string(static_cast<const char*>(data), size) : std::string()) {}

BufferReadStream::BufferReadStream(std::string bytes) : bytes_(std::move(bytes)) {}

bool BufferReadStream::isSizeKnown() const { return true; }

std::int64_t BufferReadStream::totalSize() const {
  return static_cast<std::int64_t>(bytes_.size());
}

std::int64_t BufferReadStream::readBytes(void* buffer, std::size_t count) {
  // position_ never exceeds the size, so the difference is not negative and the cast is harmless.
  const auto remaining = static_cast<std::uint64_t>(totalSize() - position_);
  const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining));
  if (k > 0) {
    std::memcpy(buffer, bytes_.data() + position_, k);
    position_ += static_cast<std::int64_t>(k);
  }
  return static_cast<std::int64_t>(k);
}

// Unlike FileReadStream, true right after the last byte is read, without a further read.
bool BufferReadStream::isAtEnd() const { return position_ >= totalSize(); }

std::int64_t BufferReadStream::position() const { return position_; }

bool BufferReadStream::seekTo(std::int64_t offset) {
  // The size itself is accepted as an offset and means the end.
  if (offset < 0 || offset > totalSize()) return false;
  position_ = offset;
  return true;
}

std::uint32_t BufferReadStream::peekUint32() {
  if (totalSize() < position_ + 4) {
    throw std::runtime_error("Failed to peek 4 bytes from memory stream at index " +
                             std::to_string(position_) + ".");
  }
  return littleEndianUint32(reinterpret_cast<const unsigned char*>(bytes_.data()) + position_);
}

// ---- FileWriteStream

FileWriteStream::FileWriteStream(const std::string& path) {
  // Cleared so that the message cannot show a stale error if fopen fails without setting errno.
  errno = 0;
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) throw openForWritingError(errno, path);
}

// fclose writes out what is still buffered, but a destructor cannot report its failure: call
// flush() first to learn of one.
FileWriteStream::~FileWriteStream() { std::fclose(file_); }

void FileWriteStream::flush() {
  // The count covers everything accepted since the last successful flush, not just the part
  // refused, and is kept when the flush fails.
  if (std::fflush(file_) != 0) throw writeFailure(unflushedBytes_);
  unflushedBytes_ = 0;
}

bool FileWriteStream::writeBytes(const void* buffer, std::size_t count) {
  // Success means that stdio took the bytes, perhaps only into its buffer; an error from the
  // device may surface later, in flush(). A partial write still adds its bytes to the count.
  const std::size_t written = count > 0 ? std::fwrite(buffer, 1, count, file_) : 0;
  unflushedBytes_ += written;
  return written == count;
}

// ---- BufferWriteStream

void BufferWriteStream::flush() {}

bool BufferWriteStream::writeBytes(const void* buffer, std::size_t count) {
  if (count == 0) return true;
  // A failed allocation is reported as false, like a refused write on a file, and append then
  // leaves the earlier bytes as they were.
  try {
    bytes_.append(static_cast<const char*>(buffer), count);
  } catch (...) {
    return false;
  }
  return true;
}

// Returns a copy, so the stream can go on being written to.
std::string BufferWriteStream::bytes() const { return bytes_; }

}  // namespace quiver
