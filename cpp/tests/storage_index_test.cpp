/*
 * Exercises a typed index through its calls for building, adding, reading back, measuring and
 * querying, over float, int8 and E4M3 storage and the three spaces. Expected errors are compared
 * by their exact text, so changing the wording of an error breaks these tests. Small indexes hold
 * hand-picked vectors whose distances can be worked out on paper, while larger ones take seeded
 * random rows. Where a call must leave the index alone, its saved bytes are taken before and after
 * and compared. The graph behind the index is opened through StorageIndexPeer just to cut its
 * links, a state that the ordinary calls used here do not produce.
 */
#include "index/storage_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "base/index_errors.h"
#include "graph_test_support.h"
#include "hnswalg/hierarchical_nsw.h"
#include "hnswalg/link_list.h"
#include "index/index_factory.h"
#include "index/parallel_loop.h"
#include "io/index_header.h"
#include "io/streams.h"
#include "storage_index_peer.h"
#include "test_support.h"

namespace quiver {
namespace {

using test::messageOf;

// The generator is seeded by the caller, so equal arguments give equal rows within one build.
// Values lie between -scale and scale; the default of 1 fits the int8 range, which ends at 1.0.
std::vector<std::vector<float>> randomRows(std::size_t rows, std::size_t dims, unsigned seed,
                                           float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-scale, scale);
  std::vector<std::vector<float>> result(rows, std::vector<float>(dims));
  for (auto& row : result) {
    for (auto& x : row) x = value(rng);
  }
  return result;
}

TEST(StorageIndexConstruction, ReportsParametersAndRejectsBadOnes) {
  StorageIndex<float> index(SpaceType::InnerProduct, 3, 16, 8, 1000, 7);
  EXPECT_EQ(index.ef(), 10);
  EXPECT_EQ(index.numElements(), 0u);
  EXPECT_EQ(index.maxElements(), 1000u);
  EXPECT_EQ(index.M(), 16u);
  // A build breadth of 8 was asked for, but it is raised to M, here 16.
  EXPECT_EQ(index.efConstruction(), 16u);
  EXPECT_EQ(index.numDimensions(), 3);
  // An InnerProduct index stores one component more than the caller's vectors have, the one that
  // evens out the norms: 3 + 1 = 4. numDimensions() goes on reporting the caller's 3.
  EXPECT_EQ(index.storedDimensionCount(), 4u);
  EXPECT_EQ(index.numThreads(), static_cast<std::int32_t>(processorCount()));
  EXPECT_EQ(index.spaceName(), "InnerProduct");
  EXPECT_EQ(index.storageTypeName(), "Float32");
  EXPECT_EQ(StorageIndex<std::int8_t>(SpaceType::Cosine, 2).storageTypeName(), "Float8");
  EXPECT_EQ(StorageIndex<E4M3>(SpaceType::Euclidean, 2).storageDataType(), StorageDataType::E4M3);

  // The casts here and below make enum values outside the named ones, which the compiler accepts,
  // so the check has to happen at run time.
  EXPECT_EQ(messageOf([] { StorageIndex<float>(static_cast<SpaceType>(3), 4); }),
            "Space must be one of Euclidean, InnerProduct, or Cosine.");
  EXPECT_EQ(messageOf([] { StorageIndex<float>(SpaceType::Euclidean, 0); }),
            "numDimensions must be at least 1; got 0.");
  EXPECT_EQ(messageOf([] { createIndex(static_cast<StorageDataType>(8), IndexOptions{}); }),
            "Unknown storage data type: 8");
}

// The instance method refuses before it looks at its argument: a path that does not exist and a
// null stream both give the same message. A saved graph is read through the static fromStream
// instead, as in the last test.
TEST(StorageIndexConstruction, InstanceLoadingIsNotImplemented) {
  StorageIndex<float> index(SpaceType::Euclidean, 2);
  EXPECT_EQ(messageOf([&] { index.loadIndex(std::string("/nonexistent")); }), "Not implemented.");
  EXPECT_EQ(messageOf([&] { index.loadIndex(std::shared_ptr<ReadStream>()); }), "Not implemented.");
}

// Two threads whatever the machine, so that the test starts threads, and is named for the
// ThreadSanitizer run, everywhere.
TEST(StorageIndexAdding, AssignsIdsFromTheCounterAndGrowsCapacityExactlyInParallel) {
  StorageIndex<float> index(SpaceType::Euclidean, 4);
  index.setNumThreads(2);
  const auto first = index.addItems(randomRows(10, 4, 1), {}, -1);
  // With two threads the order in which rows draw their ids is not fixed, so the ids are compared
  // as a set.
  EXPECT_EQ(std::set<std::uint64_t>(first.begin(), first.end()),
            (std::set<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(index.maxElements(), 10u);
  EXPECT_EQ(index.numElements(), 10u);
  // Capacity grows to the number of elements plus the rows of the batch, with no slack: 10 + 5 =
  // 15.
  index.addItems(randomRows(5, 4, 2), {}, -1);
  EXPECT_EQ(index.maxElements(), 15u);

  // Small batches run on the calling thread, so their ids follow row order; the counter
  // ignores ids chosen by callers.
  StorageIndex<float> fresh(SpaceType::Euclidean, 2);
  EXPECT_EQ(fresh.addItem({1, 1}, 7), 7u);
  EXPECT_EQ(fresh.addItems(randomRows(3, 2, 3), {}, 16), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(fresh.nextId(), 3u);
}

TEST(StorageIndexAdding, ReAddingAnIdReplacesItsVectorWithoutGrowing) {
  StorageIndex<float> index(SpaceType::Euclidean, 2);
  index.addItems({{1, 2}, {3, 4}}, {5, 6}, 1);
  // Id 5 is already present, so its vector is overwritten in place and the count stays at 2.
  index.addItem({9, 9}, 5);
  EXPECT_EQ(index.numElements(), 2u);
  EXPECT_EQ(index.getVector(5), (std::vector<float>{9, 9}));
  EXPECT_EQ(index.maxElements(), 3u);  // the capacity check still counted the row
}

TEST(StorageIndexAdding, RejectsWrongShapesWithExactMessages) {
  StorageIndex<float> index(SpaceType::Euclidean, 3);
  EXPECT_EQ(messageOf([&] {
              index.addItem({1, 2, 3, 4}, std::nullopt);
            }),
            "The provided vector(s) have 4 dimensions, but this index expects vectors with 3 "
            "dimensions.");
  // The ids are counted against the rows before anything is stored; the final check of this test
  // sees an empty index.
  EXPECT_EQ(messageOf([&] {
              index.addItems(randomRows(2, 3, 1), {1, 2, 3}, 1);
            }),
            "2 vectors were provided, but 3 IDs were provided. If providing IDs along with "
            "vectors, the number of "
            "provided IDs must match the number of vectors.");
  // An empty list of rows has no row to take a width from, so its width is 0 and it is refused.
  // The empty matrix below carries its width of 3 and is accepted as a batch of nothing.
  EXPECT_EQ(messageOf([&] { index.addItems(std::vector<std::vector<float>>{}, {}, 1); }),
            "The provided vector(s) have 0 dimensions, but this index expects vectors with 3 "
            "dimensions.");
  EXPECT_TRUE(index.addItems(Matrix<float>(0, 3), {}, 1).empty());
  EXPECT_EQ(index.numElements(), 0u);
}

TEST(StorageIndexAdding, StorageRangeErrorsRefuseTheWholeBatch) {
  StorageIndex<std::int8_t> float8(SpaceType::Euclidean, 2);
  EXPECT_EQ(messageOf([&] {
              float8.addItems({{0.5f, 0.5f}, {0.5f, 1.5f}}, {}, 1);
            }),
            "One or more vectors contain values outside of [-1.007874, 1.000000]. Index: 1, "
            "invalid value: 1.500000");
  // The first row was valid, yet it is not stored either, and the capacity has not grown to 2 for
  // the refused batch.
  EXPECT_EQ(float8.numElements(), 0u);
  EXPECT_EQ(float8.maxElements(), 1u);

  StorageIndex<std::int8_t> cosine(SpaceType::Cosine, 2);
  cosine.addItem({3, 4}, 0);  // normalised before conversion, so no range error
  // The unit vector is (0.6, 0.8). Times 127 that is 76.2 and 101.6, and the conversion drops the
  // fraction, which gives 76 and 101 rather than 102.
  EXPECT_EQ(cosine.getVector(0), (std::vector<float>{76 / 127.0f, 101 / 127.0f}));

  StorageIndex<E4M3> e4m3(SpaceType::Euclidean, 2);
  EXPECT_EQ(messageOf([&] {
              e4m3.addItem({500, 0}, std::nullopt);
            }),
            "E4M3 cannot represent values outside of [-448, 448].");
}

TEST(StorageIndexAdding, InnerProductAugmentationEqualisesNorms) {
  StorageIndex<float> index(SpaceType::InnerProduct, 2);
  index.addItem({3, 4}, 0);  // norm 5: the largest so far, component 0
  index.addItem({0, 3}, 1);  // norm 3: component sqrt(25 - 9) = 4
  EXPECT_EQ(index.largestNorm(), 5.0f);
  // Three components are stored, but the added one is left out when the vector is read back.
  EXPECT_EQ(index.getVector(1), (std::vector<float>{0, 3}));
  // The query's component is 0, so distances are 1 - x.q whatever largestNorm is.
  const QueryResult result = index.query({0, 3}, 2, -1);
  // For id 0 the product is 3 * 0 + 4 * 3 = 12 and for id 1 it is 3 * 3 = 9. The larger product
  // gives the smaller distance, -11 before -8, so negative distances are normal in this space.
  EXPECT_EQ(result.ids, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(result.distances, (std::vector<float>{1 - 12.0f, 1 - 9.0f}));
  // getDistance appends each vector's exact component: (3,4,0).(0,3,4) = 12.
  EXPECT_EQ(index.getDistance({3, 4}, {0, 3}), 1 - 12.0f);
}

TEST(StorageIndexRetrieval, DecodesStoredVectorsPerStorageType) {
  StorageIndex<std::int8_t> float8(SpaceType::Euclidean, 1);
  float8.addItem({0.5f}, 1);
  // 0.5 * 127 = 63.5, cut to 63, so the value read back is a little below the one added.
  EXPECT_EQ(float8.getVector(1), (std::vector<float>{63 / 127.0f}));
  StorageIndex<E4M3> e4m3(SpaceType::Euclidean, 1);
  e4m3.addItem({0.3f}, 1);
  // E4M3 keeps three mantissa bits, so between 0.25 and 0.5 its values are 0.03125 apart. 0.3 is
  // 9.6 such steps and rounds to 10 of them, 0.3125.
  EXPECT_EQ(e4m3.getVector(1), (std::vector<float>{0.3125f}));
  StorageIndex<float> cosine(SpaceType::Cosine, 2);
  cosine.addItem({3, 4}, 1);
  // A Cosine index hands back the normalised vector, not the one added: (3, 4) / 5. The tolerance
  // allows for float rounding in the division.
  EXPECT_NEAR(cosine.getVector(1)[0], 0.6f, 1e-6);
  EXPECT_NEAR(cosine.getVector(1)[1], 0.8f, 1e-6);

  // With no labels asked for there are no rows, but the result keeps the width of the index.
  EXPECT_EQ(cosine.getVectors({}).rows(), 0);
  EXPECT_EQ(cosine.getVectors({}).columns(), 2);
  // One unknown label fails the whole call, although label 1 is present.
  EXPECT_EQ(messageOf([&] { cosine.getVectors({1, 2}); }), "Label 2 not found in index.");
}

TEST(StorageIndexRetrieval, DistancesIdsAndDeletion) {
  StorageIndex<float> index(SpaceType::Euclidean, 2);
  // Euclidean distances are squared: 9 + 16 = 25, not 5. The index is still empty here, as
  // getDistance needs no stored elements.
  EXPECT_EQ(index.getDistance({0, 0}, {3, 4}), 25.0f);
  EXPECT_EQ(messageOf([&] {
              index.getDistance({0, 0}, {1, 2, 3});
            }),
            "Index has 2 dimensions, but received vectors of size: 2 and 3.");
  index.addItems({{0, 0}, {1, 1}}, {5, 9}, 1);
  // A deleted id stays listed, counted and known to hasId; what it loses is its vector, which
  // getVector then reports as not found.
  index.markDeleted(5);
  const auto ids = index.ids();
  EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()), (std::set<std::uint64_t>{5, 9}));
  EXPECT_EQ(index.idCount(), 2u);
  EXPECT_TRUE(index.hasId(5));
  EXPECT_FALSE(index.hasId(6));
  EXPECT_EQ(messageOf([&] { index.getVector(5); }), "Label 5 not found in index.");
  EXPECT_EQ(messageOf([&] { index.markDeleted(5); }),
            "The requested to delete element is already deleted");
  // Deleting twice and undeleting twice are both errors, so a caller has to know the state of an
  // id before changing it.
  index.unmarkDeleted(5);
  EXPECT_EQ(messageOf([&] { index.unmarkDeleted(5); }),
            "The requested to undelete element is not deleted");
  EXPECT_EQ(messageOf([&] { index.resize(1); }),
            "Cannot resize to 1 elements, as this index already contains 2 elements.");
  // Shrinking down to exactly the number of elements is allowed; one below it is refused, as just
  // checked.
  index.resize(2);
  index.setEf(50);
  EXPECT_EQ(index.ef(), 50);
}

TEST(StorageIndexQuery, ChecksBreadthDimensionsAndK) {
  StorageIndex<float> index(SpaceType::Euclidean, 2);
  index.addItems(randomRows(5, 2, 4), {}, 1);
  EXPECT_EQ(messageOf([&] {
              index.query({0, 0}, 10, 5);
            }),
            "queryEf must be equal to or greater than the requested number of neighbors");
  EXPECT_EQ(messageOf([&] {
              index.query({0, 0, 0}, 10, 5);
            }),  // the breadth is checked first
            "queryEf must be equal to or greater than the requested number of neighbors");
  EXPECT_EQ(messageOf([&] {
              index.query({0, 0, 0}, 1, -1);
            }),
            "Query vector expected to share dimensionality with index.");
  // As when adding, an empty list of rows has a width of 0 and fails the dimension check. The 0 by
  // 2 matrix further down passes it.
  EXPECT_EQ(messageOf([&] { index.query(std::vector<std::vector<float>>{}, 1, -1, -1); }),
            "Query vectors expected to share dimensionality with index.");
  EXPECT_EQ(messageOf([&] {
              index.query({0, 0}, -1, -1);
            }),
            "k must be a non-negative number; got -1.");
  // A breadth equal to k is enough, and k = 0 is a valid request with an empty answer.
  EXPECT_EQ(index.query({0, 0}, 5, 5).ids.size(), 5u);
  EXPECT_TRUE(index.query({0, 0}, 0, -1).ids.empty());
  const BatchQueryResult none = index.query(Matrix<float>(0, 2), 3, -1, -1);
  EXPECT_EQ(none.ids.rows(), 0);
  // A batch without rows still reports k columns, so a caller can rely on the shape.
  EXPECT_EQ(none.ids.columns(), 3);
}

TEST(StorageIndexQuery, RecallErrorCarriesTheTrueFoundCountAndTheLiveCountWhenThatIsTheCause) {
  // The `live` argument holds both the number and its noun, since the message says "1 live
  // element" but "4 live elements".
  const auto fewerLive = [](int found, std::int32_t k, const std::string& live) {
    return "Fewer than expected results were retrieved; only found " + std::to_string(found) +
           " of " + std::to_string(k) + " requested neighbors because the index holds " + live +
           ".";
  };
  StorageIndex<float> empty(SpaceType::Euclidean, 2);
  EXPECT_EQ(messageOf([&] { empty.query({0, 0}, 1, -1); }), fewerLive(0, 1, "0 live elements"));

  StorageIndex<float> index(SpaceType::Euclidean, 2);
  index.addItems(randomRows(5, 2, 5), {}, 1);
  index.markDeleted(2);
  // The largest 32-bit k must end in the same error, with the true count of 4, just as k = 5 does.
  const std::int32_t huge = 2147483647;
  for (const std::int32_t k : {5, huge}) {
    EXPECT_EQ(messageOf([&] { index.query({0, 0}, k, -1); }), fewerLive(4, k, "4 live elements"));
    EXPECT_EQ(messageOf([&] { index.query(randomRows(3, 2, 6), k, 1, -1); }),
              fewerLive(4, k, "4 live elements"));
  }
  // Id 2 is deleted already, so only id 4 is left alive and the message changes to the singular.
  for (const std::uint64_t id : {0, 1, 3}) index.markDeleted(id);
  EXPECT_EQ(messageOf([&] { index.query({0, 0}, 2, -1); }), fewerLive(1, 2, "1 live element"));
}

TEST(StorageIndexQuery, RecallErrorAdvisesAHigherMWhenTheSearchMissesLiveElements) {
  StorageIndex<float> index(SpaceType::Euclidean, 2);
  index.addItems(randomRows(5, 2, 5), {}, 1);
  // Without links a search finds the entry point alone, though all five elements are live.
  auto& graph = const_cast<HierarchicalNSW<float>&>(StorageIndexPeer::graph(index));
  // Each element loses its links on layer 0 and is set to have no higher layer. With the graph's
  // top level then lowered to 0, the search starts on layer 0 at the entry point and has nowhere
  // to go.
  for (std::uint32_t id = 0; id < 5; ++id) {
    link_list::setCount(GraphCorePeer::linkList(graph, id, 0), 0);
    GraphCorePeer::setTopLayer(graph, id, 0);
  }
  GraphCorePeer::setTopLevel(graph, 0);
  // Five live elements would cover k = 3, so the shortfall is put down to the search and the text
  // advises a higher M instead of naming a live count.
  const std::string expected =
      "Fewer than expected results were retrieved; only found 1 of 3 requested neighbors. "
      "Reconstruct the index with a higher M value to increase recall.";
  EXPECT_EQ(messageOf([&] { index.query({0, 0}, 3, -1); }), expected);
  EXPECT_EQ(messageOf([&] { index.query(randomRows(2, 2, 6), 3, 1, -1); }), expected);
}

TEST(StorageIndexQuery, AFilteredBatchRowShortOfItsWidthSaysElementsWereDeletedMeanwhile) {
  StorageIndex<float> index(SpaceType::Euclidean, 2);
  index.addItems(randomRows(5, 2, 5), {}, 1);
  // The calling thread runs the rows of a small batch and is asked before each one: the
  // second row meets one allowed element fewer than the first.
  std::atomic<bool> stop{false};
  // The first poll, before row 0, only counts. The second, before row 1, deletes id 2, which the
  // filter allows.
  int polls = 0;
  const std::function<void()> deleteBeforeSecondRow = [&] {
    if (++polls == 2) index.markDeleted(2);
  };
  // The control holds plain pointers to `stop` and the callback, so both must outlive the query.
  // `stop` stays false, so the batch is not cut short.
  BatchControl control;
  control.stop = &stop;
  control.pollCaller = &deleteBeforeSecondRow;
  // The filter allows three live elements, which makes the rows 3 wide although k is 10. Row 0
  // fills its 3 places; row 1 finds just ids 1 and 3, and the whole batch fails with a count of 2.
  EXPECT_EQ(messageOf([&] {
              index.query(Matrix<float>(2, 2), 10, 1, -1, IdFilter{{1, 2, 3}}, control);
            }),
            "Fewer than expected results were retrieved; only found 2 of 10 requested neighbors "
            "because the filter allowed 3 live elements when the batch began, and some were "
            "deleted since.");
}

TEST(StorageIndexQuery, OrdersResultsAndMatchesSingleQueriesInParallelBatches) {
  StorageIndex<float> ties(SpaceType::Euclidean, 1);
  // Labels 8 and 3 both lie at distance 1 from the query. The tie goes to the smaller label, so 3
  // comes before 8 even though 8 was added first.
  ties.addItems({{1}, {-1}, {5}}, {8, 3, 1}, 1);
  const QueryResult tied = ties.query({0}, 3, -1);
  EXPECT_EQ(tied.ids, (std::vector<std::uint64_t>{3, 8, 1}));
  EXPECT_EQ(tied.distances, (std::vector<float>{1, 1, 25}));

  StorageIndex<float> index(SpaceType::Cosine, 8);
  index.addItems(randomRows(500, 8, 7), {}, 4);
  const auto queries = randomRows(40, 8, 8);
  // The index does not change between the calls, so a batch on four threads must equal the single
  // queries exactly, distances included, as long as both use the same breadth of 20.
  const BatchQueryResult batch = index.query(queries, 5, 4, 20);
  for (std::size_t r = 0; r < queries.size(); ++r) {
    const QueryResult single = index.query(queries[r], 5, 20);
    // Doubling a query keeps its direction, so in Cosine space it must rank the same elements in
    // the same order.
    std::vector<float> doubled = queries[r];
    for (auto& x : doubled) x *= 2;
    const QueryResult scaled = index.query(doubled, 5, 20);
    for (std::size_t j = 0; j < 5; ++j) {
      EXPECT_EQ(batch.ids.at(r, j), single.ids[j]);
      EXPECT_EQ(batch.distances.at(r, j), single.distances[j]);
      EXPECT_EQ(scaled.ids[j], single.ids[j]);
    }
  }
}

TEST(StorageIndexQuery, ParallelBuildOfEveryStorageTypeFindsItsOwnVectors) {
  // A scale of 0.25 keeps the values well inside the int8 range, so one set of rows serves the
  // three storage types.
  const auto rows = randomRows(2000, 16, 9, 0.25f);
  std::vector<std::uint64_t> ids(rows.size());
  for (std::size_t r = 0; r < ids.size(); ++r) ids[r] = r;
  auto check = [&](Index& index) {
    // The ids are given explicitly because eight threads would not draw them in row order, and the
    // check below needs id and row number to agree.
    index.addItems(rows, ids, 8);
    EXPECT_EQ(index.numElements(), rows.size());
    const BatchQueryResult result = index.query(rows, 1, 8, 50);
    std::size_t self = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      // A quantised twin at distance 0 counts as finding itself.
      if (result.ids.at(r, 0) == r || result.distances.at(r, 0) == 0.0f) ++self;
    }
    // At least 1980 of the 2000 rows must find themselves; the search is approximate, so 20 may
    // miss.
    EXPECT_GE(self, rows.size() * 99 / 100) << index.storageTypeName();
  };
  StorageIndex<float> f32(SpaceType::Euclidean, 16);
  StorageIndex<std::int8_t> f8(SpaceType::Euclidean, 16);
  StorageIndex<E4M3> e4m3(SpaceType::Euclidean, 16);
  check(f32);
  check(f8);
  check(e4m3);
}

// The whole saved form of an index: header and graph body.
std::string bytesOf(Index& index) {
  // The stream is kept under its own type because bytes() is read from it after saveIndex has
  // written through the base pointer.
  auto stream = std::make_shared<BufferWriteStream>();
  index.saveIndex(std::static_pointer_cast<WriteStream>(stream));
  return stream->bytes();
}

// A vector or batch the index refuses leaves it byte for byte as it was (largest norm, ids,
// capacity, graph), and the index goes on taking ordinary vectors.
TEST(StorageIndexValues, RefusedVectorsLeaveTheIndexUnchanged) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::string finiteOnly = "; only finite numbers can be stored or searched.";
  // One call that must fail, with the kind of index to run it on. `refused` gets an index that
  // already holds ids 0 and 1, so there is a state it could damage.
  struct Case {
    const char* name;
    StorageDataType storage;
    SpaceType space;
    std::function<void(Index&)> refused;
    std::string message;  // of a ValueRangeError, or of a std::domain_error when `domain`
    bool domain;
  };
  const std::vector<Case> cases = {
      {"E4M3 above 448 with augmentation", StorageDataType::E4M3, SpaceType::InnerProduct,
       [](Index& i) {
         // The norm of 1000 would become the largest so far. Were it recorded before the range
         // check failed, the saved bytes would differ.
         i.addItem({1000, 0}, std::nullopt);
       },
       "E4M3 cannot represent values outside of [-448, 448].", true},
      {"Float8 above 1 with augmentation", StorageDataType::Float8, SpaceType::InnerProduct,
       [](Index& i) {
         i.addItem({5, 0}, std::nullopt);
       },
       "One or more vectors contain values outside of [-1.007874, 1.000000]. Index: 0, invalid "
       "value: 5.000000",
       true},
      {"Float32 squared norm overflows", StorageDataType::Float32, SpaceType::InnerProduct,
       [](Index& i) {
         // 3e19 is a finite float, but its square, 9e38, is above the float maximum of about
         // 3.4e38.
         i.addItem({3e19f, 0}, std::nullopt);
       },
       "addItem() vector has a norm of inf whose square is beyond the float range; an "
       "InnerProduct index takes only vectors whose squared norm is a finite float.",
       false},
      {"Float32 NaN", StorageDataType::Float32, SpaceType::Euclidean,
       [&](Index& i) {
         i.addItem({0.5f, nan}, 4);
       },
       "addItem() vector component 1 is NaN" + finiteOnly, false},
      {"Float32 infinity with augmentation", StorageDataType::Float32, SpaceType::InnerProduct,
       [&](Index& i) {
         i.addItem({-inf, 0}, std::nullopt);
       },
       "addItem() vector component 0 is -Infinity" + finiteOnly, false},
      {"Float8 NaN", StorageDataType::Float8, SpaceType::Euclidean,
       [&](Index& i) {
         i.addItem({nan, 0}, std::nullopt);
       },
       "addItem() vector component 0 is NaN" + finiteOnly, false},
      {"E4M3 NaN", StorageDataType::E4M3, SpaceType::Cosine,
       [&](Index& i) {
         i.addItem({0, nan}, std::nullopt);
       },
       "addItem() vector component 1 is NaN" + finiteOnly, false},
      {"replacing a vector by one holding infinity", StorageDataType::Float32, SpaceType::Cosine,
       [&](Index& i) {
         // Id 0 exists already, so this is a replacement, and a refusal has to leave its old
         // vector in place.
         i.addItem({inf, 1}, 0);
       },
       "addItem() vector component 0 is Infinity" + finiteOnly, false},
      {"a batch with NaN in its last row", StorageDataType::Float32, SpaceType::Euclidean,
       [&](Index& i) {
         // Rows 0 and 1 are fine by themselves; the bad last row must keep them out too.
         i.addItems({{0.1f, 0.1f}, {0.2f, 0.2f}, {0.3f, nan}}, {}, 1);
       },
       "addItems() row 2 component 1 is NaN" + finiteOnly, false},
      {"a parallel batch with one out-of-range row", StorageDataType::Float8, SpaceType::Euclidean,
       [&](Index& i) {
         auto rows = randomRows(200, 2, 3);
         // The value out of range is component 0 of row 150, so the "Index: 0" in the expected
         // message is not the row number.
         rows[150][0] = 2.0f;
         i.addItems(rows, {}, 8);
       },
       "One or more vectors contain values outside of [-1.007874, 1.000000]. Index: 0, invalid "
       "value: 2.000000",
       true},
      // Every row must fit against the largest norm the whole batch leaves behind, whatever
      // order the threads take: the first row's component would be sqrt(565.7^2 - 1) > 448.
      {"a batch whose later row raises the largest norm beyond E4M3", StorageDataType::E4M3,
       SpaceType::InnerProduct,
       [&](Index& i) {
         i.addItems({{1, 0}, {400, 400}}, {}, 1);
       },
       "E4M3 cannot represent values outside of [-448, 448].", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexOptions options;
    options.space = c.space;
    options.numDimensions = 2;
    const std::shared_ptr<Index> index = createIndex(c.storage, options);
    // These values can be stored in each of the types used above, so the starting index is built
    // without errors.
    index->addItems({{0.5f, 0.25f}, {0.25f, 0.5f}}, {0, 1}, 1);
    const std::string before = bytesOf(*index);
    try {
      c.refused(*index);
      ADD_FAILURE() << "not refused";
    } catch (const ValueRangeError& error) {
      // The `domain` flag is checked in both handlers, so the right text under the wrong exception
      // type still fails the case.
      EXPECT_FALSE(c.domain);
      EXPECT_EQ(error.what(), c.message);
    } catch (const std::domain_error& error) {
      EXPECT_TRUE(c.domain);
      EXPECT_EQ(error.what(), c.message);
    }
    EXPECT_EQ(bytesOf(*index), before);
    EXPECT_EQ(index->numElements(), 2u);
    EXPECT_EQ(index->maxElements(), 2u);
    // Growing from 2 to 3 elements and finding all three shows that the refusal left the graph and
    // capacity usable.
    index->addItem({0.5f, 0.5f}, 2);
    EXPECT_EQ(index->query({0.5f, 0.5f}, 3, -1).ids.size(), 3u);
  }
}

TEST(StorageIndexValues, QueriesRefuseNonFiniteVectorsAndInnerProductOverflow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  StorageIndex<float> index(SpaceType::InnerProduct, 2);
  index.addItems(randomRows(10, 2, 4), {}, 1);
  const std::string finiteOnly = "; only finite numbers can be stored or searched.";
  test::expectThrowWithMessage<ValueRangeError>(
      [&] {
        index.query({nan, 0}, 1, -1);
      },
      "query() vector component 0 is NaN" + finiteOnly);
  test::expectThrowWithMessage<ValueRangeError>(
      [&] {
        // In a batch the message names the row as well as the component; a single query, as above,
        // names the component alone.
        index.query({{0, 0}, {0, 0}, {1, inf}}, 1, -1, -1);
      },
      "query() row 2 component 1 is Infinity" + finiteOnly);
  test::expectThrowWithMessage<ValueRangeError>(
      [&] {
        // Each square, 2.25e38, still fits in a float, but their sum of 4.5e38 does not. The
        // overflow comes from the norm, not from a single component.
        index.query({1.5e19f, 1.5e19f}, 1, -1);
      },
      "query() vector has a norm of inf whose square is beyond the float range; an "
      "InnerProduct index takes only vectors whose squared norm is a finite float.");
}

// getDistance measures what the two vectors would be if added now, but never changes the
// index; a NaN anywhere gives NaN, for every storage type.
TEST(StorageIndexValues, GetDistanceNeverChangesTheIndex) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  StorageIndex<float> index(SpaceType::InnerProduct, 2);
  index.addItem({0.6f, 0.8f}, 0);
  const std::string before = bytesOf(index);
  // (10, 0, 0).(1, 0, sqrt(100 - 1)) = 10: b's component is taken against a's norm.
  EXPECT_EQ(index.getDistance({10, 0}, {1, 0}), 1 - 10.0f);
  // The first argument above has a norm of 10, yet the largest norm stays at the 1 left by (0.6,
  // 0.8).
  EXPECT_EQ(index.largestNorm(), 1.0f);
  EXPECT_TRUE(std::isnan(index.getDistance({nan, 0}, {1, 0})));
  // addItem refuses a vector whose squared norm overflows, whereas getDistance answers NaN for it.
  EXPECT_TRUE(std::isnan(index.getDistance({3e19f, 0}, {1, 0})));
  EXPECT_EQ(bytesOf(index), before);

  StorageIndex<E4M3> e4m3(SpaceType::InnerProduct, 2);
  e4m3.addItem({1, 0}, 0);
  const std::string e4m3Before = bytesOf(e4m3);
  // A finite value beyond the storage range is still an error here, not NaN.
  EXPECT_EQ(messageOf([&] {
              e4m3.getDistance({1000, 0}, {1, 0});
            }),
            "E4M3 cannot represent values outside of [-448, 448].");
  EXPECT_EQ(bytesOf(e4m3), e4m3Before);
  // This add depends on the largest norm still being 1. Against a norm of 1000 the extra component
  // would be near 1000, above 448, and the add would throw.
  e4m3.addItem({0.5f, 0}, 1);

  StorageIndex<std::int8_t> float8(SpaceType::Euclidean, 2);
  // An int8 has no encoding for NaN, so the answer cannot come from the converted values alone.
  EXPECT_TRUE(std::isnan(float8.getDistance({0.5f, nan}, {0, 0})));
}

// A file written before these checks may carry an infinite largest norm. Such an index still
// answers queries, in order, but refuses every vector whose component would be infinite
// instead of storing it.
TEST(StorageIndexValues, AnInfiniteLargestNormFromAFileRefusesNewVectors) {
  StorageIndex<float> original(SpaceType::InnerProduct, 2);
  original.addItems({{0.5f, 0.25f}, {0.25f, 0.5f}}, {}, 1);
  // The header is cut off because fromStream is given the graph body, while space, dimensions and
  // largest norm are passed as arguments. That is how the infinite norm gets in.
  const std::string body = bytesOf(original).substr(kIndexHeaderSize);
  const auto index = StorageIndex<float>::fromStream(std::make_shared<BufferReadStream>(body),
                                                     SpaceType::InnerProduct, 2, true,
                                                     std::numeric_limits<float>::infinity());
  const std::string before = bytesOf(*index);
  test::expectThrowWithMessage<ValueRangeError>(
      [&] {
        // The component would be the root of inf squared minus 1, which is infinite. The vector
        // itself is an ordinary one.
        index->addItem({1, 0}, std::nullopt);
      },
      "addItem() vector cannot be stored: its augmentation component against the index's "
      "largest norm inf is not finite.");
  EXPECT_EQ(bytesOf(*index), before);
  // The query's own extra component is 0 and the stored ones are finite, so the infinite norm does
  // not enter: the distances are 1 - 0.5 for id 0 and 1 - 0.25 for id 1.
  EXPECT_EQ(index->query({1, 0}, 2, -1).ids, (std::vector<std::uint64_t>{0, 1}));
}

}  // namespace
}  // namespace quiver
