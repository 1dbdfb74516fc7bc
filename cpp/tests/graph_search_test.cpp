/*
 * Runs searches on small graphs and checks how many results come back, in what order, and how far
 * the walk went. Answers are compared with an exact scan, with a second search that takes another
 * path, or with distances worked out by hand. Where the result alone would not show the breadth of
 * a search, the tests pass in their own VisitedMarks and count the marks afterwards. Other tests
 * delete elements, put NaN into the rows or damage a link through GraphCorePeer, and check that
 * the search still keeps its order or throws as expected. In Built, labels equal row numbers, so a
 * label can be used to find its vector.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include "graph_test_support.h"

namespace quiver {
namespace {

using test::FloatGraph;

constexpr std::size_t kDim = 4;

// A graph of n random rows labelled by their row number.
struct Built {
  // The capacity is exactly n, so marks for n elements are just large enough. The graph is built
  // from space and filled from data, which is why both are declared before it.
  explicit Built(std::size_t n, std::uint64_t M = 8, std::uint32_t seed = 11)
      : space(kDim), data(test::randomVectors(n, kDim, seed)), graph(space, n, M, 64, seed) {
    for (std::size_t i = 0; i < n; ++i) graph.addPoint(row(i), i);
  }
  const float* row(std::size_t i) const { return &data[i * kDim]; }

  EuclideanDistanceSpace<float> space;
  std::vector<float> data;
  FloatGraph graph;
};

// Read right after a search, this tells how many elements that search touched, which grows with
// its breadth.
std::size_t visitedCount(const VisitedMarks& marks) {
  std::size_t visited = 0;
  for (std::uint32_t id = 0; id < marks.markCount(); ++id) visited += marks.isVisited(id);
  return visited;
}

TEST(GraphSearch, EmptyGraphAnswersNothing) {
  const EuclideanDistanceSpace<float> space(kDim);
  const FloatGraph graph(space, 10, 8, 50, 1);
  const float query[kDim] = {0, 0, 0, 0};
  // The cast comes before the shift because 1 << 40 does not fit a 32-bit int.
  for (const std::uint64_t k : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 40}) {
    EXPECT_TRUE(graph.searchNearest(query, k, nullptr, -1).empty());
  }
}

TEST(GraphSearch, ResultCountIsMinOfKAndLiveElements) {
  Built built(30);
  struct Case {
    std::uint64_t k;
    // Zero or a negative value means that the graph's own ef is used.
    std::int32_t queryEf;
    std::size_t expected;
  };
  const Case cases[] = {
      {0, -1, 0},
      {1, -1, 1},
      {10, 0, 10},
      {30, 100, 30},
      {31, 100, 30},
      {std::numeric_limits<std::int32_t>::max(), -1, 30},  // k far above the size costs nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    // The cases with k 31 and above must stop at the 30 elements present, and k 0 must give an
    // empty answer rather than an error.
    EXPECT_EQ(built.graph.searchNearest(built.row(3), c.k, nullptr, c.queryEf).size(), c.expected);
  }
}

TEST(GraphSearch, SingleElementIsFoundUnlessDeleted) {
  const EuclideanDistanceSpace<float> space(kDim);
  FloatGraph graph(space, 4, 8, 50, 1);
  const float v[kDim] = {1, 2, 3, 4};
  const float query[kDim] = {0, 0, 0, 0};
  graph.addPoint(v, 77);
  const auto answer = graph.searchNearestSorted(query, 5);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].label, 77u);
  // Distances are squared, with no root taken: 1 + 4 + 9 + 16 = 30.
  EXPECT_FLOAT_EQ(answer[0].distance, 30.0f);
  graph.markDelete(77);
  EXPECT_TRUE(graph.searchNearestSorted(query, 5).empty());
}

TEST(GraphSearch, SortedAnswerOrdersTiesBySmallerLabel) {
  const EuclideanDistanceSpace<float> space(1);
  FloatGraph graph(space, 8, 4, 50, 3);
  // From the query 0 the squared distances are 1, 1, 0.25, 4 and 4. Labels 9 and 4 tie at 1,
  // labels 3 and 12 at 4, which gives 7, 4, 9, 3, 12. In both the inserted order and the expected
  // one, a wrong tie rule would show at label 4, since it was added after 9.
  const float points[] = {1.0f, -1.0f, 0.5f, 2.0f, -2.0f};
  const std::uint64_t labels[] = {9, 4, 7, 3, 12};
  for (int i = 0; i < 5; ++i) graph.addPoint(&points[i], labels[i]);
  const float query = 0.0f;
  const auto answer = graph.searchNearestSorted(&query, 5);
  EXPECT_EQ(test::labelsOf(answer), (std::vector<std::uint64_t>{7, 4, 9, 3, 12}));
  EXPECT_FLOAT_EQ(answer[1].distance, 1.0f);
  EXPECT_FLOAT_EQ(answer[2].distance, 1.0f);

  // The heap pops the farthest first, and among equal distances the larger label.
  SortedResults heap = graph.searchNearest(&query, 5, nullptr, -1);
  std::vector<std::uint64_t> popped;
  for (; !heap.empty(); heap.pop()) popped.push_back(heap.top().label);
  EXPECT_EQ(popped, (std::vector<std::uint64_t>{12, 3, 9, 4, 7}));
}

TEST(GraphSearch, WideSearchOnSmallGraphIsExact) {
  Built built(200);
  // A breadth above the 200 elements leaves no candidate to drop, so the walk covers whatever the
  // links reach and the answer can be held to the exact scan.
  built.graph.setEf(400);
  for (std::size_t q = 0; q < 20; ++q) {
    const float* query = built.row(q * 9);
    const auto truth = test::exactNeighbours(built.space, built.data, kDim, query, 200);
    EXPECT_EQ(test::labelsOf(built.graph.searchNearestSorted(query, 200)), truth);
  }
}

TEST(GraphSearch, BreadthIsQueryEfOrEfAndAtLeastK) {
  Built built(400, 4);
  const FloatGraph& graph = built.graph;
  const float* query = built.row(17);
  VisitedMarks marks(static_cast<std::uint32_t>(graph.maxElements()));
  // Visited elements of a search with the given breadth (k = 1, queryEf = breadth).
  const auto visitedWithBreadth = [&](std::int32_t breadth) {
    // With k = 1 and a positive queryEf, neither k nor the graph's ef changes the breadth, so this
    // measures the given breadth itself.
    graph.searchNearest(query, 1, &marks, breadth);
    return visitedCount(marks);
  };
  // If two breadths visited equally many elements, the comparisons below could pass with the wrong
  // breadth. These checks make sure that the counts tell them apart.
  ASSERT_NE(visitedWithBreadth(5), visitedWithBreadth(10));
  ASSERT_NE(visitedWithBreadth(10), visitedWithBreadth(40));

  struct Case {
    std::int32_t queryEf;
    std::uint64_t k;
    std::uint64_t ef;
    std::int32_t breadth;
  };
  // The breadth is queryEf when positive, otherwise ef, then raised to k if that is larger. For
  // queryEf 5, k 10 and ef 40, the 40 is ignored and 5 is raised to 10. For queryEf 0, k 10 and ef
  // 5, the 5 is raised to 10.
  const Case cases[] = {
      {0, 1, 10, 10},  {-1, 1, 10, 10}, {-1, 1, 40, 40},
      {5, 10, 40, 10}, {40, 5, 10, 40}, {0, 10, 5, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("queryEf " + std::to_string(c.queryEf) + ", k " + std::to_string(c.k));
    built.graph.setEf(c.ef);
    // Both searches share one marks object, so the expected count must be taken before the second
    // search runs.
    const std::size_t expected = visitedWithBreadth(c.breadth);
    graph.searchNearest(query, c.k, &marks, c.queryEf);
    EXPECT_EQ(visitedCount(marks), expected);
  }
}

// A route lists where the descent leaves each upper layer, top first, and its entry is where
// a search enters layer 0: a search entered there answers as one from the top.
TEST(GraphSearch, ASearchEnteredAtItsRoutesEntryAnswersAsOneFromTheTop) {
  const Built built(3000, 4);
  const std::int32_t top = built.graph.topLevel();
  // At least two upper layers are needed for the route to have more than one step; it also keeps
  // the index top - 1 below from going negative.
  ASSERT_GE(top, 2);
  const std::vector<float> queries = test::randomVectors(60, kDim, 12);
  for (std::size_t q = 0; q < 60; ++q) {
    const float* query = &queries[q * kDim];
    const GraphCore::Route route = built.graph.routeOf(query);
    for (std::size_t layer = 0; layer < GraphCore::kRouteLayers; ++layer) {
      // Index 0 belongs to the top layer and index top - 1 to layer 1. With top 3, entries 0 to 2
      // hold elements and the rest hold kNoSlot.
      EXPECT_EQ(route.layers[layer] == kNoSlot, static_cast<std::int32_t>(layer) >= top);
    }
    ASSERT_LT(route.entry, 3000u);
    EXPECT_EQ(route.entry, route.layers[static_cast<std::size_t>(top - 1)]);
    const auto fromEntry = built.graph.searchNearestFrom(query, 10, route.entry, 40).nearestFirst();
    const auto fromTop = built.graph.searchNearest(query, 10, nullptr, 40).nearestFirst();
    ASSERT_EQ(fromEntry.size(), 10u);
    for (std::size_t j = 0; j < 10; ++j) {
      EXPECT_EQ(fromEntry[j].label, fromTop[j].label);
      EXPECT_EQ(fromEntry[j].distance, fromTop[j].distance);
    }
    // Given kNoSlot instead of an entry, the search has to find its own way down, so its nearest
    // result must match the search from the top.
    const auto descended = built.graph.searchNearestFrom(query, 10, kNoSlot, 40).nearestFirst();
    EXPECT_EQ(descended.front().label, fromTop.front().label);
  }
  const Built empty(0);
  const float origin[kDim] = {};
  EXPECT_EQ(empty.graph.routeOf(origin).entry, kNoSlot);
  // Slot 0 names no element in an empty graph, yet the search must answer with nothing.
  EXPECT_EQ(empty.graph.searchNearestFrom(origin, 1, 0, 10).size(), 0u);
}

TEST(GraphSearch, CallerMarksGiveTheSameAnswerAndMustCoverTheCapacity) {
  Built built(100);
  VisitedMarks marks(100);
  for (std::size_t q = 0; q < 5; ++q) {
    SortedResults own = built.graph.searchNearest(built.row(q), 5, &marks, 20);
    SortedResults pooled = built.graph.searchNearest(built.row(q), 5, nullptr, 20);
    ASSERT_EQ(own.size(), pooled.size());
    // Both heaps are popped in step; the size check above keeps pooled from being read when empty.
    for (; !own.empty(); own.pop(), pooled.pop()) EXPECT_EQ(own.top().label, pooled.top().label);
  }
  // One mark short of the capacity of 100 is already refused.
  VisitedMarks small(99);
  EXPECT_THROW(built.graph.searchNearest(built.row(0), 5, &small, 20), std::invalid_argument);
}

TEST(GraphSearch, DeletedElementsAreWalkedButNeverReturned) {
  Built built(300);
  std::set<std::uint64_t> deleted;
  // Every third label goes, 100 of 300, so 200 live elements remain and a full answer of 50 is
  // always possible.
  for (std::uint64_t label = 0; label < 300; label += 3) {
    built.graph.markDelete(label);
    deleted.insert(label);
  }
  built.graph.setEf(300);
  // Some queries are deleted rows themselves, such as 0 and 21, whose own vector would otherwise
  // be the nearest.
  for (std::size_t q = 0; q < 300; q += 7) {
    const auto answer = built.graph.searchNearestSorted(built.row(q), 50);
    EXPECT_EQ(answer.size(), 50u);
    for (const ScoredLabel& result : answer)
      EXPECT_EQ(deleted.count(result.label), 0u) << result.label;
  }
}

TEST(GraphSearch, AllDeletedGivesNothingAfterVisitingEverything) {
  Built built(150);
  for (std::uint64_t label = 0; label < 150; ++label) built.graph.markDelete(label);
  VisitedMarks marks(150);
  EXPECT_TRUE(built.graph.searchNearest(built.row(4), 10, &marks, -1).empty());
  // Deleted elements never enter the results, so no result distance ends the walk early and it
  // runs until every element has been visited.
  EXPECT_EQ(visitedCount(marks), 150u);
}

TEST(GraphSearch, DeletedEntryPointStillLeadsToResults) {
  Built built(100);
  const std::uint32_t entry = built.graph.entryPoint();
  const std::uint64_t entryLabel = built.graph.labelOf(entry);
  built.graph.markDelete(entryLabel);
  // The query is the deleted element's own vector, at distance 0, so it would come first if the
  // mark were ignored.
  const auto answer = built.graph.searchNearestSorted(built.row(entryLabel), 10);
  ASSERT_EQ(answer.size(), 10u);
  for (const ScoredLabel& result : answer) EXPECT_NE(result.label, entryLabel);
  built.graph.clearDeleteMark(entryLabel);
  // Clearing the mark is enough to bring it back; it was never taken out of the graph.
  EXPECT_EQ(built.graph.searchNearestSorted(built.row(entryLabel), 1)[0].label, entryLabel);
}

// Vectors holding NaN (only a file written elsewhere can bring them in) rank farthest, at
// +infinity, and leave every heap ordered: answers stay sorted, and the finite rows are found
// as they would be without the NaN rows, also when the very first element, the initial entry
// point, is one of them.
TEST(GraphSearch, NaNVectorsRankFarthestAndLeaveTheAnswerOrdered) {
  constexpr std::size_t kRows = 300;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const EuclideanDistanceSpace<float> euclidean(kDim);
  const InnerProductDistanceSpace<float> innerProduct(kDim);
  const DistanceSpace<float>* spaces[] = {&euclidean, &innerProduct};
  for (const DistanceSpace<float>* space : spaces) {
    std::vector<float> data = test::randomVectors(kRows, kDim, 5);
    std::set<std::uint64_t> poisoned;
    for (std::size_t row = 0; row < kRows; row += 7) {
      // Row 0 is the first to be poisoned, so the first element inserted holds NaN. The component
      // changes with the row: row 7 gets it in component 3, row 14 in component 2.
      data[row * kDim + row % kDim] = nan;
      poisoned.insert(row);
    }
    FloatGraph graph(*space, kRows, 8, 64, 5);
    for (std::size_t row = 0; row < kRows; ++row) graph.addPoint(&data[row * kDim], row);
    test::expectSound(graph);

    // The exact answer over the finite rows.
    const DistanceFunction<float> distance = space->distanceFunction();
    const auto truth = [&](const float* query, std::size_t k) {
      std::vector<ScoredLabel> finite;
      for (std::size_t row = 0; row < kRows; ++row) {
        // Leaving these rows out keeps NaN away from std::sort, whose ordering rules it would
        // break. Of the 300 rows 43 are poisoned, so 257 remain, well above the k of 10 used
        // below.
        if (poisoned.count(row) == 0)
          finite.push_back({distance(query, &data[row * kDim], kDim), row});
      }
      std::sort(finite.begin(), finite.end());
      finite.resize(k);
      return test::labelsOf(finite);
    };
    const std::vector<float> queries = test::randomVectors(20, kDim, 6);
    for (std::size_t q = 0; q < 20; ++q) {
      const float* query = &queries[q * kDim];
      // A breadth of 10 may miss true neighbours, so only the order and the absence of NaN rows
      // are checked here; exactness waits for the wide search.
      graph.setEf(10);
      const auto narrow = graph.searchNearestSorted(query, 10);
      ASSERT_EQ(narrow.size(), 10u);
      for (std::size_t j = 0; j + 1 < narrow.size(); ++j) {
        EXPECT_LE(narrow[j].distance, narrow[j + 1].distance) << j;
      }
      for (const ScoredLabel& result : narrow) EXPECT_EQ(poisoned.count(result.label), 0u);

      graph.setEf(kRows);
      const auto everything = graph.searchNearestSorted(query, kRows);
      const auto nearest = std::vector<ScoredLabel>(everything.begin(), everything.begin() + 10);
      EXPECT_EQ(test::labelsOf(nearest), truth(query, 10));
      for (std::size_t j = 0; j + 1 < everything.size(); ++j) {
        EXPECT_LE(everything[j].distance, everything[j + 1].distance) << j;
      }
      for (const ScoredLabel& result : everything) {
        // Comparing the two conditions checks both directions: a poisoned row must be infinitely
        // far and a finite row must not be.
        EXPECT_EQ(poisoned.count(result.label) == 1, std::isinf(result.distance)) << result.label;
      }
    }
  }
}

TEST(GraphSearch, UpperLayerLinkBeyondCapacityIsCandError) {
  // With M = 2 the graph has upper layers. The descent reads the entry point's list at the
  // top level first; its last link (after at most one sound link) is made to name the first id
  // beyond the capacity.
  Built built(64, 2);
  GraphCore& core = built.graph;
  const std::uint32_t entry = core.entryPoint();
  ASSERT_GE(core.topLevel(), 1);
  unsigned char* list = GraphCorePeer::linkList(core, entry, core.topLevel());
  const auto last =
      static_cast<std::uint16_t>(std::min<std::uint64_t>(link_list::count(list), 1));  // capacity 2
  // Ids within the capacity of 64 end at 63, so 64 is the first one outside. An empty list gets it
  // as link 0 and count 1; a list with one or two links gets it as link 1 and count 2, which stays
  // within the list's capacity.
  link_list::setAt(list, last, static_cast<std::uint32_t>(core.maxElements()));
  link_list::setCount(list, static_cast<std::uint16_t>(last + 1));
  EXPECT_EQ(test::messageOf([&] { built.graph.searchNearest(built.row(0), 3, nullptr, -1); }),
            "cand error");
  // The exception leaves the search midway, so it must release what it held: a lock still taken
  // would block later work on that element.
  EXPECT_TRUE(GraphCorePeer::allLocksFree(core));
  EXPECT_NO_THROW(built.graph.resizeIndex(100));
}

}  // namespace
}  // namespace quiver
