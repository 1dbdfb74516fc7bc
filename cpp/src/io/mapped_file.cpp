/*
 * Maps a regular file into memory and serves its bytes through the ReadStream interface.
 * MappedFile::open does the checks and the mapping and hands out a shared pointer; the mapping is
 * released when its last owner goes. Each MappedFileReadStream is such an owner with a position of
 * its own, so several streams can read one mapping independently. That position stays between 0
 * and the file size, which the unsigned subtractions in readBytes and peekUint32 rely on.
 */
#include "io/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace quiver {

MappedFile::MappedFile(std::string path, const unsigned char* data, std::uint64_t size)
    : path_(std::move(path)), data_(data), size_(size) {}

MappedFile::~MappedFile() {
  // An empty file has no mapping to release.
  if (data_ != nullptr)
    ::munmap(const_cast<unsigned char*>(data_), static_cast<std::size_t>(size_));
}

std::shared_ptr<const MappedFile> MappedFile::open(const std::string& path) {
  const auto openFailure = [&] {
    return std::runtime_error("Failed to open file for reading: " + path);
  };
  // Directories are let through here so that they end in the plain open failure below, not in
  // notRegularFileError.
  const auto refused = [](mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode); };
  // Looked at first, so that no device is even opened; what was opened is looked at again, as
  // the path may have changed in between.
  struct stat status {};
  // A failing stat is not reported here: the open below then decides and supplies the error.
  if (::stat(path.c_str(), &status) == 0 && refused(status.st_mode)) {
    throw notRegularFileError(path, status.st_mode, false);
  }
  // O_NONBLOCK keeps the open from waiting for a writer should the path have become a FIFO since
  // the stat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw openFailure();
  if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
    ::close(fd);
    throw openFailure();
  }
  if (refused(status.st_mode)) {
    ::close(fd);
    throw notRegularFileError(path, status.st_mode, false);
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // mmap rejects a length of zero, so an empty file is represented by a null pointer and size 0.
  if (size == 0) {
    ::close(fd);
    return std::shared_ptr<const MappedFile>(new MappedFile(path, nullptr, 0));
  }
  void* mapped =
      size > std::numeric_limits<std::size_t>::max()
          ? MAP_FAILED
          : ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  // Saved now because the close below may overwrite errno.
  const int mapError = mapped == MAP_FAILED ? errno : 0;
  // The mapping keeps the file; the descriptor is no longer needed.
  ::close(fd);
  if (mapped == MAP_FAILED) {
    throw std::runtime_error("Failed to map file for reading (errno " + std::to_string(mapError) +
                             "): " + path);
  }
  try {
    return std::shared_ptr<const MappedFile>(
        new MappedFile(path, static_cast<const unsigned char*>(mapped), size));
  } catch (...) {
    ::munmap(mapped, static_cast<std::size_t>(size));
    throw;
  }
}

void MappedFile::mapInNow(std::uint64_t offset, std::uint64_t length) const {
#ifdef MADV_POPULATE_READ
  if (data_ == nullptr || offset >= size_) return;
  // Clamped by subtraction, as offset + length could overflow; the check above keeps size_ -
  // offset positive.
  length = std::min(length, size_ - offset);
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start, so the range grows downwards. With 4096-byte pages, offset
  // 10000 and length 5000, first is 8192 and 6808 bytes are advised, still ending at 15000.
  const std::uint64_t first = offset / page * page;
  ::madvise(const_cast<unsigned char*>(data_) + first,
            static_cast<std::size_t>(offset + length - first), MADV_POPULATE_READ);
#else
  static_cast<void>(offset);
  static_cast<void>(length);
#endif
}

MappedFileReadStream::MappedFileReadStream(std::shared_ptr<const MappedFile> file)
    : file_(std::move(file)) {}

bool MappedFileReadStream::isSizeKnown() const { return true; }

std::int64_t MappedFileReadStream::totalSize() const {
  return static_cast<std::int64_t>(file_->size());
}

std::int64_t MappedFileReadStream::readBytes(void* buffer, std::size_t count) {
  const std::uint64_t left = file_->size() - static_cast<std::uint64_t>(position_);
  const std::uint64_t copied = std::min<std::uint64_t>(count, left);
  if (copied > 0) {
    std::memcpy(buffer, file_->data() + position_, static_cast<std::size_t>(copied));
    position_ += static_cast<std::int64_t>(copied);
  }
  return static_cast<std::int64_t>(copied);
}

// True as soon as the last byte has been read, and from the start for an empty file.
bool MappedFileReadStream::isAtEnd() const {
  return static_cast<std::uint64_t>(position_) >= file_->size();
}

std::int64_t MappedFileReadStream::position() const { return position_; }

bool MappedFileReadStream::seekTo(std::int64_t offset) {
  // An offset equal to the size is valid: the stream then stands at its end and reads return 0.
  if (offset < 0 || static_cast<std::uint64_t>(offset) > file_->size()) return false;
  position_ = offset;
  return true;
}

std::uint32_t MappedFileReadStream::peekUint32() {
  if (file_->size() - static_cast<std::uint64_t>(position_) < 4) {
    throw std::runtime_error("Failed to peek 4 bytes from file \"" + file_->path() +
                             "\" at index " + std::to_string(position_) + ".");
  }
  std::uint32_t value;
  // Copied rather than dereferenced because position_ need not be aligned for a 32-bit read;
  // position_ itself does not move.
  std::memcpy(&value, file_->data() + position_, sizeof value);
  return value;
}

}  // namespace quiver
