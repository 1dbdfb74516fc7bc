/*
 * Checks that a mapped file refuses paths that are not regular files, serves peeks, reads and
 * seeks through a stream, copes with an empty file and outlives a replacement of its path. Each
 * test builds its files in its own TemporaryDirectory and opens them with MappedFile::open. Where
 * positions matter, the opened file is wrapped in a MappedFileReadStream, whose errors name the
 * path and the index.
 */
#include "io/mapped_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "io/atomic_file_write_stream.h"
#include "persistence_test_support.h"
#include "test_support.h"

namespace quiver {
namespace {

using test::expectThrowWithMessage;
using testing_support::TemporaryDirectory;
using testing_support::writeFile;

TEST(MappedFileTest, RefusesWhatCannotBeMappedWithTheMessagesOfAFileStream) {
  TemporaryDirectory directory;
  const std::string missing = directory.file("missing");
  const std::string fifo = directory.file("fifo");
  // The FIFO has to exist, or its case would fail as a missing path and never reach the check of
  // the file's kind.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {missing, "Failed to open file for reading: " + missing},
      {directory.file(""), "Failed to open file for reading: " + directory.file("")},
      // Refused before it is opened: opening a FIFO would wait for a writer.
      {fifo, "Failed to open file for reading: " + fifo + " is a FIFO, not a regular file."},
      {"/dev/null",
       "Failed to open file for reading: /dev/null is a character device, not a regular file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    expectThrowWithMessage<std::runtime_error>([&] { MappedFile::open(c.path); }, c.message);
  }
}

TEST(MappedFileTest, ReadsThroughTheStreamInterfaceWithoutCopying) {
  TemporaryDirectory directory;
  const std::string path = directory.file("bytes");
  writeFile(path, std::string("\x01\x02\x03\x04\x05\x06\x07", 7));
  const auto file = MappedFile::open(path);
  ASSERT_EQ(file->size(), 7u);
  MappedFileReadStream stream(file);
  EXPECT_TRUE(stream.isSizeKnown());
  EXPECT_EQ(stream.totalSize(), 7);
  // The first four bytes are 01 02 03 04, and the lowest address holds the lowest byte, which
  // gives 0x04030201. Peeking leaves the position at 0.
  EXPECT_EQ(stream.peekUint32(), 0x04030201u);
  EXPECT_EQ(stream.position(), 0);

  unsigned char buffer[16] = {};
  ASSERT_TRUE(stream.seekTo(5));
  // From index 5 of 7 only two bytes remain, so a request for 16 is cut short to 2 instead of
  // failing. The next read, at the end, returns 0.
  EXPECT_EQ(stream.readBytes(buffer, sizeof buffer), 2);
  EXPECT_EQ(buffer[0], 6);
  EXPECT_EQ(buffer[1], 7);
  EXPECT_TRUE(stream.isAtEnd());
  EXPECT_EQ(stream.readBytes(buffer, sizeof buffer), 0);
  // The end itself, index 7, is a legal target, while 8 and -1 are refused. A refused seek leaves
  // the position where it was.
  EXPECT_TRUE(stream.seekTo(7));
  EXPECT_FALSE(stream.seekTo(8));
  EXPECT_FALSE(stream.seekTo(-1));
  EXPECT_EQ(stream.position(), 7);

  // Three bytes remain from index 4, one fewer than a peek needs. Unlike readBytes, a peek throws
  // when it comes up short.
  ASSERT_TRUE(stream.seekTo(4));
  expectThrowWithMessage<std::runtime_error>(
      [&] { stream.peekUint32(); },
      "Failed to peek 4 bytes from file \"" + path + "\" at index 4.");
}

TEST(MappedFileTest, AnEmptyFileMapsToNoBytes) {
  TemporaryDirectory directory;
  const std::string path = directory.file("empty");
  writeFile(path, "");
  // POSIX mmap rejects a length of zero, so an empty file is an edge case of its own: opening
  // succeeds with size 0 and only the peek fails.
  const auto file = MappedFile::open(path);
  EXPECT_EQ(file->size(), 0u);
  MappedFileReadStream stream(file);
  expectThrowWithMessage<std::runtime_error>(
      [&] { stream.peekUint32(); },
      "Failed to peek 4 bytes from file \"" + path + "\" at index 0.");
}

// A save replaces a file by renaming a new one over it; the mapping keeps the old file.
TEST(MappedFileTest, KeepsReadingTheOldBytesOfAFileReplacedByRename) {
  TemporaryDirectory directory;
  const std::string path = directory.file("index");
  writeFile(path, std::string(10000, 'a'));
  // The file must be opened before the replacement, so that the mapping belongs to the old file.
  // Old and new differ in both length and letter, so either check below would show a mix-up.
  const auto file = MappedFile::open(path);
  {
    AtomicFileWriteStream replacement(path);
    const std::string other(20000, 'b');
    ASSERT_TRUE(replacement.writeBytes(other.data(), other.size()));
    replacement.commit();
  }
  ASSERT_EQ(testing_support::readFile(path), std::string(20000, 'b'));
  ASSERT_EQ(file->size(), 10000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file->data()), 10000),
            std::string(10000, 'a'));
  // A fresh open follows the path and so finds the new file.
  EXPECT_EQ(MappedFile::open(path)->size(), 20000u);
}

}  // namespace
}  // namespace quiver
