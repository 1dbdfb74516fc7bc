// MappedFile: a whole regular file mapped read-only and shared, for read-only views of index
// files. The pages come from the system's page cache: every process that maps one file holds
// one copy of it, and a page is read from the disk only when first touched.
//
// What a mapping cannot guard against: a file truncated by another program while it is mapped
// makes every read of a page past its new end raise SIGBUS, and bytes rewritten in place are
// read as they are now. Saves of this library never do either: they write a new file and
// rename it over the old one (AtomicFileWriteStream), so a mapping of the old file keeps
// reading the old bytes until it is released.
//
// MappedFileReadStream reads a MappedFile through the ReadStream interface, without copying,
// with the messages of a FileReadStream, so that a view's header and parameters are read and
// refused exactly as a load reads and refuses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "io/streams.h"

namespace quiver {

class MappedFile {
 public:
  // Maps the regular file at `path`. Throws std::runtime_error "Failed to open file for
  // reading: {path}" when it cannot be opened or is a directory, notRegularFileError (a pipe,
  // a socket or a device cannot be mapped; looked at before it is opened, so that nothing
  // waits), and "Failed to map file for reading (errno {errno}): {path}" when the system
  // refuses the mapping. An empty file maps to no bytes. Thread-safe once made.
  static std::shared_ptr<const MappedFile> open(const std::string& path);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The file's bytes as they were when it was mapped (see above for files changed since); null
  // for an empty file.
  const unsigned char* data() const { return data_; }
  std::uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

  // Maps bytes [offset, offset + length) in now, in one step, rather than a page at a time as
  // they are first read: for a region about to be read through. Only a hint: the bytes read
  // the same either way, and where the system cannot it does nothing.
  void mapInNow(std::uint64_t offset, std::uint64_t length) const;

 private:
  MappedFile(std::string path, const unsigned char* data, std::uint64_t size);

  std::string path_;
  const unsigned char* data_ = nullptr;
  std::uint64_t size_ = 0;
};

class MappedFileReadStream : public ReadStream {
 public:
  explicit MappedFileReadStream(std::shared_ptr<const MappedFile> file);

  bool isSizeKnown() const override;  // always true
  std::int64_t totalSize() const override;
  std::int64_t readBytes(void* buffer, std::size_t count) override;
  bool isAtEnd() const override;
  std::int64_t position() const override;
  // False for an offset below 0 or beyond the size.
  bool seekTo(std::int64_t offset) override;

  // Throws std::runtime_error "Failed to peek 4 bytes from file \"{path}\" at index {p}." (p:
  // the position) when fewer than four bytes remain.
  std::uint32_t peekUint32() override;

  const std::shared_ptr<const MappedFile>& file() const { return file_; }

 private:
  std::shared_ptr<const MappedFile> file_;
  std::int64_t position_ = 0;
};

}  // namespace quiver
