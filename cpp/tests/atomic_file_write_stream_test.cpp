/*
 * Exercises AtomicFileWriteStream on a real file system: bytes go to a temporary file, and the
 * target changes only when commit() succeeds. The tests compare the target's contents and the
 * directory listing before, during and after a save, so that both a damaged target and a leftover
 * temporary file are noticed. Interrupted saves are produced with forked children that kill
 * themselves, refused writes with a process-wide file size limit, and refused temporary files with
 * a locked directory. Since limits and permissions outlive a scope, small guard classes restore
 * them.
 */
#include "io/atomic_file_write_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "temporary_directory.h"
#include "test_support.h"

namespace quiver {
namespace {

namespace fs = std::filesystem;

using test::expectThrowWithMessage;
using testing_support::entriesOf;
using testing_support::readFile;
using testing_support::writeFile;

class AtomicFileWriteStreamTest : public testing_support::TemporaryDirectoryTest {};

TEST_F(AtomicFileWriteStreamTest, CommitReplacesTheTarget) {
  using Temporary = AtomicFileWriteStream::Temporary;
  // Each round rewrites the target first, so the second does not start from the "new" of the
  // first.
  for (const Temporary temporary : {Temporary::Unnamed, Temporary::Named}) {
    const std::string path = pathOf("index.bin");
    writeFile(path, "old contents");
    AtomicFileWriteStream stream(path, temporary);
    ASSERT_TRUE(stream.writeBytes("new", 3));
    stream.flush();
    // The flush has pushed the bytes out, but to the temporary file: readers of the path still see
    // the old contents until commit.
    EXPECT_EQ(readFile(path), "old contents");
    const auto during = entriesOf(dir_);
#ifdef __linux__
    const bool unnamed = temporary == Temporary::Unnamed;
#else
    // Elsewhere a request for an unnamed temporary file is expected to end in a named one.
    const bool unnamed = false;
#endif
    EXPECT_EQ(stream.temporaryIsUnnamed(), unnamed);
    if (unnamed) {
      EXPECT_EQ(during, std::vector<std::string>{"index.bin"});
    } else {
      ASSERT_EQ(during.size(), 2u);
      // Relies on entriesOf listing "index.bin" before the longer name that starts with it.
      EXPECT_EQ(during[1].rfind("index.bin.tmp", 0), 0u) << during[1];
      // 13 characters of prefix and a 6-character suffix make 19.
      EXPECT_EQ(during[1].size(), std::string("index.bin.tmp").size() + 6);
    }

    stream.commit();
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"index.bin"});
    // A committed stream is finished: a write returns false, a second commit throws, and neither
    // may disturb the file now in place.
    EXPECT_FALSE(stream.writeBytes("x", 1));
    EXPECT_THROW(stream.commit(), std::runtime_error);
    EXPECT_EQ(readFile(path), "new");
  }
}

#ifdef __linux__
TEST_F(AtomicFileWriteStreamTest, AProcessKilledWhileSavingLeavesOnlyTheOldFile) {
  const std::string path = pathOf("index.bin");
  writeFile(path, "old contents");
  const std::string big(1 << 20, 'n');
  // Killed with everything written, and with only part of it.
  for (const std::size_t chunks : {1, 8}) {
    // The child dies by SIGKILL, which runs no destructors, so nothing in the stream's own code
    // can clean up after it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      AtomicFileWriteStream stream(path);
      for (std::size_t i = 0; i < chunks; ++i) stream.writeBytes(big.data(), big.size());
      stream.flush();
      ::raise(SIGKILL);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Insists on death by SIGKILL: a child that ended in any other way would not have tested an
    // interrupted save.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // An unnamed temporary file has no directory entry, so the kernel frees it along with the dead
    // process.
    EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"index.bin"});
    EXPECT_EQ(readFile(path), "old contents");
  }
}
#endif

// A save removes the temporary files of earlier saves to the same target that no running save
// holds, and nothing else: not other names, not what is no regular file, not a file another
// save of this or another process still writes.
TEST_F(AtomicFileWriteStreamTest, ASaveRemovesOnlyTheUnlockedTemporaryFilesOfItsTarget) {
  using Temporary = AtomicFileWriteStream::Temporary;
  for (const Temporary temporary : {Temporary::Unnamed, Temporary::Named}) {
    const std::string path = pathOf("index.bin");
    writeFile(path, "old contents");
    // Both names are the target's name, ".tmp" and six letters or digits, and no process holds a
    // lock on them.
    const std::vector<std::string> stale = {"index.bin.tmpAbC123", "index.bin.tmp000000"};
    for (const std::string& name : stale) writeFile(pathOf(name), "left by a killed save");
    // Near misses of that pattern: a suffix of five or of seven characters, one with an
    // underscore, another target's name, no suffix at all, and an extra leading character.
    const std::vector<std::string> kept = {"index.bin.tmpAbC12",  "index.bin.tmpAbC1234",
                                           "index.bin.tmpAb_123", "other.bin.tmpAbC123",
                                           "index.bin.tmp",       "xindex.bin.tmpAbC123"};
    for (const std::string& name : kept) writeFile(pathOf(name), "someone else's");
    writeFile(pathOf("elsewhere"), "linked to");
    // "Linked" and "Folder" have six letters like a real suffix, so the name alone does not spare
    // these two; their file type must.
    ASSERT_EQ(::symlink(pathOf("elsewhere").c_str(), pathOf("index.bin.tmpLinked").c_str()), 0);
    ASSERT_EQ(::mkdir(pathOf("index.bin.tmpFolder").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(pathOf("index.bin.tmpPiped").c_str(), 0600), 0);

    // A save still writing, in this process, and a file locked by another process.
    AtomicFileWriteStream live(path, Temporary::Named);
    // This stream stays open across the whole save below, so its temporary file is one that a
    // running save of this same process holds.
    ASSERT_TRUE(live.writeBytes("live", 4));
    const std::string held = pathOf("index.bin.tmpHeldX1");
    writeFile(held, "held by another process");
    // The pipe orders the two processes: the read in the parent blocks until the child has
    // reported, so the save below cannot start before the lock is taken.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      // The child opens the file itself, because an flock lock belongs to the open file
      // description. It then sleeps in pause() and keeps the lock until it is killed.
      const int fd = ::open(held.c_str(), O_RDONLY);
      char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // 'n' means that the child could not open or lock the file, and the rest of the test would
    // prove nothing.
    ASSERT_EQ(byte, 'y');

    {
      // The scope ends this save before the directory is examined.
      AtomicFileWriteStream stream(path, temporary);
      ASSERT_TRUE(stream.writeBytes("new", 3));
      stream.commit();
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // Listed after the holder's death, but the save had already finished while the lock was held,
    // so the held file must still be there.
    const auto entries = entriesOf(dir_);
    for (const std::string& name : stale) {
      EXPECT_EQ(std::count(entries.begin(), entries.end(), name), 0) << name;
    }
    for (const std::string name : {"index.bin.tmpLinked", "index.bin.tmpFolder",
                                   "index.bin.tmpPiped", "index.bin.tmpHeldX1", "elsewhere"}) {
      EXPECT_EQ(std::count(entries.begin(), entries.end(), name), 1) << name;
    }
    for (const std::string& name : kept) {
      EXPECT_EQ(readFile(pathOf(name)), "someone else's") << name;
    }
    // Removing or rewriting through the symbolic link would have shown up here.
    EXPECT_EQ(readFile(pathOf("elsewhere")), "linked to");
    EXPECT_EQ(readFile(path), "new");
    // The live save was left alone and still finishes.
    live.commit();
    // Of two saves to one target the later commit wins: "live" replaces the "new" read just above.
    EXPECT_EQ(readFile(path), "live");
    // The next round needs an empty directory, as symlink, mkdir and mkfifo fail on names that
    // already exist.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }
}

#ifdef __linux__
// What a killed save can leave (a complete temporary file with a name) is gone after the next
// save to the target, and only then.
TEST_F(AtomicFileWriteStreamTest, TheNextSaveRemovesWhatAKilledSaveLeft) {
  const std::string path = pathOf("index.bin");
  writeFile(path, "old contents");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Asks for a named file, since an unnamed one would vanish with the child and leave nothing to
    // remove.
    AtomicFileWriteStream stream(path, AtomicFileWriteStream::Temporary::Named);
    stream.writeBytes("complete", 8);
    stream.flush();
    ::raise(SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  // The target and one leftover. Without this check the test could pass although the child had
  // left nothing behind.
  ASSERT_EQ(entriesOf(dir_).size(), 2u);
  {
    AtomicFileWriteStream stream(path);
    ASSERT_TRUE(stream.writeBytes("new", 3));
    stream.commit();
  }
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"index.bin"});
  EXPECT_EQ(readFile(path), "new");
}
#endif

TEST_F(AtomicFileWriteStreamTest, CommitCreatesANewFileWithTheUsualMode) {
  // The mask can only be read by setting it, so it is set to an arbitrary value and put back at
  // once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const std::string path = pathOf("fresh.bin");
  {
    AtomicFileWriteStream stream(path);
    ASSERT_TRUE(stream.writeBytes("fresh", 5));
    stream.commit();
  }
  EXPECT_EQ(readFile(path), "fresh");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mode an ordinary newly created file would get: with a mask of 022 it is 0644. The 07777
  // strips the file type bits from st_mode.
  EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);
}

TEST_F(AtomicFileWriteStreamTest, CommitKeepsThePermissionsOfTheReplacedFile) {
  const std::string path = pathOf("private.bin");
  writeFile(path, "secret");
  // 0600 differs from what a new file gets under a common mask such as 022, so a save that ignored
  // the old mode would be noticed.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  {
    AtomicFileWriteStream stream(path);
    ASSERT_TRUE(stream.writeBytes("new secret", 10));
    stream.commit();
  }
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(path), "new secret");
}

TEST_F(AtomicFileWriteStreamTest, CommitThroughASymbolicLinkReplacesTheLinkedFile) {
  ASSERT_EQ(::mkdir(pathOf("real").c_str(), 0755), 0);
  const std::string real = pathOf("real/index.bin");
  const std::string link = pathOf("link.bin");
  writeFile(real, "old");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  {
    AtomicFileWriteStream stream(link);
    ASSERT_TRUE(stream.writeBytes("new", 3));
    stream.commit();
  }
  // Renaming onto the link's own path would have turned it into a regular file and left the real
  // file old.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readFile(real), "new");
  // Neither the directory of the real file nor that of the link may keep a temporary file.
  EXPECT_EQ(entriesOf(pathOf("real")), std::vector<std::string>{"index.bin"});
  EXPECT_EQ(entriesOf(dir_), (std::vector<std::string>{"link.bin", "real"}));
}

TEST_F(AtomicFileWriteStreamTest, SaveWithoutCommitLeavesTheTargetAlone) {
  for (const bool targetExists : {true, false}) {
    const std::string path = pathOf("index.bin");
    if (targetExists) writeFile(path, "good index");
    const auto before = entriesOf(dir_);
    // The exception destroys the only shared_ptr to the stream, so its destructor runs without a
    // commit, as when a real save fails half-way.
    try {
      const std::shared_ptr<WriteStream> stream = std::make_shared<AtomicFileWriteStream>(path);
      writeScalar(stream, std::uint64_t{42});
      ASSERT_TRUE(stream->writeBytes(std::string(100000, 'z').data(), 100000));
      throw std::runtime_error("save interrupted");
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "save interrupted");
    }
    // In the second round the listing before was empty, so this also shows that an abandoned save
    // does not create the target.
    EXPECT_EQ(entriesOf(dir_), before) << targetExists;
    if (targetExists) {
      EXPECT_EQ(readFile(path), "good index");
    }
    // Clears the target so that the second round really starts without one.
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

// Makes every file write beyond a small size fail with EFBIG, as a full device would refuse
// it, for as long as it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The default action of SIGXFSZ ends the process; with the signal ignored the write fails with
    // EFBIG instead.
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // one again without privileges.
    limit.rlim_cur = bytes;
    active_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  // The limit covers the whole process, so it must be lifted before later code writes files.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previousHandler_);
  }
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  void (*previousHandler_)(int) = nullptr;
  bool active_ = false;
};

TEST_F(AtomicFileWriteStreamTest, RefusedWritesNeverReplaceTheTarget) {
  const std::string path = pathOf("index.bin");
  // Written before any limit is set, as its 5000 bytes would exceed both.
  const std::string good(5000, 'g');
  writeFile(path, good);
  {
    // Too large to be buffered: the refusal shows in writeBytes.
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.active());
    AtomicFileWriteStream stream(path);
    const std::string big(1 << 16, 'b');
    // 65536 bytes against a limit of 4096. The stream is declared after the limit and so is
    // destroyed first, while the limit still applies.
    EXPECT_FALSE(stream.writeBytes(big.data(), big.size()));
  }
  EXPECT_EQ(readFile(path), good);
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"index.bin"});
  {
    // Small enough to be buffered: the refusal shows only when commit flushes.
    FileSizeLimit limit(100);
    ASSERT_TRUE(limit.active());
    AtomicFileWriteStream stream(path);
    const std::string small(1000, 's');
    ASSERT_TRUE(stream.writeBytes(small.data(), small.size()));
    // The message counts all 1000 bytes accepted since the last successful flush, even though up
    // to 100 of them fit under the limit.
    expectThrowWithMessage<std::runtime_error>([&] { stream.commit(); },
                                               "Failed to write 1000 bytes to stream!");
    // Looked at while the stream still exists, so the clean directory is not owed to its
    // destructor.
    EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"index.bin"});
  }
  EXPECT_EQ(readFile(path), good);
}

TEST_F(AtomicFileWriteStreamTest, FailedRenameRemovesTheTemporaryFile) {
  const std::string path = pathOf("index.bin");
  // The path is still free at this point, so opening succeeds and the obstacle appears only at
  // commit.
  AtomicFileWriteStream stream(path);
  ASSERT_TRUE(stream.writeBytes("data", 4));
  // Something else takes the name before the save finishes.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  // A file inside the directory shows afterwards that the failed commit left its contents alone.
  writeFile(path + "/occupant", "x");
  try {
    stream.commit();
    ADD_FAILURE() << "commit over a directory succeeded";
  } catch (const std::runtime_error& error) {
    // Only the start of the message and the path are compared, which leaves the error number open.
    EXPECT_EQ(std::string(error.what()).rfind("Failed to replace file (errno ", 0), 0u)
        << error.what();
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
  }
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"index.bin"});
  EXPECT_EQ(entriesOf(path), std::vector<std::string>{"occupant"});
}

TEST(AtomicFileWriteStreamDeviceTest, DevicesAreWrittenInPlace) {
  {
    // Renaming a temporary file over a device would replace the device node with a regular file;
    // the S_ISCHR check below would then fail.
    AtomicFileWriteStream stream("/dev/null");
    ASSERT_TRUE(stream.writeBytes("discarded", 9));
    stream.commit();
  }
  struct stat status {};
  ASSERT_EQ(::stat("/dev/null", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));

  // /dev/full can be opened, but writes to it fail with ENOSPC. The 7 bytes are first accepted
  // into the buffer, so the refusal comes from commit.
  AtomicFileWriteStream full("/dev/full");
  ASSERT_TRUE(full.writeBytes("refused", 7));
  expectThrowWithMessage<std::runtime_error>([&] { full.commit(); },
                                             "Failed to write 7 bytes to stream!");
}

TEST_F(AtomicFileWriteStreamTest, AtomicOpenFailuresNameTheCallersPath) {
  // A missing parent directory and a target that is itself a directory. The expected message holds
  // the path as the caller gave it, not the name of a temporary file.
  const struct {
    std::string path;
    int errorNumber;
  } cases[] = {{pathOf("no/such/dir/index.bin"), ENOENT}, {dir_, EISDIR}};
  for (const auto& c : cases) {
    expectThrowWithMessage<std::runtime_error>(
        [&] { AtomicFileWriteStream stream(c.path); },
        "Failed to open file for writing (errno " + std::to_string(c.errorNumber) + "): " + c.path);
  }
  // A failed open must not leave a temporary file either.
  EXPECT_TRUE(entriesOf(dir_).empty());
}

// A directory in which no new file can be made, while the files already in it stay
// writable: read-only permissions for an ordinary user; for root, whom permissions do not
// stop, the immutable attribute of the file system. Without either, active() is false.
class LockedDirectory {
 public:
  explicit LockedDirectory(const std::string& path) : path_(path) {
    if (::geteuid() != 0) {
      changedMode_ = ::chmod(path.c_str(), 0555) == 0;
    } else {
#ifdef __linux__
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags_) == 0) {
        // Adds the one flag to those already set; flags_ keeps the original set for the destructor
        // to write back.
        int locked = flags_ | FS_IMMUTABLE_FL;
        immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &locked) == 0;
      }
      if (fd >= 0) ::close(fd);
#endif
    }
  }
  // Has to run before the fixture clears its directory, since nothing inside a locked directory
  // can be deleted. As a local of the test body the object is gone by then.
  ~LockedDirectory() {
    if (changedMode_) ::chmod(path_.c_str(), 0755);
#ifdef __linux__
    if (immutable_) {
      const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags_);
      ::close(fd);
    }
#endif
  }
  // Tries to create a file instead of trusting the calls that locked the directory. If the probe
  // succeeds the lock has no effect; if it fails, that counts only when this object changed the
  // directory.
  bool active() const {
    const std::string probe = path_ + "/probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return changedMode_ || immutable_;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }

 private:
  std::string path_;
  int flags_ = 0;
  bool changedMode_ = false;
  bool immutable_ = false;
};

TEST_F(AtomicFileWriteStreamTest, ASaveIntoALockedDirectorySaysTheDirectoryMustBeWritable) {
  const std::string directory = pathOf("locked");
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  const std::string path = directory + "/index.bin";
  writeFile(path, "old contents");
  // Taken after the target exists, because no file could be created in the directory from here on.
  LockedDirectory lock(directory);
  if (!lock.active()) GTEST_SKIP() << "cannot make a directory refuse new files here";
  using Temporary = AtomicFileWriteStream::Temporary;
  for (const Temporary temporary : {Temporary::Unnamed, Temporary::Named}) {
    try {
      AtomicFileWriteStream stream(path, temporary);
      ADD_FAILURE() << "a save into a locked directory began";
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      // The error number is left open because it depends on how the directory was locked: missing
      // permission gives EACCES, the immutable attribute EPERM.
      EXPECT_EQ(message.rfind("Failed to open file for writing (errno ", 0), 0u) << message;
      EXPECT_NE(message.find(": " + path + "; the directory \"" + directory +
                             "\" must be writable for a safe save"),
                std::string::npos)
          << message;
    }
    // The file itself could be written in place, yet it is left alone.
    EXPECT_EQ(readFile(path), "old contents");
  }
  EXPECT_EQ(entriesOf(directory), std::vector<std::string>{"index.bin"});
}

}  // namespace
}  // namespace quiver
