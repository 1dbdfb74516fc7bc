#include "io/atomic_file_write_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace quiver {

namespace {

// A temporary file of a save to {target} is named "{target}.tmp" and six characters of
// [A-Za-z0-9].
constexpr std::size_t kSuffixLength = 6;
constexpr const char* kTemporaryInfix = ".tmp";

// Six characters for a temporary file name. Exclusive creation, not this value, is what
// guarantees the file is ours; the value only makes collisions rare.
std::string temporarySuffix() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 32) ^
      (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix(kSuffixLength, 'A');
  for (char& c : suffix) {
    c = alphabet[x % 62];
    x /= 62;
  }
  return suffix;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// The errors of an open that mean the directory exists but will not take a new file.
bool directoryRefusesFiles(int errorNumber) {
  return errorNumber == EACCES || errorNumber == EPERM || errorNumber == EROFS;
}

// The errors of an open with O_TMPFILE that mean only that the kernel or the file system
// cannot make unnamed files (an old kernel sees a directory opened for writing).
bool unnamedFilesUnsupported(int errorNumber) {
  return errorNumber == EOPNOTSUPP || errorNumber == EISDIR || errorNumber == EINVAL;
}

// The directory as the message of a refused save names it: absolute where it can be.
std::string directoryForMessage(const std::string& directory) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(directory.c_str(), nullptr),
                                                       &std::free);
  return resolved != nullptr ? std::string(resolved.get()) : directory;
}

// The failure to create the temporary file of a save to `path` (the caller's) in
// `directory`.
std::runtime_error temporaryFileError(int errorNumber, const std::string& path,
                                      const std::string& directory) {
  if (directoryRefusesFiles(errorNumber)) {
    return std::runtime_error(
        unwritableDirectoryMessage(errorNumber, path, directoryForMessage(directory)));
  }
  return openForWritingError(errorNumber, path);
}

// The directory entry of a rename is durable only once the directory itself is synced.
// Best effort: the data is already safe in the file.
void syncDirectoryOf(const std::string& path) {
  const int fd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A file descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string baseNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isSuffixCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Whether `name` is that of a temporary file of a save to a file named `target`.
bool isTemporaryName(const std::string& name, const std::string& target) {
  const std::string prefix = target + kTemporaryInfix;
  return name.size() == prefix.size() + kSuffixLength &&
         name.compare(0, prefix.size(), prefix) == 0 &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     isSuffixCharacter);
}

// Whether the file open at `fd` is the one `name` in the directory `directoryFd` names.
bool nameStillRefersTo(int directoryFd, const char* name, int fd) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 &&
         ::fstatat(directoryFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// A save holds an exclusive lock on its temporary file for as long as the file has a name
// (from before it is named, or from just after it is created and before it is known to be its
// own). A file named like the temporary file of a save to `target` whose lock can be taken was
// therefore left by a save that did not finish (its process was killed): it is removed.
// Best effort: what cannot be opened, locked or removed stays.
void removeStaleTemporaries(const std::string& target) {
  struct CloseDirectory {
    void operator()(DIR* directory) const { ::closedir(directory); }
  };
  const std::unique_ptr<DIR, CloseDirectory> directory(::opendir(directoryOf(target).c_str()));
  if (directory == nullptr) return;
  const int directoryFd = ::dirfd(directory.get());
  const std::string targetName = baseNameOf(target);
  while (const dirent* entry = ::readdir(directory.get())) {
    const char* name = entry->d_name;
    if (!isTemporaryName(name, targetName)) continue;
    // Without following links, and without waiting on anything that is not a file.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Descriptor fd(::openat(directoryFd, name, O_RDONLY | kFlags));
    if (!fd) fd.reset(::openat(directoryFd, name, O_WRONLY | kFlags));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a save is writing it
    if (nameStillRefersTo(directoryFd, name, fd.get())) ::unlinkat(directoryFd, name, 0);
  }
}

// Saves of this process name their temporary files and rename them one at a time. Without
// this, a save's naming waits inside the kernel while another save renames in the same
// directory; a process killed then leaves the named file, complete, beside the target.
std::mutex& namingLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::string unwritableDirectoryMessage(int errorNumber, const std::string& path,
                                       const std::string& directory) {
  return openForWritingError(errorNumber, path).what() + std::string("; the directory \"") +
         directory +
         "\" must be writable for a safe save, which writes the new file beside the old one "
         "before replacing it.";
}

AtomicFileWriteStream::AtomicFileWriteStream(const std::string& path, Temporary temporary,
                                             FileKinds kinds)
    : path_(path), targetPath_(path) {
  bool writeInPlace = false;
  bool keepMode = false;
  mode_t mode = 0;
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISREG(status.st_mode)) {
      keepMode = true;
      mode = status.st_mode & 07777;
      struct stat linkStatus {};
      if (::lstat(path.c_str(), &linkStatus) == 0 && S_ISLNK(linkStatus.st_mode)) {
        // Replace the file the link points to, not the link.
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
        if (resolved == nullptr) throw openForWritingError(errno, path);
        targetPath_ = resolved.get();
      }
    } else if (kinds == FileKinds::RegularOnly && !S_ISDIR(status.st_mode)) {
      throw notRegularFileError(path, status.st_mode, true);
    } else {
      writeInPlace = true;
    }
  } else if (errno == ENOENT) {
    // A dangling link is followed, as an ordinary open would.
    struct stat linkStatus {};
    writeInPlace = ::lstat(path.c_str(), &linkStatus) == 0;
  } else {
    throw openForWritingError(errno, path);
  }

  if (writeInPlace) {
    errno = 0;
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) throw openForWritingError(errno, path);
    return;
  }

  removeStaleTemporaries(targetPath_);
  int fd = -1;
#ifdef O_TMPFILE
  if (temporary == Temporary::Unnamed) {
    const std::string directory = directoryOf(targetPath_);
    // Mode 0666 under the umask, as for a file created by an ordinary open.
    fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0 && !unnamedFilesUnsupported(errno)) {
      throw temporaryFileError(errno, path, directory);
    }
    // Locked before it has a name, so that it is never taken for a stale one.
    if (fd >= 0) ::flock(fd, LOCK_EX);
  }
#else
  (void)temporary;
#endif
  if (fd < 0) {
    openNamedTemporary(keepMode, mode);
    return;
  }
  if (keepMode && ::fchmod(fd, mode) != 0) {
    const int error = errno;
    ::close(fd);
    throw openForWritingError(error, path);
  }
  file_ = ::fdopen(fd, "wb");
  if (file_ == nullptr) {
    const int error = errno;
    ::close(fd);
    throw openForWritingError(error, path);
  }
  unnamed_ = true;
}

void AtomicFileWriteStream::openNamedTemporary(bool keepMode, mode_t mode) {
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    const std::string candidate = targetPath_ + kTemporaryInfix + temporarySuffix();
    fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno != EEXIST) throw temporaryFileError(errno, path_, directoryOf(targetPath_));
      continue;
    }
    // Between the creation and the lock, a save cleaning up may have taken the file for a
    // stale one and removed it: then the name is no longer this file's, and another is made.
    // (Where the file system has no locks, none is taken and nothing is ever cleaned up.)
    ::flock(fd, LOCK_EX);
    if (!nameStillRefersTo(AT_FDCWD, candidate.c_str(), fd)) {
      ::close(fd);
      fd = -1;
      continue;
    }
    tempPath_ = candidate;
  }
  if (fd < 0) throw openForWritingError(EEXIST, path_);
  if (keepMode && ::fchmod(fd, mode) != 0) {
    const int error = errno;
    ::close(fd);
    discardTemporary();
    throw openForWritingError(error, path_);
  }
  file_ = ::fdopen(fd, "wb");
  if (file_ == nullptr) {
    const int error = errno;
    ::close(fd);
    discardTemporary();
    throw openForWritingError(error, path_);
  }
}

AtomicFileWriteStream::~AtomicFileWriteStream() { discardTemporary(); }

void AtomicFileWriteStream::discardTemporary() noexcept {
  // The name goes first, while the file is still locked as this save's own; an unnamed file
  // disappears with its last descriptor.
  if (!tempPath_.empty()) {
    ::unlink(tempPath_.c_str());
    tempPath_.clear();
  }
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  unnamed_ = false;
}

void AtomicFileWriteStream::giveTemporaryAName(int fd) {
#ifdef O_TMPFILE
  // Linking through /proc needs no privilege, unlike AT_EMPTY_PATH, which is the fallback.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    const std::string candidate = targetPath_ + kTemporaryInfix + temporarySuffix();
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
        ::linkat(fd, "", AT_FDCWD, candidate.c_str(), AT_EMPTY_PATH) == 0) {
      tempPath_ = candidate;
      unnamed_ = false;
      return;
    }
    error = errno;
  }
  discardTemporary();
  throw std::runtime_error("Failed to name the new file (errno " + std::to_string(error) +
                           "): " + path_);
#else
  (void)fd;
#endif
}

void AtomicFileWriteStream::flush() {
  if (file_ == nullptr) return;
  if (std::fflush(file_) != 0) throw writeFailure(unflushedBytes_);
  unflushedBytes_ = 0;
}

bool AtomicFileWriteStream::writeBytes(const void* buffer, std::size_t count) {
  if (finished_ || file_ == nullptr) return false;
  const std::size_t written = count > 0 ? std::fwrite(buffer, 1, count, file_) : 0;
  unflushedBytes_ += written;
  return written == count;
}

void AtomicFileWriteStream::commit() {
  if (finished_) {
    throw std::runtime_error("Failed to finish writing file, it was already finished: " + path_);
  }
  finished_ = true;
  if (std::fflush(file_) != 0) {
    discardTemporary();
    throw writeFailure(unflushedBytes_);
  }
  unflushedBytes_ = 0;
  const bool inPlace = tempPath_.empty() && !unnamed_;
  // Syncing a device or a pipe means nothing; only a file about to replace another must be
  // on the disk before the rename.
  if (!inPlace && ::fsync(::fileno(file_)) != 0) {
    const int error = errno;
    discardTemporary();
    throw std::runtime_error("Failed to sync file to disk (errno " + std::to_string(error) +
                             "): " + path_);
  }
  if (inPlace) {
    std::FILE* file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) {
      throw std::runtime_error("Failed to close file (errno " + std::to_string(errno) +
                               "): " + path_);
    }
    return;
  }
  // A second descriptor keeps the file, and its lock, across the close: an unnamed file is
  // named only once it is complete, on the disk and closed, and a named one stays locked as
  // this save's own until the rename has taken its name away.
  Descriptor kept(::dup(::fileno(file_)));
  if (!kept) {
    const int error = errno;
    discardTemporary();
    throw std::runtime_error("Failed to name the new file (errno " + std::to_string(error) +
                             "): " + path_);
  }
  std::FILE* file = file_;
  file_ = nullptr;
  if (std::fclose(file) != 0) {
    const int error = errno;
    discardTemporary();
    throw std::runtime_error("Failed to close file (errno " + std::to_string(error) +
                             "): " + path_);
  }
  // The file being replaced is held open across the rename, so that its blocks are freed
  // when it is closed below instead of inside the rename: the rename is then short, and so
  // is the wait of any other save for the directory.
  Descriptor replaced(::open(targetPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  {
    // From the name to the rename only these two calls run: a process killed between them
    // leaves the named file, which the next save to the target removes (it is unlocked then).
    const std::lock_guard<std::mutex> naming(namingLock());
    if (unnamed_) giveTemporaryAName(kept.get());
    if (std::rename(tempPath_.c_str(), targetPath_.c_str()) != 0) {
      const int error = errno;
      discardTemporary();
      throw std::runtime_error("Failed to replace file (errno " + std::to_string(error) +
                               "): " + path_);
    }
    tempPath_.clear();
  }
  kept.reset();
  replaced.reset();
  syncDirectoryOf(targetPath_);
}

}  // namespace quiver
