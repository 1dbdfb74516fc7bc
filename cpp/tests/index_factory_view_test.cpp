// Read-only views of whole index files (viewIndex): the index a load of the same file gives,
// the same refusals of bad files and expectations, writes refused, and a file replaced by a
// save while it is viewed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/index_errors.h"
#include "hnswalg/graph_invariants.h"
#include "hnswalg/graph_serialisation.h"
#include "index/index_factory.h"
#include "index/storage_index.h"
#include "io/index_header.h"
#include "io/streams.h"
#include "persistence_test_support.h"
#include "storage_index_peer.h"
#include "test_support.h"

namespace quiver {
namespace {

using test::expectThrowWithMessage;
using test::messageOf;
using testing_support::readFile;
using testing_support::TemporaryDirectory;
using testing_support::writeFile;

// The ids start at 100 and step by 3, so an id is not equal to its insertion number: i = 0 gives
// 100 and i = 4 gives 112. Mixing up the two would show as a wrong or unknown id.
std::uint64_t idFor(std::uint64_t i) { return 100 + 3 * i; }

// The capacity of 90 stays above the largest index built here (80 vectors), so no test has to
// resize and saved files have unused room. The fixed seed keeps the builds repeatable.
IndexOptions optionsFor(SpaceType space, std::int32_t dims) {
  IndexOptions options;
  options.space = space;
  options.numDimensions = dims;
  options.M = 6;
  options.efConstruction = 40;
  options.maxElements = 90;
  options.randomSeed = 7;
  return options;
}

// Draws from the caller's generator and advances it, so repeated calls give different vectors
// while the same seed and call order give the same sequence.
std::vector<float> randomVector(std::mt19937& rng, std::int32_t dims) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> vector(static_cast<std::size_t>(dims));
  for (float& x : vector) x = uniform(rng);
  return vector;
}

// `count` vectors with ids 100, 103, ..., every 7th deleted.
std::shared_ptr<Index> buildIndex(StorageDataType storage, const IndexOptions& options,
                                  std::uint64_t count, std::uint32_t seed = 3) {
  auto index = createIndex(storage, options);
  std::mt19937 rng(seed);
  // The vectors come from one generator in insertion order, so a longer index built with the same
  // seed and dimensions starts with the same vectors.
  for (std::uint64_t i = 0; i < count; ++i)
    index->addItem(randomVector(rng, options.numDimensions), idFor(i));
  // Deletion starts at i = 0, so idFor(0) is deleted and idFor(1) is live in an index of two or
  // more vectors. Other tests rely on both. With 70 vectors, i = 0, 7, ..., 63 are deleted, ten in
  // total.
  for (std::uint64_t i = 0; i < count; i += 7) index->markDeleted(idFor(i));
  return index;
}

// Serialises through memory rather than a file. This works for a view as well, so two indexes can
// be compared as whole byte strings.
std::string savedBytes(Index& index) {
  auto stream = std::make_shared<BufferWriteStream>();
  index.saveIndex(stream);
  return stream->bytes();
}

// With the default expectations nothing is demanded of the file, and its own header has to
// describe the index.
std::shared_ptr<Index> loadBytes(const std::string& bytes, const LoadExpectations& expected = {}) {
  return loadIndex(std::make_shared<BufferReadStream>(bytes), expected);
}

// Sorting makes the comparison independent of the order in which ids() happens to list them.
std::vector<std::uint64_t> sortedIds(const Index& index) {
  std::vector<std::uint64_t> ids = index.ids();
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Everything a reader of the index can ask, the same from both.
void expectSameReads(Index& expected, Index& found, std::uint64_t count) {
  EXPECT_EQ(found.numDimensions(), expected.numDimensions());
  EXPECT_EQ(found.space(), expected.space());
  EXPECT_EQ(found.storageDataType(), expected.storageDataType());
  EXPECT_EQ(found.numElements(), expected.numElements());
  EXPECT_EQ(found.maxElements(), expected.maxElements());
  EXPECT_EQ(found.M(), expected.M());
  EXPECT_EQ(found.efConstruction(), expected.efConstruction());
  EXPECT_EQ(found.ef(), expected.ef());
  EXPECT_EQ(found.idCount(), expected.idCount());
  EXPECT_EQ(sortedIds(found), sortedIds(expected));
  EXPECT_EQ(found.deletedCount(), expected.deletedCount());
  // Runs two past the last vector added, so unknown ids are asked for too: with a count of 70,
  // idFor(70) = 310 and idFor(71) = 313 were never stored.
  for (std::uint64_t i = 0; i < count + 2; ++i) {
    EXPECT_EQ(found.hasId(idFor(i)), expected.hasId(idFor(i)));
    // Compares the error text of both lookups, so an id that one index refuses must be refused by
    // the other with the same words.
    EXPECT_EQ(messageOf([&] { found.getVector(idFor(i)); }),
              messageOf([&] { expected.getVector(idFor(i)); }));
    // Stored values are compared for live elements; the multiples of 7 were deleted by buildIndex,
    // and for them the message comparison above has to do.
    if (expected.hasId(idFor(i)) && i % 7 != 0) {
      EXPECT_EQ(found.getVector(idFor(i)), expected.getVector(idFor(i)));
    }
  }
  const std::int32_t dims = expected.numDimensions();
  std::mt19937 rng(9);
  // The six queries are run singly here and kept as rows for the batch queries below, so both
  // paths see the same input.
  Matrix<float> queries(6, dims);
  for (std::int64_t r = 0; r < queries.rows(); ++r) {
    const std::vector<float> query = randomVector(rng, dims);
    std::copy(query.begin(), query.end(), queries.row(r));
    const QueryResult want = expected.query(query, 5, 30);
    const QueryResult got = found.query(query, 5, 30);
    EXPECT_EQ(got.ids, want.ids);
    // Distances are compared exactly, without a tolerance, because both indexes hold the same
    // stored bytes and should compute the same result.
    EXPECT_EQ(got.distances, want.distances);
    // idFor(1) is used because it is live whenever the count is at least 2; idFor(0) is deleted.
    EXPECT_EQ(found.getDistance(query, expected.getVector(idFor(1))),
              expected.getDistance(query, expected.getVector(idFor(1))));
  }
  const BatchQueryResult want = expected.query(queries, 4, 2, 0);
  const BatchQueryResult got = found.query(queries, 4, 2, 0);
  // 24 is 6 query rows times 4 neighbours, the whole id matrix. Changing either number means
  // changing this one as well.
  EXPECT_EQ(std::vector<std::uint64_t>(got.ids.data(), got.ids.data() + 24),
            std::vector<std::uint64_t>(want.ids.data(), want.ids.data() + 24));
  IdFilter filter;
  // Every third id is allowed, which includes some deleted ones: i = 0 and i = 21 are multiples of
  // both 3 and 7. The filter and the deletion marks therefore have to work together.
  for (std::uint64_t i = 0; i < count; i += 3) filter.ids.push_back(idFor(i));
  const BatchQueryResult wantAmong = expected.query(queries, 4, 2, 0, filter);
  const BatchQueryResult gotAmong = found.query(queries, 4, 2, 0, filter);
  EXPECT_EQ(std::vector<std::uint64_t>(gotAmong.ids.data(), gotAmong.ids.data() + 24),
            std::vector<std::uint64_t>(wantAmong.ids.data(), wantAmong.ids.data() + 24));
  // Comes last, so it also shows a difference that the queries above may have left behind. The
  // byte comparison covers saved state that no single read reports.
  EXPECT_EQ(savedBytes(found), savedBytes(expected));
}

TEST(IndexViewTest, AViewReadsLikeALoadOfTheSameFileInEverySpaceAndStorageType) {
  TemporaryDirectory directory;
  for (const StorageDataType storage :
       {StorageDataType::Float32, StorageDataType::Float8, StorageDataType::E4M3}) {
    for (const SpaceType space :
         {SpaceType::Euclidean, SpaceType::InnerProduct, SpaceType::Cosine}) {
      SCOPED_TRACE(storageDataTypeName(storage) + " " + spaceTypeName(space));
      const auto original = buildIndex(storage, optionsFor(space, 5), 70);
      // The same path is saved again for each combination. The view of the previous round has gone
      // out of scope by then.
      const std::string path = directory.file("index");
      original->saveIndex(path);
      const auto loaded = loadBytes(readFile(path));
      const auto view = viewIndex(path, {});
      EXPECT_TRUE(view->isView());
      EXPECT_FALSE(loaded->isView());
      expectSameReads(*loaded, *view, 70);
      EXPECT_EQ(savedBytes(*view), readFile(path));
      // Done after the comparison, because expectSameReads also compares ef(). Changing ef is a
      // search setting that a view accepts, unlike the writes in the next test.
      view->setEf(25);
      EXPECT_EQ(view->ef(), 25);
    }
  }
}

TEST(IndexViewTest, RefusesEveryWriteNamingIt) {
  TemporaryDirectory directory;
  const auto original = buildIndex(StorageDataType::Float32, optionsFor(SpaceType::Cosine, 4), 20);
  const std::string path = directory.file("index");
  original->saveIndex(path);
  const auto view = viewIndex(path, {});
  const std::vector<float> vector = {0.1f, 0.2f, 0.3f, 0.4f};
  Matrix<float> rows(2, 4);
  // The common tail of the refusals. The operation name goes in front, giving for example
  // "resize() cannot change a read-only view of an index file; ...".
  const std::string refused =
      " cannot change a read-only view of an index file; load the file without the view "
      "option for an index that can be changed.";
  // The targets fit the state of the index: idFor(1) is live and can be marked, idFor(0) is
  // deleted and can be unmarked, and 100 is above the capacity of 90. addItem() is tried both with
  // a new id and with one in use.
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"addItem()", [&] { view->addItem(vector, std::nullopt); }},
      {"addItem()", [&] { view->addItem(vector, idFor(1)); }},
      {"addItems()", [&] { view->addItems(rows, {}, 1); }},
      {"markDeleted()", [&] { view->markDeleted(idFor(1)); }},
      {"unmarkDeleted()", [&] { view->unmarkDeleted(idFor(0)); }},
      {"resize()", [&] { view->resize(100); }},
      {"Reusing deleted slots", [&] { view->setReuseDeletedSlots(true); }},
  };
  for (const auto& [operation, write] : writes) {
    SCOPED_TRACE(operation);
    expectThrowWithMessage<ReadOnlyViewError>(write, operation + refused);
  }
  // A refused write must leave nothing half done, so after all the attempts the view still saves
  // to the bytes of its file.
  EXPECT_EQ(savedBytes(*view), readFile(path));
}

// Header, expectations and bare bodies: a view accepts and refuses what a load does, with the
// same errors.
TEST(IndexViewTest, WeighsHeadersAndExpectationsAsALoadDoes) {
  TemporaryDirectory directory;
  const auto original = buildIndex(StorageDataType::Float8, optionsFor(SpaceType::Cosine, 4), 30);
  const std::string saved = savedBytes(*original);
  // Cutting off the header leaves a bare body, which does not say its space, dimensions or storage
  // type; the expectations have to supply them.
  const std::string body = saved.substr(kIndexHeaderSize);
  std::string version2 = saved;
  // Offset 4 holds the version, right after the four magic bytes.
  testing_support::putAt<std::int32_t>(version2, 4, 2);
  std::string unknownStorage = saved;
  // Offset 13 is the storage type byte. The header reader carries an unknown value as it is, so
  // the refusal has to come from the step that builds the index.
  unknownStorage[13] = 0x40;
  struct Case {
    const char* name;
    std::string bytes;
    LoadExpectations expected;
  };
  const std::vector<Case> cases = {
      {"as saved", saved, {}},
      {"matching expectations", saved, {SpaceType::Cosine, 4, StorageDataType::Float8}},
      {"another storage type", saved, {std::nullopt, std::nullopt, StorageDataType::Float32}},
      {"another space", saved, {SpaceType::Euclidean, std::nullopt, std::nullopt}},
      {"other dimensions", saved, {std::nullopt, 8, std::nullopt}},
      {"version 2", version2, {}},
      {"unknown storage type", unknownStorage, {}},
      {"bare body described", body, {SpaceType::Cosine, 4, StorageDataType::Float8}},
      {"bare body of another type", body, {SpaceType::Cosine, 4, StorageDataType::Float32}},
      {"bare body undescribed", body, {}},
      {"bare body without dimensions", body, {SpaceType::Cosine, 0, StorageDataType::Float8}},
      {"three bytes", saved.substr(0, 3), {}},
      {"header cut", saved.substr(0, 12), {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = directory.file("index");
    writeFile(path, c.bytes);
    // Both pointers stay null when the call throws, since the assignment is then not reached. The
    // check after the message comparison depends on that.
    std::shared_ptr<Index> loaded;
    std::shared_ptr<Index> view;
    const std::string loadFailure =
        messageOf([&] { loaded = loadIndex(std::make_shared<FileReadStream>(path), c.expected); });
    const std::string viewFailure = messageOf([&] { view = viewIndex(path, c.expected); });
    // No message is spelled out in the table: the load's own outcome is the reference, for
    // refusals and for successes.
    EXPECT_EQ(viewFailure, loadFailure);
    if (loaded && view) expectSameReads(*loaded, *view, 30);
  }
}

// Saves write a new file and rename it over the old one: a view of the old file keeps reading
// it, a new view reads the new one, and a view may be saved over its own file.
TEST(IndexViewTest, KeepsReadingItsFileWhenASaveReplacesIt) {
  TemporaryDirectory directory;
  const std::string path = directory.file("index");
  const auto first = buildIndex(StorageDataType::Float32, optionsFor(SpaceType::Euclidean, 6), 50);
  // Another seed and another count, so the two files differ in both content and size and cannot be
  // taken for each other.
  const auto second =
      buildIndex(StorageDataType::Float32, optionsFor(SpaceType::Euclidean, 6), 80, 99);
  first->saveIndex(path);
  const std::string firstBytes = readFile(path);
  const auto view = viewIndex(path, {});

  second->saveIndex(path);
  // Confirms that the path now holds the second index. Without this, a view that still reads the
  // first one would prove nothing.
  ASSERT_EQ(readFile(path), savedBytes(*second));
  expectSameReads(*first, *view, 50);
  EXPECT_EQ(savedBytes(*view), firstBytes);
  // The count includes the deleted elements: 80 were added and 12 of them marked deleted.
  EXPECT_EQ(viewIndex(path, {})->numElements(), 80u);

  // The path holds the second index at this point, so this save puts the first one's bytes back,
  // read from a file that no longer has that name.
  view->saveIndex(path);
  EXPECT_EQ(readFile(path), firstBytes);
  expectSameReads(*first, *view, 50);
}

// Every truncation and single-byte change (two masks per offset) of a saved Float32 index,
// each viewed and loaded in a child process. A view must never crash, and must agree with the
// load: it refuses at open exactly what the load refuses with the same message, unless the
// load's reason is one a view checks where it is used (links, labels: a message about an
// element); then every member either works or throws. When both open, they read alike.
TEST(IndexViewTest, NoTruncationOrByteFlipCrashesAViewOrMakesItDisagreeWithALoad) {
  const auto original =
      buildIndex(StorageDataType::Float32, optionsFor(SpaceType::Euclidean, 3), 12);
  const std::string bytes = savedBytes(*original);
  // One case per truncated length from 0 to size - 1, then two per byte offset. The unchanged file
  // is not among them.
  const std::size_t cases = 3 * bytes.size();
  // Position of the capacity field in the whole file: its offset within the graph body plus the
  // header in front of it.
  const std::size_t capacityAt = kIndexHeaderSize + kGraphBodyCapacityOffset;
  const std::string deferred = "Index seems to be corrupted or unsupported. Element ";
  TemporaryDirectory directory;

  const auto runCase = [&](std::size_t k) -> std::optional<std::string> {
    std::string variant = bytes;
    std::string what;
    if (k < bytes.size()) {
      variant.resize(k);
      what = "cut at " + std::to_string(k);
    } else {
      // The cases after the truncations come in pairs. With a file of N bytes, k = N + 5 gives
      // offset 2 and mask 0x01, and k = N + 4 gives the same offset with 0xFF.
      const std::size_t offset = (k - bytes.size()) / 2;
      const unsigned char mask = (k - bytes.size()) % 2 == 0 ? 0xFF : 0x01;
      // A load of a capacity changed here allocates millions of slots, which the address-space
      // limit cannot hold back under sanitizers.
      if (QUIVER_TEST_SANITIZED_MEMORY && (offset == capacityAt + 2 || offset == capacityAt + 3)) {
        return std::nullopt;
      }
      variant[offset] = static_cast<char>(variant[offset] ^ mask);
      what = "byte " + std::to_string(offset) + " ^ " + std::to_string(mask);
    }
    const std::string path = directory.file("case" + std::to_string(k));
    writeFile(path, variant);
    // Describes the undamaged index. If a flip hits the magic, the file counts as a bare body, and
    // this description lets both readers go on instead of stopping there.
    const LoadExpectations expected{SpaceType::Euclidean, 3, StorageDataType::Float32};
    std::shared_ptr<Index> loaded;
    std::shared_ptr<Index> view;
    const std::string loadFailure =
        messageOf([&] { loaded = loadIndex(std::make_shared<FileReadStream>(path), expected); });
    const std::string viewFailure = messageOf([&] { view = viewIndex(path, expected); });
    // Removed while the view is still in use: what it already holds open must stay readable
    // without the name, as in the replacement test.
    std::remove(path.c_str());
    if (!view) {
      // If the load succeeded where the view failed, the two texts differ as well, so this one
      // comparison covers both kinds of disagreement.
      if (viewFailure != loadFailure)
        return what + ": the view failed with \"" + viewFailure + "\", the load with \"" +
               loadFailure + "\"";
      return std::nullopt;
    }
    // A view checks links and labels where it uses them, and allocates nothing for the
    // capacity a file claims.
    if (!loaded && loadFailure.rfind(deferred, 0) != 0 &&
        loadFailure.rfind("Not enough memory", 0) != 0) {
      return what + ": the view opened, but the load failed with \"" + loadFailure + "\"";
    }
    const std::int32_t dims = view->numDimensions();
    if (dims > 64) return std::nullopt;
    std::vector<std::string> reads;
    // Turns the outcome of a read into text, so a result and an exception can be compared alike.
    // The std::logic_error handler has to stand first, because that type derives from
    // std::exception and would otherwise be caught by the general one.
    const auto read = [&](const std::function<std::string()>& fn) {
      try {
        reads.push_back(fn());
      } catch (const std::logic_error& error) {
        reads.push_back(std::string("internal failure: ") + error.what());
      } catch (const std::exception& error) {
        reads.push_back(std::string("failed: ") + error.what());
      }
    };
    const std::vector<float> query(static_cast<std::size_t>(dims), 0.25f);
    const auto idsText = [](const std::vector<std::uint64_t>& ids) {
      std::string text;
      for (const std::uint64_t id : ids) text += std::to_string(id) + " ";
      return text;
    };
    const auto probe = [&](Index& index) {
      // The list is shared by both calls of probe, so it is emptied first; the return hands back a
      // copy that the second call does not change.
      reads.clear();
      read([&] { return idsText(index.query(query, 3, 0).ids); });
      read([&] { return idsText(index.query(query, 2, 0, IdFilter{{idFor(1), idFor(2)}}).ids); });
      read([&] { return std::to_string(index.hasId(idFor(3))); });
      read([&] { return std::to_string(index.getVector(idFor(4)).size()); });
      read([&] { return idsText(sortedIds(index)); });
      read([&] { return savedBytes(index); });
      return reads;
    };
    const std::vector<std::string> fromView = probe(*view);
    // An internal failure fails the case even if the load gives the same one. Other exceptions are
    // acceptable results here.
    for (const std::string& result : fromView) {
      if (result.rfind("internal failure", 0) == 0) return what + ": " + result;
    }
    // Needs a loaded index to compare with. Where the load refused for a permitted reason, it is
    // enough that the view's reads came back without an internal failure.
    if (loaded && probe(*loaded) != fromView) return what + ": the view read otherwise";
    return std::nullopt;
  };
  // Limits the address space to 1 GiB, so a damaged size that asks for a huge allocation ends in
  // an error instead of using up the machine's memory.
  const auto prepare = [] { testing_support::limitAddressSpace(std::uint64_t{1} << 30); };
  const std::vector<std::string> failures = testing_support::runIsolated(cases, runCase, prepare);
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace quiver
