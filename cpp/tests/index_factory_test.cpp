/*
 * Saves small seeded indexes and loads them back, with the header in front or as bare graph bodies
 * described by the caller, and compares the result with the index that was saved. buildIndex and
 * savedBytes make the input, loadWithHeader or loadIndex reads it, and expectSameIndex, withTyped
 * and coreOf look into both sides. Other tests change header bytes, contradict the header, make
 * writes fail, or run damaged copies of a file in child processes. The helpers share one rule:
 * positions divisible by 8 are deleted, which buildIndex sets up and expectSameIndex relies on.
 */
#include "index/index_factory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "hnswalg/graph_invariants.h"
#include "hnswalg/graph_serialisation.h"
#include "index/storage_index.h"
#include "io/index_header.h"
#include "io/streams.h"
#include "persistence_test_support.h"
#include "storage_index_peer.h"
#include "test_support.h"

namespace quiver {
namespace {

using test::UnsizedReadStream;
using testing_support::getAt;
using testing_support::putAt;

// Ids differ from insertion positions, so a loader that mixed up the two would be noticed:
// position 8 has id 124.
std::uint64_t idFor(std::uint64_t i) { return 100 + 3 * i; }

// The capacity of 64 leaves room beyond the 40 or 60 vectors that the larger indexes hold, so a
// loaded one can take another without growing. On an inner-product index `augmentation` adds one
// stored component per vector.
IndexOptions optionsFor(SpaceType space, std::int32_t dims, bool augmentation = true) {
  IndexOptions options;
  options.space = space;
  options.numDimensions = dims;
  options.M = 8;
  options.efConstruction = 50;
  options.maxElements = 64;
  options.randomSeed = 7;
  options.normAugmentation = augmentation;
  return options;
}

std::vector<float> randomVector(std::mt19937& rng, std::int32_t dims) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> vector(static_cast<std::size_t>(dims));
  for (float& x : vector) x = uniform(rng);
  return vector;
}

// An index of `count` vectors with ids 100, 103, ..., every 8th deleted, query breadth 50.
std::shared_ptr<Index> buildIndex(StorageDataType storage, const IndexOptions& options,
                                  std::uint64_t count = 40) {
  auto index = createIndex(storage, options);
  // The vectors come from the options' seed, so two indexes with equal options begin with the same
  // vectors, whatever their counts.
  std::mt19937 rng(options.randomSeed);
  for (std::uint64_t i = 0; i < count; ++i)
    index->addItem(randomVector(rng, options.numDimensions), idFor(i));
  // Deletes positions 0, 8, 16, 24 and 32 of the default 40. Marked elements keep their place:
  // numElements and the element count in the file still say 40.
  for (std::uint64_t i = 0; i < count; i += 8) index->markDeleted(idFor(i));
  // Differs from the breadth of 10 that a loaded index starts with, so the round-trip test can
  // tell that this setting does not come back with the file.
  index->setEf(50);
  return index;
}

// Header and graph body as one string; dropping the first 19 bytes leaves the bare body.
std::string savedBytes(Index& index) {
  auto stream = std::make_shared<BufferWriteStream>();
  index.saveIndex(stream);
  return stream->bytes();
}

// Empty expectations leave the header as the only description of the data, so this does not suit a
// bare body.
std::shared_ptr<Index> loadWithHeader(const std::shared_ptr<ReadStream>& stream) {
  return loadIndex(stream, {});
}

std::shared_ptr<Index> loadWithHeader(const std::string& bytes) {
  return loadWithHeader(std::make_shared<BufferReadStream>(bytes));
}

// The typed index behind an Index, through whichever storage type it has.
template <typename Fn>
decltype(auto) withTyped(Index& index, Fn fn) {
  // The pointer casts give null for another storage type, and the final reference cast throws
  // std::bad_cast if none of the three fits. The calls of `fn` must all return the same type,
  // since the return type is deduced from all of them.
  if (auto* typed = dynamic_cast<StorageIndex<float>*>(&index)) return fn(*typed);
  if (auto* typed = dynamic_cast<StorageIndex<std::int8_t>*>(&index)) return fn(*typed);
  return fn(dynamic_cast<StorageIndex<E4M3>&>(index));
}

// The lambda names its reference return type because a lambda without one would return the graph
// by value; withTyped then passes the reference through unchanged. The result points into `index`
// and is valid only as long as that lives.
const GraphCore& coreOf(Index& index) {
  return withTyped(index,
                   [](auto& typed) -> const GraphCore& { return StorageIndexPeer::graph(typed); });
}

// The order in which an index lists its ids is not part of the comparison, so both sides are
// sorted.
std::vector<std::uint64_t> sortedIds(const Index& index) {
  std::vector<std::uint64_t> ids = index.ids();
  std::sort(ids.begin(), ids.end());
  return ids;
}

// `count` is the number of vectors inserted, deleted ones included. The original must follow
// buildIndex's deletion pattern, since the loop derives from the position alone which ids have to
// be refused.
void expectSameIndex(Index& original, Index& loaded, std::uint64_t count) {
  EXPECT_EQ(loaded.numDimensions(), original.numDimensions());
  EXPECT_EQ(loaded.space(), original.space());
  EXPECT_EQ(loaded.storageDataType(), original.storageDataType());
  EXPECT_EQ(loaded.numElements(), original.numElements());
  EXPECT_EQ(loaded.maxElements(), original.maxElements());
  EXPECT_EQ(loaded.M(), original.M());
  EXPECT_EQ(loaded.efConstruction(), original.efConstruction());
  EXPECT_EQ(sortedIds(loaded), sortedIds(original));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i % 8 == 0) {
      EXPECT_THROW(loaded.getVector(idFor(i)), std::runtime_error) << "deleted " << idFor(i);
    } else {
      EXPECT_EQ(loaded.getVector(idFor(i)), original.getVector(idFor(i))) << idFor(i);
    }
  }
  std::mt19937 rng(3);
  for (int q = 0; q < 5; ++q) {
    const std::vector<float> query = randomVector(rng, original.numDimensions());
    // The breadth is passed explicitly because the defaults of the two indexes differ, 50 against
    // 10. Distances are compared exactly: the same vectors searched by the same code leave no room
    // for a tolerance.
    const QueryResult expected = original.query(query, 5, 50);
    const QueryResult found = loaded.query(query, 5, 50);
    EXPECT_EQ(found.ids, expected.ids);
    EXPECT_EQ(found.distances, expected.distances);
  }
  withTyped(loaded, [&](auto& typed) {
    // Ids given by the caller do not move the counter to their own values: after 40 insertions it
    // stands at 40, although the largest id is 217.
    EXPECT_EQ(typed.nextId(), count);
    withTyped(original, [&](auto& before) {
      EXPECT_EQ(typed.largestNorm(), before.largestNorm());
      EXPECT_EQ(typed.normAugmentation(), before.normAugmentation());
    });
    return 0;
  });
}

using test::expectThrowWithMessage;

const SpaceType kSpaces[] = {SpaceType::Euclidean, SpaceType::InnerProduct, SpaceType::Cosine};
const StorageDataType kStorages[] = {StorageDataType::Float32, StorageDataType::Float8,
                                     StorageDataType::E4M3};

TEST(IndexFactory, RoundTripsEverySpaceAndStorageType) {
  for (const SpaceType space : kSpaces) {
    for (const StorageDataType storage : kStorages) {
      SCOPED_TRACE(spaceTypeName(space) + " " + storageDataTypeName(storage));
      auto original = buildIndex(storage, optionsFor(space, 5));
      const std::string bytes = savedBytes(*original);
      auto loaded = loadWithHeader(bytes);
      expectSameIndex(*original, *loaded, 40);
      EXPECT_EQ(loaded->ef(), 10);
      EXPECT_EQ(coreOf(*loaded).ef(), 10u);
      EXPECT_EQ(findInvariantViolation(coreOf(*loaded)), std::nullopt);
      // Saving the loaded copy must reproduce the file byte for byte, which also covers parts of
      // the graph that the few queries may not touch. It has to come before the insertion below,
      // which changes the index.
      EXPECT_EQ(savedBytes(*loaded), bytes);

      // Through a stream of unknown size, as from a pipe, the result is the same.
      auto piped = loadWithHeader(std::make_shared<UnsizedReadStream>(bytes));
      EXPECT_EQ(savedBytes(*piped), bytes);

      // A loaded index takes new vectors with fresh ids after the stored ones.
      std::mt19937 rng(11);
      // With no id given, the index takes one from its counter, 40 here. That id is free because
      // the stored ids start at 100.
      EXPECT_EQ(loaded->addItem(randomVector(rng, 5), std::nullopt), 40u);
      EXPECT_EQ(findInvariantViolation(coreOf(*loaded)), std::nullopt);
    }
  }
}

TEST(IndexFactory, KeepsTheAugmentationOfAnInnerProductIndex) {
  auto original = buildIndex(StorageDataType::Float32, optionsFor(SpaceType::InnerProduct, 4));
  const float largest = withTyped(*original, [](auto& typed) { return typed.largestNorm(); });
  // A norm of zero on both sides would let the later comparison pass without proving anything.
  ASSERT_GT(largest, 0.0f);
  auto loaded = loadWithHeader(savedBytes(*original));
  withTyped(*loaded, [&](auto& typed) {
    EXPECT_TRUE(typed.normAugmentation());
    EXPECT_EQ(typed.largestNorm(), largest);
    // Four dimensions given by the caller, plus one for the augmentation.
    EXPECT_EQ(typed.storedDimensionCount(), 5u);
    return 0;
  });
}

TEST(IndexFactory, PutsTheNineteenHeaderBytesInFrontOfTheGraphBody) {
  auto cosine = createIndex(StorageDataType::Float32, optionsFor(SpaceType::Cosine, 3));
  cosine->addItem({1.0f, 2.0f, 3.0f}, 1);
  const std::string bytes = savedBytes(*cosine);
  const unsigned char header[19] = {0x51, 0x55, 0x49, 0x56, 1, 0, 0, 0, 3, 0,
                                    0,    0,    2,    0x20, 0, 0, 0, 0, 0};
  ASSERT_GT(bytes.size(), 19u);
  EXPECT_EQ(0, std::memcmp(bytes.data(), header, 19));
  auto body = std::make_shared<BufferWriteStream>();
  // The part after the header must be exactly what the graph writes on its own; the tests that cut
  // off the header to get a bare body depend on it.
  StorageIndexPeer::graph(dynamic_cast<StorageIndex<float>&>(*cosine)).saveIndex(body);
  EXPECT_EQ(bytes.substr(19), body->bytes());

  auto inner = buildIndex(StorageDataType::Float8, optionsFor(SpaceType::InnerProduct, 4));
  const std::string innerBytes = savedBytes(*inner);
  EXPECT_EQ(innerBytes.substr(0, 4), "QUIV");
  EXPECT_EQ(getAt<std::int32_t>(innerBytes, kIndexHeaderVersionOffset), 1);
  // The header holds the caller's 4 dimensions, without the extra component that the augmentation
  // stores.
  EXPECT_EQ(getAt<std::int32_t>(innerBytes, kIndexHeaderNumDimensionsOffset), 4);
  EXPECT_EQ(innerBytes[kIndexHeaderSpaceOffset], 1);
  EXPECT_EQ(static_cast<unsigned char>(innerBytes[kIndexHeaderStorageDataTypeOffset]), 0x10);
  EXPECT_EQ(getAt<float>(innerBytes, kIndexHeaderLargestNormOffset),
            dynamic_cast<StorageIndex<std::int8_t>&>(*inner).largestNorm());
  EXPECT_EQ(innerBytes[kIndexHeaderNormAugmentationOffset], 1);
  // The count includes the five deleted elements.
  EXPECT_EQ(getAt<std::uint64_t>(innerBytes, 19 + kGraphBodyElementCountOffset), 40u);
}

TEST(IndexFactory, LoadsBareGraphBodiesWithTheCallersParameters) {
  for (const SpaceType space : kSpaces) {
    for (const StorageDataType storage : kStorages) {
      SCOPED_TRACE(spaceTypeName(space) + " " + storageDataTypeName(storage));
      // Augmentation is off because its flag and the largest norm travel in the header, which a
      // bare body lacks; with it on, the body would not fit the dimension count passed below.
      auto original = buildIndex(storage, optionsFor(space, 5, false));
      const std::string body = savedBytes(*original).substr(kIndexHeaderSize);
      auto loaded = loadIndex(std::make_shared<BufferReadStream>(body), {space, 5, storage});
      expectSameIndex(*original, *loaded, 40);
      const std::string again = savedBytes(*loaded);
      // Saving writes a header even though the index was loaded without one.
      EXPECT_EQ(again.size(), body.size() + 19);
      EXPECT_EQ(again.substr(19), body);
    }
  }
  // An augmented body holds one component more than a headerless load expects.
  auto augmented = buildIndex(StorageDataType::Float32, optionsFor(SpaceType::InnerProduct, 4));
  const std::string body = savedBytes(*augmented).substr(kIndexHeaderSize);
  // Each component takes 4 bytes. Four of them make the expected 92 bytes, 16 for the vector and
  // 76 for the rest of the record; the augmentation's fifth component makes 96.
  expectThrowWithMessage<std::domain_error>(
      [&] {
        loadIndexWithoutHeader(StorageDataType::Float32, std::make_shared<BufferReadStream>(body),
                               SpaceType::InnerProduct, 4);
      },
      "Storage data type does not match the index data being loaded; expected 92 bytes per "
      "element, but loaded data "
      "contains 96 bytes per element. Data being loaded might not be a Quiver index, may be "
      "corrupt, or may be using "
      "a different storage data type.");
}

TEST(IndexFactory, RejectsHeadersThatDoNotDescribeTheBody) {
  auto index = buildIndex(StorageDataType::Float32, optionsFor(SpaceType::Euclidean, 4));
  const std::string bytes = savedBytes(*index);

  // A null header stands for data without metadata. This function takes no parameters from the
  // caller to use instead, so it has to refuse.
  expectThrowWithMessage<std::domain_error>(
      [&] { loadIndexWithHeader(nullptr, std::make_shared<BufferReadStream>(bytes)); },
      "The provided file contains no Quiver parameter metadata. Please specify the number of "
      "dimensions, SpaceType, "
      "and StorageDataType that this index contains.");

  std::string unknownStorage = bytes;
  // 0x40 is 64 in decimal, which is how the message prints it.
  unknownStorage[kIndexHeaderStorageDataTypeOffset] = 0x40;
  expectThrowWithMessage<std::domain_error>([&] { loadWithHeader(unknownStorage); },
                                            "Unknown storage data type: 64");
  // The same unknown value, this time passed by the caller instead of read from the header, must
  // give the same message.
  expectThrowWithMessage<std::domain_error>(
      [&] {
        loadIndexWithoutHeader(static_cast<StorageDataType>(0x40),
                               std::make_shared<BufferReadStream>(bytes), SpaceType::Euclidean, 4);
      },
      "Unknown storage data type: 64");

  std::string unknownSpace = bytes;
  unknownSpace[kIndexHeaderSpaceOffset] = 3;
  expectThrowWithMessage<std::runtime_error>(
      [&] { loadWithHeader(unknownSpace); },
      "Space must be one of Euclidean, InnerProduct, or Cosine.");

  std::string fewerDimensions = bytes;
  // Three floats take 12 bytes beside the other 76 of a record, so the header now promises 88
  // while the body holds 92.
  putAt<std::int32_t>(fewerDimensions, kIndexHeaderNumDimensionsOffset, 3);
  expectThrowWithMessage<std::domain_error>(
      [&] { loadWithHeader(fewerDimensions); },
      "Storage data type does not match the index data being loaded; expected 88 bytes per "
      "element, but loaded data "
      "contains 92 bytes per element. Data being loaded might not be a Quiver index, may be "
      "corrupt, or may be using "
      "a different storage data type.");

  std::string otherStorage = bytes;
  otherStorage[kIndexHeaderStorageDataTypeOffset] = 0x30;
  // Only the type of the exception is checked here, not its text.
  EXPECT_THROW(loadWithHeader(otherStorage), std::domain_error);

  // The member loadIndex refuses both a stream and a path; loading goes through the free
  // functions, which return a new index. The refused calls must leave the 40 elements in place.
  expectThrowWithMessage<std::runtime_error>(
      [&] { index->loadIndex(std::make_shared<BufferReadStream>(bytes)); }, "Not implemented.");
  expectThrowWithMessage<std::runtime_error>(
      [&] { index->loadIndex(std::string("/tmp/anything")); }, "Not implemented.");
  EXPECT_EQ(index->numElements(), 40u);
}

// The caller's expectations: checked against a header in a fixed order, and required to
// describe a bare body; each failure carries the kind a caller words for itself.
TEST(IndexFactory, ChecksTheCallersExpectationsAndNamesTheFailure) {
  auto index = buildIndex(StorageDataType::Float32, optionsFor(SpaceType::Euclidean, 4));
  const std::string bytes = savedBytes(*index);
  const std::string body = bytes.substr(kIndexHeaderSize);
  struct Case {
    // Points at `bytes` or `body` above, both of which outlive the cases.
    const std::string* data;
    LoadExpectations expected;
    LoadFailure kind;
    std::string message;
  };
  // The first three cases fix the order of the checks against a header. The first contradicts the
  // file on storage, space and dimensions and is told of the storage; the second leaves the
  // storage open and is told of the space; the third is wrong on the dimensions alone. The last
  // three describe a bare body with a missing dimension count, an impossible one, and an unknown
  // storage type.
  const std::vector<Case> cases = {
      {&bytes,
       {SpaceType::Cosine, 8, StorageDataType::Float8},
       LoadFailure::StorageMismatch,
       "Provided storage data type (Float8) does not match the data type used in this file "
       "(Float32)."},
      {&bytes,
       {SpaceType::Cosine, 8, std::nullopt},
       LoadFailure::SpaceMismatch,
       "Provided space type (Cosine) does not match the space type used in this file "
       "(Euclidean)."},
      {&bytes,
       {SpaceType::Euclidean, 8, StorageDataType::Float32},
       LoadFailure::DimensionsMismatch,
       "Provided number of dimensions (8) does not match the number of dimensions used in this "
       "file (4)."},
      {&body,
       {SpaceType::Euclidean, std::nullopt, StorageDataType::Float32},
       LoadFailure::NoMetadata,
       "The data has no metadata. Please provide space, numDimensions, and storageDataType "
       "options."},
      {&body,
       {std::nullopt, -3, std::nullopt},
       LoadFailure::NoMetadata,
       "numDimensions must be at least 1; got -3."},
      {&body,
       {std::nullopt, 4, static_cast<StorageDataType>(8)},
       LoadFailure::UnknownStorage,
       "Unknown storage data type received."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      loadIndex(std::make_shared<BufferReadStream>(*c.data), c.expected);
      // Reached only if loadIndex returned. An exception other than LoadError is not caught here
      // and fails the test by itself.
      ADD_FAILURE() << "the load succeeded";
    } catch (const LoadError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // Matching expectations, and a body with only its dimension count given (Euclidean,
  // Float32), both load.
  expectSameIndex(*index,
                  *loadIndex(std::make_shared<BufferReadStream>(bytes),
                             {SpaceType::Euclidean, 4, StorageDataType::Float32}),
                  40);
  expectSameIndex(
      *index, *loadIndex(std::make_shared<BufferReadStream>(body), {std::nullopt, 4, std::nullopt}),
      40);
}

TEST(IndexFactory, SavesToAPathWithoutEverDestroyingAGoodFile) {
  const testing_support::TemporaryDirectory directory;
  const std::string path = directory.file("index.quiv");
  auto index = buildIndex(StorageDataType::E4M3, optionsFor(SpaceType::Cosine, 6));
  index->saveIndex(path);
  const std::string saved = testing_support::readFile(path);
  EXPECT_EQ(saved, savedBytes(*index));
  auto loaded = loadWithHeader(std::make_shared<FileReadStream>(path));
  expectSameIndex(*index, *loaded, 40);

  // Same options but 60 vectors, so a file replaced by this save would differ from `saved`.
  auto bigger = buildIndex(StorageDataType::E4M3, optionsFor(SpaceType::Cosine, 6), 60);
  // Sixty elements need more than 300 bytes, so the write breaks off at the limit. A result of 0
  // means that the save failed with the expected message.
  EXPECT_EQ(testing_support::saveUnderFileSizeLimit(300, [&] { bigger->saveIndex(path); }), 0)
      << "1: the save reported success; 2: with another message; -1: the child died";
  EXPECT_EQ(testing_support::readFile(path), saved);
  // The directory must hold nothing but the old file, so a temporary file left behind by the
  // failed save also fails the test.
  EXPECT_EQ(directory.entries(), std::vector<std::string>{"index.quiv"});

  // /dev/full can be opened but fails writes as a full disk does, so this reaches the write error
  // and not the open error tested next.
  expectThrowWithMessage<std::runtime_error>(
      [&] { index->saveIndex(std::string("/dev/full")); },
      "Failed to write " + std::to_string(saved.size()) + " bytes to stream!");
  const std::string missing = directory.file("missing/index.quiv");
  // errno 2 is ENOENT, as the parent directory does not exist. The message must name the path that
  // the caller gave.
  expectThrowWithMessage<std::runtime_error>(
      [&] { index->saveIndex(missing); }, "Failed to open file for writing (errno 2): " + missing);
}

// Every truncation and every single-byte change (two masks per offset) of a whole saved
// index, header included, loaded the way the binding loads, each in a child process: the
// load throws a std::exception or gives an index whose graph passes the invariant check and
// that answers queries and takes new vectors. The truncations are also read as from a pipe;
// changed bodies through such a stream are the graph body test's.
TEST(IndexFactory, NoTruncationOrByteFlipCrashesTheLoader) {
  auto index = buildIndex(StorageDataType::Float8, optionsFor(SpaceType::InnerProduct, 4), 12);
  const std::string bytes = savedBytes(*index);
  // One cut for each length from 0 to size - 1, plus two changes per byte. The cases from perKind
  // on repeat just the cuts on a stream of unknown size, which makes four cases per byte of the
  // file in all.
  const std::size_t perKind = 3 * bytes.size();
  const std::size_t capacityAt = kIndexHeaderSize + kGraphBodyCapacityOffset;

  const auto runCase = [&](std::size_t caseIndex) -> std::optional<std::string> {
    const bool sized = caseIndex < perKind;
    const std::size_t k = sized ? caseIndex : caseIndex - perKind;
    std::string variant = bytes;
    std::string what;
    if (k < bytes.size()) {
      variant.resize(k);
      what = "cut at " + std::to_string(k);
    } else {
      // After the cuts, cases come in pairs per byte: the even one flips all bits, the odd one the
      // lowest. In a file of 1000 bytes, k = 1005 gives offset 5 / 2 = 2 and mask 0x01.
      const std::size_t offset = (k - bytes.size()) / 2;
      const unsigned char mask = (k - bytes.size()) % 2 == 0 ? 0xFF : 0x01;
      // Under sanitizers, a capacity changed in these bytes is a valid index of millions of
      // slots, which the address-space limit cannot hold back there.
      if (QUIVER_TEST_SANITIZED_MEMORY && (offset == capacityAt + 2 || offset == capacityAt + 3)) {
        // An empty result counts as a pass, so returning here skips the case.
        return std::nullopt;
      }
      variant[offset] = static_cast<char>(variant[offset] ^ mask);
      what = "byte " + std::to_string(offset) + " ^ " + std::to_string(mask);
    }
    what += sized ? " (size-known)" : " (size unknown)";

    std::shared_ptr<Index> loaded;
    try {
      std::shared_ptr<ReadStream> stream;
      if (sized) {
        stream = std::make_shared<BufferReadStream>(variant);
      } else {
        stream = std::make_shared<UnsizedReadStream>(variant);
      }
      // Without a header the bytes are read as the body of this index's parameters.
      loaded = loadIndex(stream, {SpaceType::InnerProduct, 4, StorageDataType::Float8});
    } catch (const std::exception&) {
      // Refusing damaged data is a correct outcome. So is running out of memory, since
      // std::bad_alloc derives from std::exception.
      return std::nullopt;
    }
    // A changed file may still load; then its graph must be consistent before the query and the
    // insertion below walk through it.
    if (auto violation = findInvariantViolation(coreOf(*loaded)))
      return what + ": loaded, but " + *violation;
    // The length comes from the loaded index, not from the 4 it was built with, because the
    // changed byte may lie in the header's dimension count.
    const std::vector<float> vector(static_cast<std::size_t>(loaded->numDimensions()), 0.25f);
    try {
      loaded->query(vector, 1, 0);
    } catch (const std::exception&) {
    }
    try {
      // The id lies far above the 100 to 133 given to the stored vectors, so this is meant as a
      // fresh insertion, not an update.
      loaded->addItem(vector, std::uint64_t{1} << 60);
    } catch (const std::exception&) {
    }
    // Runs after a refused insertion too: a throw must not leave the graph half changed.
    if (auto violation = findInvariantViolation(coreOf(*loaded)))
      return what + ": after adding, " + *violation;
    return std::nullopt;
  };
  // The limit is 1 GiB. A changed count or capacity can ask for far more, and under the limit that
  // allocation fails instead of using up the machine's memory.
  const auto prepare = [] { testing_support::limitAddressSpace(std::uint64_t{1} << 30); };
  const std::vector<std::string> failures =
      testing_support::runIsolated(perKind + bytes.size(), runCase, prepare);
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace quiver
