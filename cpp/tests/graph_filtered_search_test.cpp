#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "filter_test_support.h"
#include "graph_test_support.h"

namespace quiver {
namespace {

using test::exactAmong;
using test::kDim;
using test::Selection;
using test::selections;

// The graph search on its own: it returns allowed elements only; where a tenth or more of
// the elements are allowed (the range it is used in, with M 16) it keeps the recall of the
// unfiltered search; and it gives up once its budget is spent instead of walking the graph
// in search of elements it may return.
TEST(GraphFilteredSearch, WalksThroughDisallowedElementsAndKeepsItsBudget) {
  constexpr std::size_t kRows = 3000;
  const EuclideanDistanceSpace<float> space(kDim);
  const std::vector<float> data = test::randomVectors(kRows, kDim, 21);
  test::FloatGraph graph(space, kRows, 16, 100, 3);
  for (std::size_t i = 0; i < kRows; ++i) graph.addPoint(&data[i * kDim], i);
  const std::vector<float> queries = test::randomVectors(30, kDim, 22);
  VisitedMarks marks(kRows);
  std::vector<ScoredId> results;

  for (const Selection& selection : selections()) {
    SCOPED_TRACE(selection.name);
    std::vector<bool> allowed(kRows);
    std::vector<std::uint64_t> labels;
    for (std::size_t i = 0; i < kRows; ++i) {
      allowed[i] = selection.allows(i, &data[i * kDim]);
      if (allowed[i]) labels.push_back(i);
    }
    const SlotFilter filter = graph.liveSlotsOf(labels.data(), labels.size());
    ASSERT_EQ(filter.admittedCount(), labels.size());
    std::size_t hits = 0;
    for (std::size_t q = 0; q < 30; ++q) {
      const float* query = &queries[q * kDim];
      ASSERT_TRUE(GraphCorePeer::searchGraphAmong(
          graph, query, 64, filter, std::numeric_limits<std::uint64_t>::max(), marks, results));
      std::sort(results.begin(), results.end(),
                [](const ScoredId& a, const ScoredId& b) { return a.distance < b.distance; });
      for (const ScoredId& result : results) EXPECT_TRUE(allowed[result.id]);
      const auto exact = exactAmong(data, query, 10, allowed);
      std::set<std::uint64_t> wanted;
      for (const ScoredLabel& e : exact) wanted.insert(e.label);
      for (std::size_t j = 0; j < std::min(exact.size(), results.size()); ++j) {
        hits += wanted.count(results[j].id);
      }
    }
    if (labels.size() * 10 >= kRows) {
      EXPECT_GE(hits, 285u);  // recall@10 of at least 0.95
    }

    // With a budget far below the walk, the search ends early, having visited little: at
    // most one expansion (a full list and the lists of its bridges) beyond the budget.
    EXPECT_FALSE(
        GraphCorePeer::searchGraphAmong(graph, queries.data(), 64, filter, 200, marks, results));
    std::size_t visited = 0;
    for (std::uint32_t id = 0; id < kRows; ++id) visited += marks.isVisited(id);
    EXPECT_LT(visited, 200u + 3 * 32);
  }
}

// A filter's labels are turned into slots as the slots themselves (labels the index chose,
// in slot order), through a table (other dense labels) or through the label map (a small
// filter, or labels spread wide); each way admits exactly the live slots of the labels named,
// each once, whatever else the filter holds.
TEST(GraphFilteredSearch, LiveSlotsOfAdmitsEachLiveSlotNamedOnce) {
  constexpr std::size_t kRows = 600;
  const struct {
    const char* name;
    std::uint64_t (*labelOf)(std::size_t row);
  } schemes[] = {
      {"labels are the slots", [](std::size_t row) { return std::uint64_t{row}; }},
      {"dense labels in reverse", [](std::size_t row) { return std::uint64_t{kRows - 1 - row}; }},
      {"labels spread wide", [](std::size_t row) { return std::uint64_t{row} * 1000003; }},
  };
  const EuclideanDistanceSpace<float> space(kDim);
  const std::vector<float> data = test::randomVectors(kRows, kDim, 51);
  for (const auto& scheme : schemes) {
    test::FloatGraph graph(space, kRows, 8, 40, 3);
    for (std::size_t row = 0; row < kRows; ++row)
      graph.addPoint(&data[row * kDim], scheme.labelOf(row));
    for (const bool withDeletion : {false, true}) {
      if (withDeletion) graph.markDelete(scheme.labelOf(5));
      for (const std::size_t every : {1, 3, 50}) {
        SCOPED_TRACE(std::string(scheme.name) + (withDeletion ? ", row 5 deleted" : "") +
                     ", every " + std::to_string(every) + " rows");
        std::vector<std::uint64_t> labels;
        std::vector<bool> expected(kRows, false);
        for (std::size_t row = 0; row < kRows; row += every) {
          labels.push_back(scheme.labelOf(row));
          expected[row] = !(withDeletion && row == 5);
        }
        // Named twice, and labels the graph does not hold.
        labels.push_back(scheme.labelOf(0));
        for (const std::uint64_t absent :
             {std::uint64_t{kRows}, std::uint64_t{kRows} * 1000003 + 1, std::uint64_t{1} << 63}) {
          labels.push_back(absent);
        }
        const SlotFilter filter = graph.liveSlotsOf(labels.data(), labels.size());
        EXPECT_EQ(filter.admittedCount(),
                  static_cast<std::uint64_t>(std::count(expected.begin(), expected.end(), true)));
        // Slots follow row order: the rows were added on one thread.
        for (std::uint32_t id = 0; id <= kRows; ++id)
          ASSERT_EQ(filter.admits(id), id < kRows && expected[id]) << "slot " << id;
      }
    }
  }
}

TEST(GraphFilteredSearch, AnswerIsExactWhereTheScanIsCheaper) {
  constexpr std::size_t kRows = 2000;
  const EuclideanDistanceSpace<float> space(kDim);
  std::vector<float> data = test::randomVectors(kRows, kDim, 31);
  // Two rows at the same distance from the query: the smaller label comes first.
  std::fill(&data[100 * kDim], &data[101 * kDim], 0.5f);
  std::fill(&data[50 * kDim], &data[51 * kDim], 0.5f);
  test::FloatGraph graph(space, kRows, 8, 50, 3);
  for (std::size_t i = 0; i < kRows; ++i) graph.addPoint(&data[i * kDim], i);
  graph.markDelete(7);
  std::vector<std::uint64_t> labels{100, 7, 50};
  std::vector<bool> allowed(kRows, false);
  allowed[100] = allowed[50] = true;
  for (std::uint64_t i = 0; i < kRows; i += 40) {
    labels.push_back(i);
    allowed[i] = true;
  }
  const SlotFilter filter = graph.liveSlotsOf(labels.data(), labels.size());
  EXPECT_EQ(filter.admittedCount(), 52u);
  const std::vector<float> query(kDim, 0.5f);
  for (const std::uint64_t k : {1, 10, 52, 80}) {
    SortedResults answer = graph.searchNearestAmong(query.data(), k, filter, -1);
    const auto exact = exactAmong(data, query.data(), k, allowed);
    ASSERT_EQ(answer.size(), exact.size());
    for (std::size_t j = answer.size(); j-- > 0; answer.pop()) {
      EXPECT_EQ(answer.top().label, exact[j].label);
      EXPECT_EQ(answer.top().distance, exact[j].distance);
    }
  }
}

// The exact scan of every live element, whole and in ranges: ranges that adjoin at whole words
// of the filter, the last ending anywhere (even past the slots), together measure every live
// element once.
TEST(GraphFilteredSearch, ScansOfAdjoiningRangesOfLiveSlotsMakeTheWholeExactAnswer) {
  constexpr std::size_t kRows = 300;  // not a whole number of words
  const EuclideanDistanceSpace<float> space(kDim);
  const std::vector<float> data = test::randomVectors(kRows, kDim, 41);
  test::FloatGraph graph(space, kRows, 4, 10, 3);
  for (std::size_t i = 0; i < kRows; ++i) graph.addPoint(&data[i * kDim], 1000 + i);
  std::vector<bool> live(kRows, true);
  for (const std::size_t slot : {0, 63, 64, 130, 299}) {
    graph.markDelete(1000 + slot);
    live[slot] = false;
  }
  const SlotFilter filter = graph.liveSlots();
  EXPECT_EQ(filter.admittedCount(), kRows - 5);
  const std::vector<float> query = test::randomVectors(1, kDim, 42);
  auto exact = exactAmong(data, query.data(), kRows, live);
  for (ScoredLabel& e : exact) e.label += 1000;
  const std::vector<std::vector<std::uint64_t>> splits = {
      {0, kRows}, {0, 64, 128, 192, 256, kRows}, {0, 128, kRows + 100}, {0, 256, 257}};
  for (const std::vector<std::uint64_t>& bounds : splits) {
    std::vector<ScoredLabel> joined;
    for (std::size_t r = 0; r + 1 < bounds.size(); ++r) {
      const std::vector<ScoredLabel> part =
          graph.scanNearestAmong(query.data(), kRows, filter, bounds[r], bounds[r + 1])
              .nearestFirst();
      for (const ScoredLabel& found : part) {
        EXPECT_GE(found.label - 1000, bounds[r]);
        EXPECT_LT(found.label - 1000, bounds[r + 1]);
      }
      joined.insert(joined.end(), part.begin(), part.end());
    }
    std::sort(joined.begin(), joined.end());
    // The live slots below the last bound.
    std::vector<ScoredLabel> expected = exact;
    expected.erase(
        std::remove_if(expected.begin(), expected.end(),
                       [&](const ScoredLabel& e) { return e.label - 1000 >= bounds.back(); }),
        expected.end());
    ASSERT_EQ(joined.size(), expected.size()) << bounds.size() << " bounds";
    for (std::size_t j = 0; j < expected.size(); ++j) {
      EXPECT_EQ(joined[j].label, expected[j].label);
      EXPECT_EQ(joined[j].distance, expected[j].distance);
    }
  }
  // k limits each range's answer to its nearest.
  const SortedResults three = graph.scanNearestAmong(query.data(), 3, filter, 0, kRows);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three.nearestFirst()[2].label, exact[2].label);
}

}  // namespace
}  // namespace quiver
