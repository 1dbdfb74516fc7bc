/*
 * Tests what happens to a graph after it is built: delete marks, capacity changes, the choice of
 * huge pages and the reading back of stored vectors. Most tests fill a small graph with random
 * vectors, apply an operation, then look at counts, search results and the graph's soundness.
 * Operations that must be refused are checked by exception type or message, and then for what they
 * left behind, since a failed call has to leave the graph usable.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/index_errors.h"
#include "graph_test_support.h"
#include "io/streams.h"

namespace quiver {
namespace {

using test::FloatGraph;

constexpr std::size_t kDim = 3;

// A graph holding n random vectors under the labels 0 to n - 1, so row(i) is both the vector
// stored for label i and a query whose nearest element should be i.
struct Built {
  // A capacity of 0 stands for n, which leaves the graph full; Built(5, 10) leaves five slots
  // free.
  explicit Built(std::size_t n, std::size_t capacity = 0)
      : space(kDim),
        data(test::randomVectors(n, kDim, 31)),
        graph(space, capacity ? capacity : n, 6, 40, 4) {
    for (std::size_t i = 0; i < n; ++i) graph.addPoint(row(i), i);
  }
  const float* row(std::size_t i) const { return &data[i * kDim]; }

  // Members are initialised in declaration order and the graph's constructor takes space, so space
  // must stay declared before graph.
  EuclideanDistanceSpace<float> space;
  std::vector<float> data;
  FloatGraph graph;
};

TEST(GraphCoreMaintenance, MarkErrorsLeaveTheGraphUnchanged) {
  Built built(10);
  built.graph.markDelete(4);
  struct Case {
    const char* name;
    std::function<void(FloatGraph&)> action;
    const char* message;
  };
  // The built labels are 0 to 9, so 99 is unknown. The last case uses the largest 64-bit label,
  // which the message must print unsigned and in full.
  const Case cases[] = {
      {"delete unknown", [](FloatGraph& g) { g.markDelete(99); }, "Label not found"},
      {"undelete unknown", [](FloatGraph& g) { g.clearDeleteMark(99); }, "Label not found"},
      {"delete twice", [](FloatGraph& g) { g.markDelete(4); },
       "The requested to delete element is already deleted"},
      {"undelete live", [](FloatGraph& g) { g.clearDeleteMark(5); },
       "The requested to undelete element is not deleted"},
      {"read deleted", [](FloatGraph& g) { g.getDataByLabel(4); }, "Label 4 not found in index."},
      {"read unknown", [](FloatGraph& g) { g.getDataByLabel(18446744073709551615u); },
       "Label 18446744073709551615 not found in index."},
  };
  // All cases share one graph, in which only label 4 is marked, so the deleted count must still be
  // 1 after each refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::messageOf([&] { c.action(built.graph); }), c.message);
    EXPECT_EQ(built.graph.deletedCount(), 1u);
    test::expectSound(built.graph);
  }
}

TEST(GraphCoreMaintenance, MarksToggleVisibilityAndTheCount) {
  Built built(60);
  FloatGraph& graph = built.graph;
  // Both the search width and the number of results asked for equal the element count, so a
  // missing label 7 means it is hidden, not merely outranked.
  graph.setEf(60);
  const auto returnsSeven = [&] {
    for (const ScoredLabel& result : graph.searchNearestSorted(built.row(7), 60)) {
      if (result.label == 7) return true;
    }
    return false;
  };
  ASSERT_TRUE(returnsSeven());
  graph.markDelete(7);
  EXPECT_EQ(graph.deletedCount(), 1u);
  EXPECT_FALSE(returnsSeven());
  // The search returns fewer results than asked for when too few elements are visible: 60 - 1 =
  // 59.
  EXPECT_EQ(graph.searchNearestSorted(built.row(7), 60).size(), 59u);
  EXPECT_THROW(graph.getDataByLabel(7), std::runtime_error);
  EXPECT_TRUE(graph.labelMap().contains(7));  // deleted labels stay in the map
  test::expectSound(graph);

  graph.clearDeleteMark(7);
  EXPECT_EQ(graph.deletedCount(), 0u);
  EXPECT_TRUE(returnsSeven());
  EXPECT_EQ(graph.getDataByLabel(7), std::vector<float>(built.row(7), built.row(7) + kDim));

  graph.markDelete(7);
  // The graph is full at 60 elements, so this can succeed only by reusing the slot that label 7
  // already has.
  graph.addPoint(built.row(7), 7);  // re-adding revives
  EXPECT_EQ(graph.deletedCount(), 0u);
  EXPECT_TRUE(returnsSeven());
  test::expectSound(graph);
}

TEST(GraphCoreMaintenance, ResizeBelowTheCountIsRefused) {
  Built built(5, 10);
  try {
    built.graph.resizeIndex(2);
    FAIL() << "shrunk below the element count";
  } catch (const IndexCannotBeShrunkError& error) {
    EXPECT_STREQ(error.what(),
                 "Cannot resize to 2 elements, as this index already contains 5 elements.");
  }
  EXPECT_EQ(built.graph.maxElements(), 10u);
  EXPECT_EQ(built.graph.searchNearestSorted(built.row(1), 5).size(), 5u);
  // A lock left held by the throw would block any later call that needs it.
  EXPECT_TRUE(GraphCorePeer::allLocksFree(built.graph));
}

TEST(GraphCoreMaintenance, ResizeToTheCountMakesTheNextNewLabelFail) {
  Built built(5, 10);
  built.graph.resizeIndex(5);
  EXPECT_EQ(built.graph.maxElements(), 5u);
  // Label 100 would need a sixth slot, while label 0 below already has one, so a full graph still
  // accepts its new vector.
  EXPECT_THROW(built.graph.addPoint(built.row(0), 100), IndexFullError);
  EXPECT_NO_THROW(built.graph.addPoint(built.row(1), 0));
  test::expectSound(built.graph);
}

TEST(GraphCoreMaintenance, GrowingKeepsEveryElementAndAdmitsNewOnes) {
  const std::size_t first = 150;
  const std::size_t total = 400;
  const EuclideanDistanceSpace<float> space(kDim);
  const std::vector<float> data = test::randomVectors(total, kDim, 77);
  FloatGraph graph(space, first, 6, 40, 4);
  for (std::size_t i = 0; i < first; ++i) graph.addPoint(&data[i * kDim], i);
  // The answers to 15 queries (rows 0, 10, up to 140) before any resize; each resize below must
  // reproduce them exactly, labels and order alike.
  std::vector<std::vector<std::uint64_t>> before;
  for (std::size_t q = 0; q < first; q += 10)
    before.push_back(test::labelsOf(graph.searchNearestSorted(&data[q * kDim], 5)));

  for (const std::uint64_t capacity :
       {first, first + 50, total}) {  // same size, then growth in steps
    graph.resizeIndex(capacity);
    EXPECT_EQ(graph.maxElements(), capacity);
    // The step of 10 must match the recording loop above, so that j picks the answer belonging to
    // q.
    for (std::size_t q = 0, j = 0; q < first; q += 10, ++j) {
      EXPECT_EQ(test::labelsOf(graph.searchNearestSorted(&data[q * kDim], 5)), before[j]);
    }
  }
  for (std::size_t i = first; i < total; ++i) graph.addPoint(&data[i * kDim], i);
  // Labels 0 to 399 now fill all 400 slots, so label 400 is the first one refused.
  EXPECT_THROW(graph.addPoint(&data[0], total), IndexFullError);
  test::expectSound(graph);
  for (std::size_t i = 0; i < total; i += 13)
    EXPECT_EQ(graph.searchNearestSorted(&data[i * kDim], 1)[0].label, i);
}

// Huge pages are chosen for the elements about to be written, not for the capacity: a
// large capacity alone keeps ordinary pages (each huge page costs up to 2 MiB beyond what is
// written), and a batch that will fill GraphCore::kHugePagesFrom bytes of records turns them
// on, whether or not the capacity had to grow for it. Loading chooses by the element count.
TEST(GraphCoreMaintenance, HugePagesFollowTheElementsAboutToBeWritten) {
  constexpr std::size_t dim = 2048;  // 8 KiB vectors, so that a few thousand fill 32 MiB
  const EuclideanDistanceSpace<float> space(dim);
  FloatGraph graph(space, 20000, 6, 20, 4);
  const std::uint64_t record = GraphCorePeer::recordSize(graph);
  // The smallest number of records whose total size exceeds the threshold. A record holds a vector
  // of 8192 bytes, so for 32 MiB this is at most 4097, well under the capacity of 20000.
  const std::uint64_t enough = GraphCore::kHugePagesFrom / record + 1;
  ASSERT_LT(enough, 20000u);
  EXPECT_FALSE(GraphCorePeer::prefersHugePages(graph));
  // Two fewer, not one, because enough - 1 records may fill the threshold exactly.
  graph.growCapacity(enough - 2);
  EXPECT_FALSE(GraphCorePeer::prefersHugePages(graph));
  graph.growCapacity(enough);
  EXPECT_TRUE(GraphCorePeer::prefersHugePages(graph));
  // A request below the current capacity changes the page choice but does not shrink the graph.
  EXPECT_EQ(graph.maxElements(), 20000u);

  FloatGraph small(space, 10, 6, 20, 4);
  small.growCapacity(enough);
  EXPECT_TRUE(GraphCorePeer::prefersHugePages(small));
  EXPECT_EQ(small.maxElements(), enough);

  const std::vector<float> data = test::randomVectors(3, dim, 78);
  FloatGraph few(space, 10, 6, 20, 4);
  for (std::size_t i = 0; i < 3; ++i) few.addPoint(&data[i * dim], i);
  auto body = std::make_shared<BufferWriteStream>();
  few.saveIndex(body);
  // The capacity passed here would justify huge pages if it were filled, but only three records
  // are loaded.
  const FloatGraph loaded(space, std::make_shared<BufferReadStream>(body->bytes()), enough);
  EXPECT_EQ(loaded.maxElements(), enough);
  EXPECT_FALSE(GraphCorePeer::prefersHugePages(loaded));
}

TEST(GraphCoreMaintenance, ShrinkingAboveTheCountKeepsTheGraph) {
  Built built(20, 500);
  built.graph.resizeIndex(25);
  EXPECT_EQ(built.graph.maxElements(), 25u);
  test::expectSound(built.graph);
  for (std::size_t i = 0; i < 20; ++i)
    EXPECT_EQ(built.graph.searchNearestSorted(built.row(i), 1)[0].label, i);
}

TEST(GraphCoreMaintenance, EmptyGraphResizedToZeroStaysUsable) {
  const EuclideanDistanceSpace<float> space(kDim);
  FloatGraph graph(space, 4, 6, 40, 4);
  graph.resizeIndex(0);
  EXPECT_EQ(graph.maxElements(), 0u);
  const float v[kDim] = {1, 2, 3};
  EXPECT_TRUE(graph.searchNearestSorted(v, 1).empty());
  // The same label is added again after the resize below, so this refusal must not leave it half
  // registered.
  EXPECT_THROW(graph.addPoint(v, 1), IndexFullError);
  graph.resizeIndex(3);
  graph.addPoint(v, 1);
  EXPECT_EQ(graph.searchNearestSorted(v, 1)[0].label, 1u);
  test::expectSound(graph);
}

TEST(GraphCoreMaintenance, ImpossibleResizeIsOutOfMemoryAndChangesNothing) {
  Built built(8);
  // One past the limit, then the largest 64-bit value, for which capacity times record size would
  // wrap around and could look like a small allocation.
  for (const std::uint64_t capacity : {GraphCore::kMaxCapacity + 1, ~std::uint64_t{0}}) {
    EXPECT_EQ(test::messageOf([&] { built.graph.resizeIndex(capacity); }),
              "Not enough memory: resizeIndex failed to allocate base layer");
    EXPECT_EQ(built.graph.maxElements(), 8u);
    test::expectSound(built.graph);
  }
}

TEST(GraphCoreMaintenance, ARefusedAllocationLeavesTheGraphUsable) {
  // Records of a quarter of a megabyte: the largest capacity passes every size check but
  // cannot be mapped in any address space.
  constexpr std::size_t kWide = 65536;
  const EuclideanDistanceSpace<float> space(kWide);
  FloatGraph graph(space, 2, 4, 10, 1);
  std::vector<float> v(kWide, 0.0f);
  graph.addPoint(v.data(), 1);
  EXPECT_EQ(test::messageOf([&] { graph.resizeIndex(GraphCore::kMaxCapacity); }),
            "Not enough memory: resizeIndex failed to allocate base layer");
  EXPECT_EQ(graph.maxElements(), 2u);
  // A modest resize must still work after the refused one; it makes exactly enough room for labels
  // 2 and 3.
  graph.resizeIndex(3);
  // The vectors differ only in their first component: 0 for label 1, then 2 and 3. The loop leaves
  // v equal to the vector of label 3, which the search must therefore find at distance zero.
  for (std::uint64_t label = 2; label <= 3; ++label) {
    v[0] = static_cast<float>(label);
    graph.addPoint(v.data(), label);
  }
  EXPECT_EQ(graph.searchNearestSorted(v.data(), 1)[0].label, 3u);
  test::expectSound(graph);
}

TEST(GraphCoreMaintenance, StoredVectorsComeBackBitForBit) {
  const EuclideanDistanceSpace<float> space(3);
  FloatGraph graph(space, 4, 4, 10, 1);
  const float odd[3] = {-0.0f, 1e-42f,
                        3.4028235e38f};  // negative zero, a subnormal, the largest float
  graph.addPoint(odd, 9);
  const std::vector<float> back = graph.getDataByLabel(9);
  // Stops the test on a wrong size, as memcmp would otherwise read past the end of a shorter
  // vector.
  ASSERT_EQ(back.size(), 3u);
  // Compared as bytes because -0.0f equals 0.0f as a float, so a lost sign would go unnoticed.
  EXPECT_EQ(std::memcmp(back.data(), odd, sizeof odd), 0);
}

}  // namespace
}  // namespace quiver
