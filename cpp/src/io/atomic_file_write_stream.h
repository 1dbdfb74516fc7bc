// AtomicFileWriteStream: the save to a path that never destroys a good file there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "io/file_kinds.h"
#include "io/streams.h"

namespace quiver {

// Saves to a path without ever destroying a good file there. When the path names a regular
// file (through symbolic links too) or nothing, the bytes go to a new temporary file in the
// target's directory, and only commit() puts it in the target's place, by a rename; a stream
// destroyed without a successful commit (a failed save, an exception) removes the temporary
// file and leaves the target as it was. On Linux the temporary file has no name until
// commit() links it as "{target}.tmp??????" just before the rename, so a process killed
// while saving leaves nothing behind but in the moment between those two calls; where the
// file system cannot make unnamed files, and elsewhere, it is created under that name from the
// start. The writer holds an exclusive lock (flock) on its temporary file for as long as the
// file has a name, and a new stream removes every file named like a temporary file of its
// target that it can lock: the leftovers of saves that were killed, never a live save's. The
// saves of one process name and rename their files one at a time. A replaced file keeps its
// permission bits. When the path names something else (a device such as /dev/null, a pipe)
// the bytes are written to it directly and commit() just flushes and closes.
class AtomicFileWriteStream : public WriteStream {
 public:
  enum class Temporary {
    Unnamed,  // unnamed until commit where the system supports it, else Named
    Named,    // named from its creation
  };

  // Throws std::runtime_error "Failed to open file for writing (errno {errno}): {path}"
  // when the temporary file (or, in place, the path) cannot be opened; path is the caller's.
  // When the directory refuses a new file, the message goes on to say that the directory
  // must be writable and names it (unwritableDirectoryMessage). With FileKinds::RegularOnly a
  // path that names neither a regular file nor nothing throws notRegularFileError instead of
  // being written in place.
  explicit AtomicFileWriteStream(const std::string& path, Temporary temporary = Temporary::Unnamed,
                                 FileKinds kinds = FileKinds::Any);
  // Without a successful commit: closes and removes the temporary file.
  ~AtomicFileWriteStream() override;
  AtomicFileWriteStream(const AtomicFileWriteStream&) = delete;
  AtomicFileWriteStream& operator=(const AtomicFileWriteStream&) = delete;

  void flush() override;
  // False after commit() has run, whatever its outcome.
  bool writeBytes(const void* buffer, std::size_t count) override;

  // Finishes the save: flushes, syncs the file to the device, closes it and renames it over
  // the target, checking each step. Throws std::runtime_error on any failure (a refused
  // flush is writeFailure(n)); the temporary file is then already removed and the target
  // untouched. May be called once.
  void commit();

  // Whether the temporary file is still without a name (false once committed, and for
  // streams that write in place).
  bool temporaryIsUnnamed() const { return unnamed_; }

 private:
  void openNamedTemporary(bool keepMode, mode_t mode);
  void giveTemporaryAName(int fd);
  void discardTemporary() noexcept;

  std::string path_;        // as the caller gave it, for messages
  std::string targetPath_;  // the file the rename replaces
  std::string tempPath_;    // the temporary file's name once it has one
  std::FILE* file_ = nullptr;
  std::uint64_t unflushedBytes_ = 0;
  bool unnamed_ = false;
  bool finished_ = false;
};

// The text of the error raised when the directory of a save refuses the temporary file:
// "Failed to open file for writing (errno {errno}): {path}; the directory \"{directory}\"
// must be writable for a safe save, which writes the new file beside the old one before
// replacing it."
std::string unwritableDirectoryMessage(int errorNumber, const std::string& path,
                                       const std::string& directory);

}  // namespace quiver
