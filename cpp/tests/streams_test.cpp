#include "io/streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace quiver {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::vector<std::string> entriesOf(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string bytesOf(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

using test::expectThrowWithMessage;

using test::LimitedWriteStream;

class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quiver-streams-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string pathOf(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// ---- BufferReadStream

TEST(BufferReadStreamTest, ShortReadAtTheEnd) {
  BufferReadStream stream(std::string("0123456789"));
  ASSERT_TRUE(stream.seekTo(8));
  EXPECT_FALSE(stream.isAtEnd());
  char buffer[16] = {};
  EXPECT_EQ(stream.readBytes(buffer, sizeof(buffer)), 2);
  EXPECT_EQ(std::string(buffer, 2), "89");
  EXPECT_EQ(stream.position(), 10);
  EXPECT_EQ(stream.readBytes(buffer, sizeof(buffer)), 0);
  EXPECT_TRUE(stream.isAtEnd());
  EXPECT_TRUE(stream.isSizeKnown());
  EXPECT_EQ(stream.totalSize(), 10);
}

TEST(BufferReadStreamTest, SeekStaysWithinTheBytes) {
  const struct {
    std::int64_t offset;
    bool accepted;
  } cases[] = {{0, true},
               {5, true},
               {10, true},
               {11, false},
               {-1, false},
               {std::numeric_limits<std::int64_t>::max(), false},
               {std::numeric_limits<std::int64_t>::min(), false}};
  for (const auto& c : cases) {
    BufferReadStream stream(std::string("0123456789"));
    ASSERT_TRUE(stream.seekTo(3));
    EXPECT_EQ(stream.seekTo(c.offset), c.accepted) << c.offset;
    EXPECT_EQ(stream.position(), c.accepted ? c.offset : 3) << c.offset;
  }
}

TEST(BufferReadStreamTest, SkipIsARelativeSeek) {
  const struct {
    std::int64_t delta;
    bool accepted;
  } cases[] = {{0, true},
               {4, true},
               {7, true},
               {8, false},
               {-3, true},
               {-4, false},
               {std::numeric_limits<std::int64_t>::max(), false},
               {std::numeric_limits<std::int64_t>::min(), false}};
  for (const auto& c : cases) {
    BufferReadStream stream(std::string("0123456789"));
    ASSERT_TRUE(stream.seekTo(3));
    EXPECT_EQ(stream.skipBytes(c.delta), c.accepted) << c.delta;
    EXPECT_EQ(stream.position(), c.accepted ? 3 + c.delta : 3) << c.delta;
  }
}

TEST(BufferReadStreamTest, PeekNeedsFourBytes) {
  BufferReadStream tooShort(bytesOf({1, 2, 3}));
  expectThrowWithMessage<std::runtime_error>(
      [&] { tooShort.peekUint32(); }, "Failed to peek 4 bytes from memory stream at index 0.");

  BufferReadStream shortAfterSeek(bytesOf({1, 2, 3, 4, 5}));
  ASSERT_TRUE(shortAfterSeek.seekTo(2));
  expectThrowWithMessage<std::runtime_error>(
      [&] { shortAfterSeek.peekUint32(); },
      "Failed to peek 4 bytes from memory stream at index 2.");
  EXPECT_EQ(shortAfterSeek.position(), 2);
}

TEST(BufferReadStreamTest, PeekIsLittleEndianAndConsumesNothing) {
  BufferReadStream stream(bytesOf({1, 2, 3, 4, 5}));
  EXPECT_EQ(stream.peekUint32(), 0x04030201u);
  EXPECT_EQ(stream.position(), 0);
  ASSERT_TRUE(stream.seekTo(1));
  EXPECT_EQ(stream.peekUint32(), 0x05040302u);
  EXPECT_EQ(stream.position(), 1);
}

TEST(BufferReadStreamTest, KeepsAPrivateCopy) {
  std::vector<char> source = {'a', 'b', 'c', 'd'};
  BufferReadStream stream(source.data(), source.size());
  std::fill(source.begin(), source.end(), 'x');
  source.clear();
  source.shrink_to_fit();
  char buffer[4] = {};
  ASSERT_EQ(stream.readBytes(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
}

TEST(BufferReadStreamTest, EmptyBuffer) {
  BufferReadStream stream(nullptr, 0);
  EXPECT_EQ(stream.totalSize(), 0);
  EXPECT_TRUE(stream.isAtEnd());
  char byte = 0;
  EXPECT_EQ(stream.readBytes(&byte, 1), 0);
  EXPECT_TRUE(stream.seekTo(0));
  EXPECT_FALSE(stream.seekTo(1));
}

// ---- Scalars and BufferWriteStream

TEST(ScalarTest, ReadScalarReportsAShortRead) {
  auto stream = std::make_shared<BufferReadStream>(std::string("0123456789"));
  ASSERT_TRUE(stream->seekTo(5));
  std::uint64_t value = 0;
  expectThrowWithMessage<std::runtime_error>(
      [&] { readScalar(std::shared_ptr<ReadStream>(stream), value); },
      "Failed to read 8 bytes from stream! Got 5.");
}

TEST(ScalarTest, RoundTripOfEachWidth) {
  auto out = std::make_shared<BufferWriteStream>();
  const std::shared_ptr<WriteStream> sink = out;
  writeScalar(sink, std::int32_t{-2});
  writeScalar(sink, std::uint64_t{0x0102030405060708ULL});
  writeScalar(sink, 1.5f);
  writeScalar(*out, std::uint8_t{0xAB});
  EXPECT_EQ(out->bytes(), bytesOf({0xFE, 0xFF, 0xFF, 0xFF, 8, 7, 6, 5, 4, 3, 2, 1, 0x00, 0x00, 0xC0,
                                   0x3F, 0xAB}));

  const std::shared_ptr<ReadStream> in = std::make_shared<BufferReadStream>(out->bytes());
  std::int32_t i = 0;
  std::uint64_t u = 0;
  float f = 0;
  std::uint8_t b = 0;
  readScalar(in, i);
  readScalar(in, u);
  readScalar(in, f);
  readScalar(*in, b);
  EXPECT_EQ(i, -2);
  EXPECT_EQ(u, 0x0102030405060708ULL);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(b, 0xAB);
  EXPECT_TRUE(in->isAtEnd());
}

TEST(ScalarTest, WriteScalarReportsARefusedWrite) {
  const struct {
    std::size_t budget;
    bool wide;
    std::string message;
  } cases[] = {{3, false, "Failed to write 4 bytes to stream!"},
               {7, true, "Failed to write 8 bytes to stream!"}};
  for (const auto& c : cases) {
    auto stream = std::make_shared<LimitedWriteStream>(c.budget);
    expectThrowWithMessage<std::runtime_error>(
        [&] {
          if (c.wide) {
            writeScalar(std::shared_ptr<WriteStream>(stream), std::uint64_t{1});
          } else {
            writeScalar(std::shared_ptr<WriteStream>(stream), 1.0f);
          }
        },
        c.message);
    EXPECT_TRUE(stream->bytes().empty());
  }
}

TEST(BufferWriteStreamTest, AccumulatesInOrder) {
  BufferWriteStream stream;
  EXPECT_TRUE(stream.writeBytes("abc", 3));
  EXPECT_EQ(stream.bytes(), "abc");
  EXPECT_TRUE(stream.writeBytes("defgh", 5));
  stream.flush();
  EXPECT_EQ(stream.bytes(), "abcdefgh");
  EXPECT_TRUE(stream.writeBytes(nullptr, 0));
  EXPECT_EQ(stream.bytes(), "abcdefgh");
}

// ---- FileReadStream

TEST_F(StreamsTest, FileReadStreamOnAMissingPath) {
  const std::string path = pathOf("missing.bin");
  expectThrowWithMessage<std::runtime_error>([&] { FileReadStream stream(path); },
                                             "Failed to open file for reading: " + path);
}

TEST_F(StreamsTest, FileReadStreamRefusesADirectory) {
  expectThrowWithMessage<std::runtime_error>([&] { FileReadStream stream(dir_); },
                                             "Failed to open file for reading: " + dir_);
}

TEST_F(StreamsTest, FileReadStreamOverARegularFile) {
  const std::string path = pathOf("ten.bin");
  writeFile(path, "0123456789");
  FileReadStream stream(path);
  EXPECT_TRUE(stream.isSizeKnown());
  EXPECT_EQ(stream.totalSize(), 10);
  EXPECT_EQ(stream.position(), 0);
  ASSERT_TRUE(stream.seekTo(8));
  char buffer[16] = {};
  EXPECT_FALSE(stream.isAtEnd());
  EXPECT_EQ(stream.readBytes(buffer, sizeof(buffer)), 2);
  EXPECT_EQ(std::string(buffer, 2), "89");
  EXPECT_EQ(stream.position(), 10);
  EXPECT_TRUE(stream.isAtEnd());
  EXPECT_EQ(stream.readBytes(buffer, sizeof(buffer)), 0);

  ASSERT_TRUE(stream.seekTo(2));
  EXPECT_FALSE(stream.isAtEnd());
  ASSERT_TRUE(stream.skipBytes(3));
  EXPECT_EQ(stream.position(), 5);
  ASSERT_TRUE(stream.skipBytes(-4));
  EXPECT_EQ(stream.readBytes(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "123");
  EXPECT_FALSE(stream.seekTo(-1));
  EXPECT_FALSE(stream.skipBytes(-5));
  EXPECT_EQ(stream.position(), 4);
}

TEST_F(StreamsTest, FileReadStreamPeek) {
  const std::string shortPath = pathOf("three.bin");
  writeFile(shortPath, bytesOf({1, 2, 3}));
  FileReadStream tooShort(shortPath);
  expectThrowWithMessage<std::runtime_error>(
      [&] { tooShort.peekUint32(); },
      "Failed to peek 4 bytes from file \"" + shortPath + "\" at index 0.");

  const std::string path = pathOf("five.bin");
  writeFile(path, bytesOf({1, 2, 3, 4, 5}));
  FileReadStream stream(path);
  ASSERT_TRUE(stream.seekTo(1));
  EXPECT_EQ(stream.peekUint32(), 0x05040302u);
  EXPECT_EQ(stream.position(), 1);
  EXPECT_FALSE(stream.isAtEnd());
  expectThrowWithMessage<std::runtime_error>(
      [&] {
        ASSERT_TRUE(stream.seekTo(2));
        stream.peekUint32();
      },
      "Failed to peek 4 bytes from file \"" + path + "\" at index 2.");
}

TEST_F(StreamsTest, FileReadStreamUsesSixtyFourBitOffsets) {
  const std::string path = pathOf("sparse.bin");
  const std::int64_t size = (std::int64_t{5} << 30) + 3;  // beyond any 32-bit offset
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size) - 3), 0);
    ASSERT_EQ(::pwrite(fd, "xyz", 3, static_cast<off_t>(size) - 3), 3);
    ::close(fd);
  }
  FileReadStream stream(path);
  EXPECT_EQ(stream.totalSize(), size);
  ASSERT_TRUE(stream.seekTo(size - 2));
  EXPECT_EQ(stream.position(), size - 2);
  char buffer[4] = {};
  EXPECT_EQ(stream.readBytes(buffer, 4), 2);
  EXPECT_EQ(std::string(buffer, 2), "yz");
  ASSERT_TRUE(stream.skipBytes(-4));
  EXPECT_EQ(stream.position(), size - 4);
}

TEST(FileReadStreamDeviceTest, SizeIsUnknownForDevices) {
  for (const char* path : {"/dev/null", "/dev/zero"}) {
    FileReadStream stream(path);
    EXPECT_FALSE(stream.isSizeKnown()) << path;
    EXPECT_EQ(stream.totalSize(), -1) << path;
  }
}

// A named pipe holding the given bytes, with its writing end already closed: a reader sees
// the bytes and then the end of the data.
class FilledPipe {
 public:
  FilledPipe(const std::string& path, const std::string& bytes) : path_(path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Opening read-write never blocks on Linux and keeps the pipe alive until the reader
    // has opened it.
    writer_ = ::open(path.c_str(), O_RDWR);
    if (writer_ < 0) throw std::runtime_error("open of the pipe failed");
    bytes_ = bytes;
  }
  // Opens the reading end, then hands over the bytes and closes the writing end.
  std::shared_ptr<FileReadStream> openReader() {
    auto stream = std::make_shared<FileReadStream>(path_);
    if (::write(writer_, bytes_.data(), bytes_.size()) != static_cast<ssize_t>(bytes_.size())) {
      throw std::runtime_error("write to the pipe failed");
    }
    ::close(writer_);
    writer_ = -1;
    return stream;
  }
  ~FilledPipe() {
    if (writer_ >= 0) ::close(writer_);
  }

 private:
  std::string path_;
  std::string bytes_;
  int writer_ = -1;
};

TEST_F(StreamsTest, FileReadStreamOverAPipe) {
  FilledPipe pipe(pathOf("pipe"), bytesOf({1, 2, 3, 4, 5, 6}));
  const auto stream = pipe.openReader();
  EXPECT_FALSE(stream->isSizeKnown());
  EXPECT_EQ(stream->totalSize(), -1);
  EXPECT_FALSE(stream->seekTo(0));

  // The peeked bytes cannot be sought back to; they must still be read.
  EXPECT_EQ(stream->peekUint32(), 0x04030201u);
  EXPECT_EQ(stream->peekUint32(), 0x04030201u);
  EXPECT_FALSE(stream->isAtEnd());
  char buffer[2] = {};
  ASSERT_EQ(stream->readBytes(buffer, 2), 2);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[1], 2);
  EXPECT_EQ(stream->peekUint32(), 0x06050403u);
  char rest[8] = {};
  ASSERT_EQ(stream->readBytes(rest, sizeof(rest)), 4);
  EXPECT_EQ(std::string(rest, 4), bytesOf({3, 4, 5, 6}));
  EXPECT_TRUE(stream->isAtEnd());
}

TEST_F(StreamsTest, FailedPeekOnAPipeLosesNothing) {
  FilledPipe pipe(pathOf("pipe"), bytesOf({7, 8, 9}));
  const auto stream = pipe.openReader();
  EXPECT_THROW(stream->peekUint32(), std::runtime_error);
  char buffer[4] = {};
  ASSERT_EQ(stream->readBytes(buffer, 4), 3);
  EXPECT_EQ(std::string(buffer, 3), bytesOf({7, 8, 9}));
}

// ---- FileWriteStream

TEST_F(StreamsTest, FileWriteStreamCreatesAndTruncates) {
  const std::string path = pathOf("out.bin");
  writeFile(path, "a much longer previous content");
  {
    FileWriteStream stream(path);
    EXPECT_TRUE(stream.writeBytes("abc", 3));
    EXPECT_TRUE(stream.writeBytes("de", 2));
    stream.flush();
  }
  EXPECT_EQ(readFile(path), "abcde");
}

TEST_F(StreamsTest, FileWriteStreamInAMissingDirectory) {
  const std::string path = pathOf("no/such/dir/out.bin");
  expectThrowWithMessage<std::runtime_error>(
      [&] { FileWriteStream stream(path); },
      "Failed to open file for writing (errno " + std::to_string(ENOENT) + "): " + path);
}

TEST(FileWriteStreamDeviceTest, FailingFlushIsReported) {
  FileWriteStream stream("/dev/full");
  ASSERT_TRUE(stream.writeBytes("abc", 3));  // only buffered so far
  expectThrowWithMessage<std::runtime_error>([&] { stream.flush(); },
                                             "Failed to write 3 bytes to stream!");
}

// ---- AtomicFileWriteStream

TEST_F(StreamsTest, CommitReplacesTheTarget) {
  using Temporary = AtomicFileWriteStream::Temporary;
  for (const Temporary temporary : {Temporary::Unnamed, Temporary::Named}) {
    const std::string path = pathOf("index.bin");
    writeFile(path, "old contents");
    AtomicFileWriteStream stream(path, temporary);
    ASSERT_TRUE(stream.writeBytes("new", 3));
    stream.flush();
    EXPECT_EQ(readFile(path), "old contents");
    const auto during = entriesOf(dir_);
#ifdef __linux__
    const bool unnamed = temporary == Temporary::Unnamed;
#else
    const bool unnamed = false;
#endif
    EXPECT_EQ(stream.temporaryIsUnnamed(), unnamed);
    if (unnamed) {
      EXPECT_EQ(during, std::vector<std::string>{"index.bin"});
    } else {
      ASSERT_EQ(during.size(), 2u);
      EXPECT_EQ(during[1].rfind("index.bin.tmp", 0), 0u) << during[1];
      EXPECT_EQ(during[1].size(), std::string("index.bin.tmp").size() + 6);
    }

    stream.commit();
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"index.bin"});
    EXPECT_FALSE(stream.writeBytes("x", 1));
    EXPECT_THROW(stream.commit(), std::runtime_error);
    EXPECT_EQ(readFile(path), "new");
  }
}

#ifdef __linux__
TEST_F(StreamsTest, AProcessKilledWhileSavingLeavesOnlyTheOldFile) {
  const std::string path = pathOf("index.bin");
  writeFile(path, "old contents");
  const std::string big(1 << 20, 'n');
  // Killed with everything written, and with only part of it.
  for (const std::size_t chunks : {1, 8}) {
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
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"index.bin"});
    EXPECT_EQ(readFile(path), "old contents");
  }
}
#endif

// A save removes the temporary files of earlier saves to the same target that no running save
// holds, and nothing else: not other names, not what is no regular file, not a file another
// save of this or another process still writes.
TEST_F(StreamsTest, ASaveRemovesOnlyTheUnlockedTemporaryFilesOfItsTarget) {
  using Temporary = AtomicFileWriteStream::Temporary;
  for (const Temporary temporary : {Temporary::Unnamed, Temporary::Named}) {
    const std::string path = pathOf("index.bin");
    writeFile(path, "old contents");
    const std::vector<std::string> stale = {"index.bin.tmpAbC123", "index.bin.tmp000000"};
    for (const std::string& name : stale) writeFile(pathOf(name), "left by a killed save");
    const std::vector<std::string> kept = {"index.bin.tmpAbC12",  "index.bin.tmpAbC1234",
                                           "index.bin.tmpAb_123", "other.bin.tmpAbC123",
                                           "index.bin.tmp",       "xindex.bin.tmpAbC123"};
    for (const std::string& name : kept) writeFile(pathOf(name), "someone else's");
    writeFile(pathOf("elsewhere"), "linked to");
    ASSERT_EQ(::symlink(pathOf("elsewhere").c_str(), pathOf("index.bin.tmpLinked").c_str()), 0);
    ASSERT_EQ(::mkdir(pathOf("index.bin.tmpFolder").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(pathOf("index.bin.tmpPiped").c_str(), 0600), 0);

    // A save still writing, in this process, and a file locked by another process.
    AtomicFileWriteStream live(path, Temporary::Named);
    ASSERT_TRUE(live.writeBytes("live", 4));
    const std::string held = pathOf("index.bin.tmpHeldX1");
    writeFile(held, "held by another process");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      const int fd = ::open(held.c_str(), O_RDONLY);
      char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');

    {
      AtomicFileWriteStream stream(path, temporary);
      ASSERT_TRUE(stream.writeBytes("new", 3));
      stream.commit();
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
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
    EXPECT_EQ(readFile(pathOf("elsewhere")), "linked to");
    EXPECT_EQ(readFile(path), "new");
    // The live save was left alone and still finishes.
    live.commit();
    EXPECT_EQ(readFile(path), "live");
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }
}

#ifdef __linux__
// What a killed save can leave (a complete temporary file with a name) is gone after the next
// save to the target, and only then.
TEST_F(StreamsTest, TheNextSaveRemovesWhatAKilledSaveLeft) {
  const std::string path = pathOf("index.bin");
  writeFile(path, "old contents");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AtomicFileWriteStream stream(path, AtomicFileWriteStream::Temporary::Named);
    stream.writeBytes("complete", 8);
    stream.flush();
    ::raise(SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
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

TEST_F(StreamsTest, CommitCreatesANewFileWithTheUsualMode) {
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
  EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);
}

TEST_F(StreamsTest, CommitKeepsThePermissionsOfTheReplacedFile) {
  const std::string path = pathOf("private.bin");
  writeFile(path, "secret");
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

TEST_F(StreamsTest, CommitThroughASymbolicLinkReplacesTheLinkedFile) {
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
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readFile(real), "new");
  EXPECT_EQ(entriesOf(pathOf("real")), std::vector<std::string>{"index.bin"});
  EXPECT_EQ(entriesOf(dir_), (std::vector<std::string>{"link.bin", "real"}));
}

TEST_F(StreamsTest, SaveWithoutCommitLeavesTheTargetAlone) {
  for (const bool targetExists : {true, false}) {
    const std::string path = pathOf("index.bin");
    if (targetExists) writeFile(path, "good index");
    const auto before = entriesOf(dir_);
    try {
      const std::shared_ptr<WriteStream> stream = std::make_shared<AtomicFileWriteStream>(path);
      writeScalar(stream, std::uint64_t{42});
      ASSERT_TRUE(stream->writeBytes(std::string(100000, 'z').data(), 100000));
      throw std::runtime_error("save interrupted");
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "save interrupted");
    }
    EXPECT_EQ(entriesOf(dir_), before) << targetExists;
    if (targetExists) {
      EXPECT_EQ(readFile(path), "good index");
    }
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
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    active_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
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

TEST_F(StreamsTest, RefusedWritesNeverReplaceTheTarget) {
  const std::string path = pathOf("index.bin");
  const std::string good(5000, 'g');
  writeFile(path, good);
  {
    // Too large to be buffered: the refusal shows in writeBytes.
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.active());
    AtomicFileWriteStream stream(path);
    const std::string big(1 << 16, 'b');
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
    expectThrowWithMessage<std::runtime_error>([&] { stream.commit(); },
                                               "Failed to write 1000 bytes to stream!");
    EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"index.bin"});
  }
  EXPECT_EQ(readFile(path), good);
}

TEST_F(StreamsTest, FailedRenameRemovesTheTemporaryFile) {
  const std::string path = pathOf("index.bin");
  AtomicFileWriteStream stream(path);
  ASSERT_TRUE(stream.writeBytes("data", 4));
  // Something else takes the name before the save finishes.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  writeFile(path + "/occupant", "x");
  try {
    stream.commit();
    ADD_FAILURE() << "commit over a directory succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Failed to replace file (errno ", 0), 0u)
        << error.what();
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
  }
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"index.bin"});
  EXPECT_EQ(entriesOf(path), std::vector<std::string>{"occupant"});
}

TEST(AtomicFileWriteStreamDeviceTest, DevicesAreWrittenInPlace) {
  {
    AtomicFileWriteStream stream("/dev/null");
    ASSERT_TRUE(stream.writeBytes("discarded", 9));
    stream.commit();
  }
  struct stat status {};
  ASSERT_EQ(::stat("/dev/null", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));

  AtomicFileWriteStream full("/dev/full");
  ASSERT_TRUE(full.writeBytes("refused", 7));
  expectThrowWithMessage<std::runtime_error>([&] { full.commit(); },
                                             "Failed to write 7 bytes to stream!");
}

// With FileKinds::RegularOnly nothing but a regular file is opened or waited on: a FIFO
// without a writer (or reader), a socket and a device are refused at once, by kind; missing
// paths and directories fail as with FileKinds::Any, and regular files work as ever.
TEST_F(StreamsTest, RegularOnlyStreamsRefuseEverythingButRegularFilesWithoutWaiting) {
  const std::string fifo = pathOf("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = pathOf("socket");
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  const struct {
    std::string path;
    const char* kind;
  } refused[] = {{fifo, "FIFO"}, {socketPath, "socket"}, {"/dev/null", "character device"}};
  for (const auto& c : refused) {
    expectThrowWithMessage<std::runtime_error>(
        [&] { FileReadStream stream(c.path, FileKinds::RegularOnly); },
        "Failed to open file for reading: " + c.path + " is a " + c.kind + ", not a regular file.");
    expectThrowWithMessage<std::runtime_error>(
        [&] {
          AtomicFileWriteStream stream(c.path, AtomicFileWriteStream::Temporary::Unnamed,
                                       FileKinds::RegularOnly);
        },
        "Failed to open file for writing: " + c.path + " is a " + c.kind + ", not a regular file.");
  }
  ::close(listening);

  const std::string missing = pathOf("missing.bin");
  expectThrowWithMessage<std::runtime_error>(
      [&] { FileReadStream stream(missing, FileKinds::RegularOnly); },
      "Failed to open file for reading: " + missing);
  expectThrowWithMessage<std::runtime_error>(
      [&] { FileReadStream stream(dir_, FileKinds::RegularOnly); },
      "Failed to open file for reading: " + dir_);

  const std::string file = pathOf("regular.bin");
  {
    AtomicFileWriteStream stream(file, AtomicFileWriteStream::Temporary::Unnamed,
                                 FileKinds::RegularOnly);
    ASSERT_TRUE(stream.writeBytes("abcdef", 6));
    stream.commit();
  }
  FileReadStream stream(file, FileKinds::RegularOnly);
  EXPECT_TRUE(stream.isSizeKnown());
  EXPECT_EQ(stream.totalSize(), 6);
  char buffer[6] = {};
  ASSERT_EQ(stream.readBytes(buffer, sizeof(buffer)), 6);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

TEST_F(StreamsTest, AtomicOpenFailuresNameTheCallersPath) {
  const struct {
    std::string path;
    int errorNumber;
  } cases[] = {{pathOf("no/such/dir/index.bin"), ENOENT}, {dir_, EISDIR}};
  for (const auto& c : cases) {
    expectThrowWithMessage<std::runtime_error>(
        [&] { AtomicFileWriteStream stream(c.path); },
        "Failed to open file for writing (errno " + std::to_string(c.errorNumber) + "): " + c.path);
  }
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
        int locked = flags_ | FS_IMMUTABLE_FL;
        immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &locked) == 0;
      }
      if (fd >= 0) ::close(fd);
#endif
    }
  }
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

TEST_F(StreamsTest, ASaveIntoALockedDirectorySaysTheDirectoryMustBeWritable) {
  const std::string directory = pathOf("locked");
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  const std::string path = directory + "/index.bin";
  writeFile(path, "old contents");
  LockedDirectory lock(directory);
  if (!lock.active()) GTEST_SKIP() << "cannot make a directory refuse new files here";
  using Temporary = AtomicFileWriteStream::Temporary;
  for (const Temporary temporary : {Temporary::Unnamed, Temporary::Named}) {
    try {
      AtomicFileWriteStream stream(path, temporary);
      ADD_FAILURE() << "a save into a locked directory began";
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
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
