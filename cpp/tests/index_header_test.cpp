/*
 * Pins down the 19-byte header in front of a saved index: its exact bytes, the round trip through
 * readIndexHeader, and the error text for damaged or short input. Most tests build a valid header
 * with headerBytes, alter or cut the bytes, and read them back through an in-memory stream. The
 * truncation and refused-write tests work out the expected message from the table of field offsets
 * and widths. The last tests repeat the reading through a file and through a pipe, where the
 * stream cannot simply go back after looking at the magic.
 */
#include "io/index_header.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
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

// Takes ints so that values above 0x7F can be written without a narrowing error, and appends them
// one by one so that zero bytes are kept.
std::string bytesOf(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

using test::expectThrowWithMessage;

std::string headerBytes(const IndexHeader& header) {
  auto out = std::make_shared<BufferWriteStream>();
  header.writeTo(out);
  return out->bytes();
}

// Returns the base type, which lets the result be passed straight to readIndexHeader and reused
// for position checks.
std::shared_ptr<ReadStream> memory(const std::string& bytes) {
  return std::make_shared<BufferReadStream>(bytes);
}

using test::LimitedWriteStream;

// The header's fields in file order, as (offset, width): the expectations below are derived
// from this list rather than from the code under test.
struct Field {
  std::size_t offset;
  std::size_t width;
};
// The order matters: the tests scan for the first field that ends past a limit. The fields follow
// each other without gaps, and the last ends at 18 + 1 = 19, the header size.
const Field kFields[] = {{0, 4}, {4, 4}, {8, 4}, {12, 1}, {13, 1}, {14, 4}, {18, 1}};

// Read in file order, the bytes are the magic, version 1, dimensions 3, space 2, storage type
// 0x20, a zero norm and a zero flag. Numbers wider than a byte are little-endian.
TEST(IndexHeaderTest, ExactBytesOfAThreeDimensionalCosineFloat32Header) {
  const IndexHeader header(3, SpaceType::Cosine, StorageDataType::Float32, 0.0f, false);
  EXPECT_EQ(headerBytes(header),
            bytesOf({0x51, 0x55, 0x49, 0x56, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02,
                     0x20, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(headerBytes(header).substr(0, 4), "QUIV");
  EXPECT_EQ(headerBytes(header).size(), kIndexHeaderSize);
}

TEST(IndexHeaderTest, FieldsLandAtTheirOffsets) {
  // The values are nonzero and differ from each other, so a swapped or shifted field would show.
  // As little-endian bytes, -7 is F9 FF FF FF, and 1.5f, which is 0x3FC00000, is 00 00 C0 3F.
  const IndexHeader header(-7, SpaceType::InnerProduct, StorageDataType::E4M3, 1.5f, true);
  const std::string bytes = headerBytes(header);
  ASSERT_EQ(bytes.size(), kIndexHeaderSize);
  EXPECT_EQ(bytes.substr(kIndexHeaderNumDimensionsOffset, 4), bytesOf({0xF9, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(bytes[kIndexHeaderSpaceOffset], 1);
  EXPECT_EQ(static_cast<unsigned char>(bytes[kIndexHeaderStorageDataTypeOffset]), 0x30);
  EXPECT_EQ(bytes.substr(kIndexHeaderLargestNormOffset, 4), bytesOf({0x00, 0x00, 0xC0, 0x3F}));
  EXPECT_EQ(bytes[kIndexHeaderNormAugmentationOffset], 1);
}

TEST(IndexHeaderTest, RoundTripLeavesTheStreamAtTheBody) {
  const IndexHeader cases[] = {
      {3, SpaceType::Cosine, StorageDataType::Float32, 0.0f, false},
      {1, SpaceType::Euclidean, StorageDataType::Float8, 2.25f, false},
      {128, SpaceType::InnerProduct, StorageDataType::E4M3, 1e30f, true},
      {2147483647, SpaceType::InnerProduct, StorageDataType::Float32, -0.5f, true},
      // Unknown values are carried as they are; building an index from them rejects them.
      {5, static_cast<SpaceType>(3), static_cast<StorageDataType>(0x40), 0.0f, false},
  };
  for (const IndexHeader& written : cases) {
    // The extra text stands for the index body. The reader must stop right before it, at position
    // 19, since whoever reads the body goes on from the same stream.
    const auto stream = memory(headerBytes(written) + "body");
    const auto read = readIndexHeader(stream);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->numDimensions, written.numDimensions);
    EXPECT_EQ(read->space, written.space);
    EXPECT_EQ(read->storageDataType, written.storageDataType);
    EXPECT_EQ(read->largestNorm, written.largestNorm);
    EXPECT_EQ(read->normAugmentation, written.normAugmentation);
    EXPECT_EQ(stream->position(), static_cast<std::int64_t>(kIndexHeaderSize));
    char body[4] = {};
    ASSERT_EQ(stream->readBytes(body, 4), 4);
    EXPECT_EQ(std::string(body, 4), "body");
  }
}

TEST(IndexHeaderTest, OtherMagicMeansNoHeaderAndNothingConsumed) {
  // Near misses of the magic: its bytes reversed, a last letter in the wrong case, a different
  // last letter, and the two extremes of the value range.
  const std::string prefixes[] = {"VIUQ", "QUIv", "QUIX", bytesOf({0, 0, 0, 0}),
                                  bytesOf({0xFF, 0xFF, 0xFF, 0xFF})};
  for (const std::string& prefix : prefixes) {
    const auto stream = memory(prefix + bytesOf({1, 0, 0, 0, 3, 0, 0, 0}));
    ASSERT_TRUE(stream->seekTo(0));
    EXPECT_EQ(readIndexHeader(stream), nullptr) << prefix;
    // A null result means a bare body, not an error, so the four bytes looked at must still be
    // there for the caller.
    EXPECT_EQ(stream->position(), 0) << prefix;
  }
}

TEST(IndexHeaderTest, FewerThanFourBytesRaiseThePeekError) {
  // With fewer than four bytes the magic cannot be judged, so this is an error rather than a null
  // result. The message is the same for an empty stream and for three bytes.
  for (const std::string& bytes : {std::string(), std::string("QUI")}) {
    expectThrowWithMessage<std::runtime_error>(
        [&] { readIndexHeader(memory(bytes)); },
        "Failed to peek 4 bytes from memory stream at index 0.");
  }
}

TEST(IndexHeaderTest, UnsupportedVersions) {
  const std::string newer =
      " A newer version of the Quiver library may be able to read this index.";
  const std::string corrupted = " This index may be corrupted (or not a Quiver index).";
  const struct {
    std::int32_t version;
    std::string hex;
    // The wording changes between 19 and 20. Negative versions get the "newer" sentence, as a
    // signed comparison gives, while the hex text shows the 32 bits as unsigned and without
    // padding: -1 becomes ffffffff.
    std::string sentence;
  } cases[] = {{2, "2", newer},
               {0, "0", newer},
               {19, "13", newer},
               {20, "14", corrupted},
               {255, "ff", corrupted},
               {-1, "ffffffff", newer},
               {std::numeric_limits<std::int32_t>::min(), "80000000", newer}};
  for (const auto& c : cases) {
    std::string bytes =
        headerBytes(IndexHeader(3, SpaceType::Cosine, StorageDataType::Float32, 0.0f, false));
    // Overwrites just the version in an otherwise valid header, so nothing else can be the cause
    // of the refusal.
    std::memcpy(&bytes[kIndexHeaderVersionOffset], &c.version, 4);
    expectThrowWithMessage<std::domain_error>(
        [&] { readIndexHeader(memory(bytes)); },
        "Unable to parse version of Quiver index file; found unsupported version \"0x" + c.hex +
            "\"." + c.sentence);
  }
}

TEST(IndexHeaderTest, TruncatedHeaders) {
  const std::string full =
      headerBytes(IndexHeader(3, SpaceType::Cosine, StorageDataType::Float32, 0.0f, false));
  // Starts at 4 because a shorter input already fails at the peek, with another message.
  for (std::size_t length = 4; length < kIndexHeaderSize; ++length) {
    // The field that the cut falls into (or right before) is the one whose read comes short.
    const Field* cut = nullptr;
    for (const Field& field : kFields) {
      // Finds the first field that is not complete. For length 16 that is the norm at offset 14,
      // which ends at 18, so the message reports 4 bytes wanted and 2 received.
      if (field.offset + field.width > length) {
        cut = &field;
        break;
      }
    }
    ASSERT_NE(cut, nullptr);
    // A cut exactly on a field boundary leaves nothing of the next field, so the count is 0: at
    // length 13 the storage type byte is wanted and none arrives.
    const std::size_t got = length > cut->offset ? length - cut->offset : 0;
    expectThrowWithMessage<std::runtime_error>(
        [&] { readIndexHeader(memory(full.substr(0, length))); },
        "Failed to read " + std::to_string(cut->width) + " bytes from stream! Got " +
            std::to_string(got) + ".");
  }
  // The case named in the format's notes: magic, version and two bytes of numDimensions.
  expectThrowWithMessage<std::runtime_error>([&] { readIndexHeader(memory(full.substr(0, 10))); },
                                             "Failed to read 4 bytes from stream! Got 2.");
}

TEST(IndexHeaderTest, ReadFromLeavesTheRecordUnchangedOnFailure) {
  IndexHeader header(9, SpaceType::Euclidean, StorageDataType::Float8, 4.0f, true);
  // The five bytes hold the dimensions 3 and the space 2, then end before the storage type. Two
  // fields have been read by then, and neither may show up in the record. readFrom starts after
  // the magic and version.
  EXPECT_THROW(header.readFrom(memory(bytesOf({3, 0, 0, 0, 2}))), std::runtime_error);
  EXPECT_EQ(header.numDimensions, 9);
  EXPECT_EQ(header.space, SpaceType::Euclidean);
  EXPECT_EQ(header.storageDataType, StorageDataType::Float8);
  EXPECT_EQ(header.largestNorm, 4.0f);
  EXPECT_TRUE(header.normAugmentation);
}

TEST(IndexHeaderTest, NormAugmentationByteMustBeZeroOrOne) {
  // 0x80 and 0xFF would be negative as signed chars; the message has to report them as 128 and
  // 255.
  for (int flag : {2, 0x80, 0xFF}) {
    std::string bytes =
        headerBytes(IndexHeader(3, SpaceType::InnerProduct, StorageDataType::Float32, 1.0f, true));
    bytes[kIndexHeaderNormAugmentationOffset] = static_cast<char>(flag);
    expectThrowWithMessage<std::runtime_error>(
        [&] { readIndexHeader(memory(bytes)); },
        "Index seems to be corrupted or unsupported. The norm augmentation flag in the index "
        "header was " +
            std::to_string(flag) + ", but only 0 or 1 are valid.");
  }
}

TEST(IndexHeaderTest, WriteStopsAtTheFirstRefusedField) {
  const IndexHeader header(3, SpaceType::Cosine, StorageDataType::Float32, 0.0f, false);
  const std::string full = headerBytes(header);
  for (std::size_t budget = 0; budget < kIndexHeaderSize; ++budget) {
    const Field* refused = nullptr;
    for (const Field& field : kFields) {
      // With a budget of 6 the magic fits, but the version would end at 8, so the version is the
      // refused field and the error names its 4 bytes.
      if (field.offset + field.width > budget) {
        refused = &field;
        break;
      }
    }
    ASSERT_NE(refused, nullptr);
    auto stream = std::make_shared<LimitedWriteStream>(budget);
    expectThrowWithMessage<std::runtime_error>(
        [&] { header.writeTo(stream); },
        "Failed to write " + std::to_string(refused->width) + " bytes to stream!");
    // The stream keeps the complete fields before the refused one and no part of that field. For a
    // budget of 6 that is the four bytes of the magic.
    EXPECT_EQ(stream->bytes(), full.substr(0, refused->offset)) << budget;
  }
}

// Supplies dir_, the directory in which the tests below create their file or pipe.
class IndexHeaderFileTest : public testing_support::TemporaryDirectoryTest {};

TEST_F(IndexHeaderFileTest, HeaderAndBodyThroughAFile) {
  const std::string path = dir_ + "/index.bin";
  const IndexHeader written(17, SpaceType::InnerProduct, StorageDataType::Float8, 3.5f, true);
  {
    auto stream = std::make_shared<AtomicFileWriteStream>(path);
    written.writeTo(stream);
    writeScalar(*stream, std::uint64_t{0xABCD});
    // Comes after the last write, and the stream goes out of scope before the path is opened for
    // reading.
    stream->commit();
  }
  const std::shared_ptr<ReadStream> stream = std::make_shared<FileReadStream>(path);
  // 19 header bytes plus the 8 bytes of the integer that stands for the body.
  EXPECT_EQ(stream->totalSize(), static_cast<std::int64_t>(kIndexHeaderSize + 8));
  const auto read = readIndexHeader(stream);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->numDimensions, 17);
  EXPECT_EQ(read->largestNorm, 3.5f);
  EXPECT_TRUE(read->normAugmentation);
  EXPECT_EQ(stream->position(), static_cast<std::int64_t>(kIndexHeaderSize));
  std::uint64_t body = 0;
  readScalar(stream, body);
  EXPECT_EQ(body, 0xABCDu);
}

TEST_F(IndexHeaderFileTest, HeaderAndBodyThroughAPipe) {
  const std::string path = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Has to come before the reader is opened, since opening a pipe just for reading waits until
  // there is a writer.
  const int writer = ::open(path.c_str(), O_RDWR);  // does not block, keeps the pipe open
  ASSERT_GE(writer, 0);
  const std::shared_ptr<ReadStream> stream = std::make_shared<FileReadStream>(path);
  const IndexHeader written(4, SpaceType::Euclidean, StorageDataType::E4M3, 0.0f, false);
  const std::string bytes = headerBytes(written) + "body";
  // The 23 bytes fit into the pipe's buffer, so the write finishes although nobody is reading yet;
  // the test runs in a single thread.
  ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(writer);

  const auto read = readIndexHeader(stream);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->numDimensions, 4);
  EXPECT_EQ(read->storageDataType, StorageDataType::E4M3);
  char body[8] = {};
  // Asks for 8 bytes and gets the 4 that are left. The writer has to be closed by now, or the read
  // would wait for more data instead of seeing the end.
  ASSERT_EQ(stream->readBytes(body, sizeof(body)), 4);
  EXPECT_EQ(std::string(body, 4), "body");
}

TEST_F(IndexHeaderFileTest, BareBodyThroughAPipeKeepsItsFirstBytes) {
  const std::string path = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int writer = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  const std::shared_ptr<ReadStream> stream = std::make_shared<FileReadStream>(path);
  // A 64-bit 5 in little-endian order followed by a single 9. Its first four bytes are not the
  // magic, so no header is found.
  const std::string body = bytesOf({5, 0, 0, 0, 0, 0, 0, 0, 9});
  ASSERT_EQ(::write(writer, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(writer);

  EXPECT_EQ(readIndexHeader(stream), nullptr);
  // Starts with a value other than the expected 5, so a read that stored nothing would be noticed.
  // The pipe cannot be rewound, so getting 5 shows that the stream hands out the peeked bytes
  // again.
  std::uint64_t first = 1;
  readScalar(stream, first);
  EXPECT_EQ(first, 5u);
  std::uint8_t last = 0;
  // The 9 directly after the integer shows that no byte was lost or delivered twice.
  readScalar(stream, last);
  EXPECT_EQ(last, 9);
}

}  // namespace
}  // namespace quiver
