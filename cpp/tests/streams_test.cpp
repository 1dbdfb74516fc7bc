/*
 * Exercises byte streams in memory, over files, pipes and devices, plus the scalar helpers that
 * sit on top of them. Reads follow one contract throughout: a short count means the data ran out,
 * a refused seek or skip returns false and leaves the position alone, and a peek that cannot get
 * four bytes throws. Tests that need real paths use a per-test directory, while the memory, scalar
 * and device tests need no fixture. Error texts are compared with their counts, indexes and paths
 * filled in, so rewording a message in the streams means changing it here too.
 */
#include "io/streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/atomic_file_write_stream.h"
#include "temporary_directory.h"
#include "test_support.h"

namespace quiver {
namespace {

using testing_support::entriesOf;
using testing_support::readFile;
using testing_support::writeFile;

// Takes ints so that values above 127, such as 0xFE, can be listed in braces without a narrowing
// error; the cast keeps the low eight bits.
std::string bytesOf(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

using test::expectThrowWithMessage;

using test::LimitedWriteStream;

class StreamsTest : public testing_support::TemporaryDirectoryTest {};

// ---- BufferReadStream

TEST(BufferReadStreamTest, ShortReadAtTheEnd) {
  BufferReadStream stream(std::string("0123456789"));
  // Two of the ten bytes remain after this seek, so a request for sixteen returns 2 and the next
  // one returns 0 rather than failing.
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
  // Offset 10 is one past the last byte and still a valid position, the end; 11 is the first
  // offset refused. The two extremes catch a range check that wraps or narrows the value.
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
    // Starting from 3 rather than 0 makes a refused seek visible: a stream that clamped the offset
    // or reset itself would not still report 3.
    ASSERT_TRUE(stream.seekTo(3));
    EXPECT_EQ(stream.seekTo(c.offset), c.accepted) << c.offset;
    EXPECT_EQ(stream.position(), c.accepted ? c.offset : 3) << c.offset;
  }
}

TEST(BufferReadStreamTest, SkipIsARelativeSeek) {
  // Deltas count from position 3 of ten bytes: 7 lands on the end at 10 and 8 would land on 11,
  // while -3 lands on 0 and -4 would land on -1. For the largest delta, 3 + delta overflows a
  // signed 64-bit integer, so the stream has to refuse it without relying on that sum.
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
    // The sum is evaluated only for accepted deltas, so the extreme cases cannot overflow in the
    // test itself.
    EXPECT_EQ(stream.position(), c.accepted ? 3 + c.delta : 3) << c.delta;
  }
}

TEST(BufferReadStreamTest, PeekNeedsFourBytes) {
  BufferReadStream tooShort(bytesOf({1, 2, 3}));
  expectThrowWithMessage<std::runtime_error>(
      [&] { tooShort.peekUint32(); }, "Failed to peek 4 bytes from memory stream at index 0.");

  BufferReadStream shortAfterSeek(bytesOf({1, 2, 3, 4, 5}));
  // Five bytes are enough for a peek at index 0 but leave only three at index 2. The check must
  // therefore count from the current position, not from the total size, and the failed peek must
  // not move it.
  ASSERT_TRUE(shortAfterSeek.seekTo(2));
  expectThrowWithMessage<std::runtime_error>(
      [&] { shortAfterSeek.peekUint32(); },
      "Failed to peek 4 bytes from memory stream at index 2.");
  EXPECT_EQ(shortAfterSeek.position(), 2);
}

TEST(BufferReadStreamTest, PeekIsLittleEndianAndConsumesNothing) {
  BufferReadStream stream(bytesOf({1, 2, 3, 4, 5}));
  // The first byte, 1, becomes the lowest eight bits. After the seek to 1 the window is 2, 3, 4,
  // 5, which gives 0x05040302.
  EXPECT_EQ(stream.peekUint32(), 0x04030201u);
  EXPECT_EQ(stream.position(), 0);
  ASSERT_TRUE(stream.seekTo(1));
  EXPECT_EQ(stream.peekUint32(), 0x05040302u);
  EXPECT_EQ(stream.position(), 1);
}

TEST(BufferReadStreamTest, KeepsAPrivateCopy) {
  std::vector<char> source = {'a', 'b', 'c', 'd'};
  BufferReadStream stream(source.data(), source.size());
  // Overwriting comes before releasing because shrink_to_fit is only a request. If the memory
  // stays allocated, a stream that kept the pointer would read x's instead of abcd.
  std::fill(source.begin(), source.end(), 'x');
  source.clear();
  source.shrink_to_fit();
  char buffer[4] = {};
  ASSERT_EQ(stream.readBytes(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
}

TEST(BufferReadStreamTest, EmptyBuffer) {
  // A null pointer is accepted together with size zero. Position 0 is then both start and end, so
  // seeking to 0 works and 1 is already out of range.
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
  // Five of the ten bytes are left while a 64-bit value needs eight, which is where the 8 and the
  // 5 in the message come from.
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
  // The other values go through the shared pointer form; this one covers the overload that takes
  // the stream by reference, as the last read below does.
  writeScalar(*out, std::uint8_t{0xAB});
  // The layout is little-endian with no padding, 4 + 8 + 4 + 1 = 17 bytes: -2 is FE FF FF FF, the
  // 64-bit value appears from 8 down to 1, and 1.5f, whose bits are 0x3FC00000, is 00 00 C0 3F.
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
  // Being at the end after four reads shows that each one consumed just as many bytes as its write
  // produced.
  EXPECT_TRUE(in->isAtEnd());
}

TEST(ScalarTest, WriteScalarReportsARefusedWrite) {
  // Each budget is one byte less than the scalar's width: 3 for the 4-byte float and 7 for the
  // 8-byte integer.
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
    // The refused scalar must leave no partial bytes behind, even though most of it would have
    // fitted the budget.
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
  // A null pointer with length zero counts as a successful write and adds nothing.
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
  // On Linux a directory can be opened for reading and fails only when read, so the refusal has to
  // come from the constructor and not from a later readBytes.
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

  // Seeking back after a read has hit the end must clear the end state, or later reads would find
  // nothing.
  ASSERT_TRUE(stream.seekTo(2));
  EXPECT_FALSE(stream.isAtEnd());
  ASSERT_TRUE(stream.skipBytes(3));
  EXPECT_EQ(stream.position(), 5);
  // Skips from 5 back to 1, so the next three bytes are "123" and the position becomes 4. From
  // there a skip of -5 would reach -1 and is refused.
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
  // The peek at index 1 looks at the file's last four bytes, right up to its end, yet the stream
  // must not count as being at the end.
  EXPECT_FALSE(stream.isAtEnd());
  expectThrowWithMessage<std::runtime_error>(
      [&] {
        // A failed ASSERT only returns from the lambda; the throw expected around it is then
        // missing too.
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
    // Extends the file to 5 GiB without writing data, so a file system with sparse files stores
    // next to nothing. The pwrite below then puts "xyz" in the last three bytes, which makes size
    // - 2 the offset of 'y'.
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
  // One device ends at once and the other has no end. Neither has a meaningful length, so both
  // must report -1 rather than a size of 0.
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
    // A throw here skips the destructor, which is harmless because no descriptor was opened.
    if (writer_ < 0) throw std::runtime_error("open of the pipe failed");
    // The bytes are only stored here; openReader writes them once a reader exists.
    bytes_ = bytes;
  }
  // Opens the reading end, then hands over the bytes and closes the writing end.
  std::shared_ptr<FileReadStream> openReader() {
    // The order matters. While writer_ is open, the reader's open finds a writer and does not wait
    // for one. Nobody reads during the write, so the bytes must fit into the pipe's buffer or the
    // call would block. Closing the writer last lets the reader see the end after the bytes.
    auto stream = std::make_shared<FileReadStream>(path_);
    if (::write(writer_, bytes_.data(), bytes_.size()) != static_cast<ssize_t>(bytes_.size())) {
      throw std::runtime_error("write to the pipe failed");
    }
    ::close(writer_);
    // Keeps the destructor from closing the same number again, since by then it could belong to
    // another open file.
    writer_ = -1;
    return stream;
  }
  ~FilledPipe() {
    // Still open only if openReader was not called or threw before its close.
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
  // Takes two of the four peeked bytes and leaves 3 and 4 held in the stream.
  ASSERT_EQ(stream->readBytes(buffer, 2), 2);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[1], 2);
  // This peek has to join the held 3 and 4 with 5 and 6, fresh from the pipe, giving 0x06050403.
  EXPECT_EQ(stream->peekUint32(), 0x06050403u);
  char rest[8] = {};
  // All four remaining bytes were already taken from the pipe by the peek, so the read must hand
  // them out first and then stop at the end, returning 4 of the 8 asked for.
  ASSERT_EQ(stream->readBytes(rest, sizeof(rest)), 4);
  EXPECT_EQ(std::string(rest, 4), bytesOf({3, 4, 5, 6}));
  EXPECT_TRUE(stream->isAtEnd());
}

TEST_F(StreamsTest, FailedPeekOnAPipeLosesNothing) {
  FilledPipe pipe(pathOf("pipe"), bytesOf({7, 8, 9}));
  const auto stream = pipe.openReader();
  // The peek has to take the three bytes off the pipe before it can find out that a fourth is
  // missing. They cannot be put back, so the stream must keep them for the next read.
  EXPECT_THROW(stream->peekUint32(), std::runtime_error);
  char buffer[4] = {};
  ASSERT_EQ(stream->readBytes(buffer, 4), 3);
  EXPECT_EQ(std::string(buffer, 3), bytesOf({7, 8, 9}));
}

// ---- FileWriteStream

TEST_F(StreamsTest, FileWriteStreamCreatesAndTruncates) {
  const std::string path = pathOf("out.bin");
  // The old content is longer than the new, so a missing truncation would leave its tail after
  // "abcde".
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
  // The parent directories do not exist and the stream must not create them; open then fails with
  // ENOENT, whose number is part of this message.
  const std::string path = pathOf("no/such/dir/out.bin");
  expectThrowWithMessage<std::runtime_error>(
      [&] { FileWriteStream stream(path); },
      "Failed to open file for writing (errno " + std::to_string(ENOENT) + "): " + path);
}

TEST(FileWriteStreamDeviceTest, FailingFlushIsReported) {
  // Linux fails writes to this device as if the disk were full. The small write succeeds because
  // it stays in the buffer, so flush is the first call that can report the loss, with the 3 bytes
  // still pending.
  FileWriteStream stream("/dev/full");
  ASSERT_TRUE(stream.writeBytes("abc", 3));  // only buffered so far
  expectThrowWithMessage<std::runtime_error>([&] { stream.flush(); },
                                             "Failed to write 3 bytes to stream!");
}

// With FileKinds::RegularOnly nothing but a regular file is opened or waited on: a FIFO
// without a writer (or reader), a socket and a device are refused at once, by kind; missing
// paths and directories fail as with FileKinds::Any, and regular files work as ever.
TEST_F(StreamsTest, RegularOnlyStreamsRefuseEverythingButRegularFilesWithoutWaiting) {
  const std::string fifo = pathOf("fifo");
  // The FIFO has no process at its other end, so an ordinary blocking open would hang the test
  // here instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = pathOf("socket");
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array. The strict comparison leaves room for the terminating zero,
  // which the value-initialized address already supplies.
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  // Binding is what creates the socket's entry in the file system; no connection is needed, as
  // only the kind of the path matters.
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  const struct {
    std::string path;
    const char* kind;
  } refused[] = {{fifo, "FIFO"}, {socketPath, "socket"}, {"/dev/null", "character device"}};
  for (const auto& c : refused) {
    expectThrowWithMessage<std::runtime_error>(
        [&] { FileReadStream stream(c.path, FileKinds::RegularOnly); },
        "Failed to open file for reading: " + c.path + " is a " + c.kind + ", not a regular file.");
    // The writing side must refuse the same paths with the same wording apart from "writing", and
    // while opening, before any byte is handed over.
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
  // A directory is not a regular file either, but its message stays the plain one, without the "is
  // a ..., not a regular file." ending.
  expectThrowWithMessage<std::runtime_error>(
      [&] { FileReadStream stream(dir_, FileKinds::RegularOnly); },
      "Failed to open file for reading: " + dir_);

  const std::string file = pathOf("regular.bin");
  {
    AtomicFileWriteStream stream(file, AtomicFileWriteStream::Temporary::Unnamed,
                                 FileKinds::RegularOnly);
    ASSERT_TRUE(stream.writeBytes("abcdef", 6));
    // Once committed, and with the writer gone at the end of this block, the path must hold all
    // six bytes for the reader below.
    stream.commit();
  }
  FileReadStream stream(file, FileKinds::RegularOnly);
  EXPECT_TRUE(stream.isSizeKnown());
  EXPECT_EQ(stream.totalSize(), 6);
  char buffer[6] = {};
  ASSERT_EQ(stream.readBytes(buffer, sizeof(buffer)), 6);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

}  // namespace
}  // namespace quiver
