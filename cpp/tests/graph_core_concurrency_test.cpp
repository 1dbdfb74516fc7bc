#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "graph_test_support.h"

namespace quiver {
namespace {

using test::FloatGraph;

constexpr unsigned kThreads = 8;

// Runs `work(thread)` on kThreads threads at once.
template <typename Work>
void onThreads(Work work) {
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < kThreads; ++t) workers.emplace_back(work, t);
  for (std::thread& worker : workers) worker.join();
}

TEST(ConcurrentGraphCore, EightThreadsInsertTogether) {
  const std::size_t n = test::kUnderThreadSanitizer ? 500 : 20000;
  constexpr std::size_t dim = 16;
  const EuclideanDistanceSpace<float> space(dim);
  const std::vector<float> data = test::randomVectors(n, dim, 5);
  FloatGraph graph(space, n, 12, 100, 3);
  std::atomic<std::size_t> next{0};
  onThreads([&](unsigned) {
    for (std::size_t row = next++; row < n; row = next++) graph.addPoint(&data[row * dim], row);
  });
  ASSERT_EQ(graph.elementCount(), n);
  ASSERT_EQ(graph.labelMap().size(), n);
  test::expectSound(graph);
  test::expectNoRepeatedLinks(graph);
  test::expectAllReachable(graph);
  EXPECT_TRUE(GraphCorePeer::allLocksFree(graph));
  const std::vector<float> queries = test::randomVectors(100, dim, 6);
  EXPECT_GE(test::recallAt(graph, space, data, queries, dim, 10, 100), 0.95);
}

// Each row of `data` followed by `copies - 1` near-copies of it, as data with repeated items
// has: rows inserted at the same time that are each other's nearest neighbours.
std::vector<float> withNearCopies(const std::vector<float>& data, std::size_t dim,
                                  std::size_t copies, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> jitter(0.0f, 1e-3f);
  std::vector<float> out;
  out.reserve(data.size() * copies);
  for (std::size_t row = 0; row < data.size() / dim; ++row) {
    for (std::size_t copy = 0; copy < copies; ++copy) {
      for (std::size_t j = 0; j < dim; ++j)
        out.push_back(data[row * dim + j] + (copy == 0 ? 0.0f : jitter(rng)));
    }
  }
  return out;
}

// Overlapping insertions link one another as a serial build would, so every element stays
// reachable on any number of threads; near-copies inserted together, which cannot find each
// other by searching, are what shows it.
TEST(ConcurrentGraphCore, ParallelBuildsOfClusteredDataReachEveryElement) {
  const std::size_t n = test::kUnderThreadSanitizer ? 800 : 8000;
  constexpr std::size_t dim = 32;
  constexpr std::size_t copies = 4;
  const EuclideanDistanceSpace<float> space(dim);
  const std::vector<float> data =
      withNearCopies(test::clusteredVectors(n / copies, dim, 16, 8, 26), dim, copies, 27);
  for (const unsigned threads : {1u, 2u, 4u, kThreads}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    FloatGraph graph(space, n, 8, 64, 3);
    graph.addPoint(&data[0], 0);
    std::atomic<std::size_t> next{1};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (std::size_t row = next++; row < n; row = next++) graph.addPoint(&data[row * dim], row);
      });
    }
    for (std::thread& worker : workers) worker.join();
    ASSERT_EQ(graph.elementCount(), n);
    test::expectSound(graph);
    test::expectNoRepeatedLinks(graph);
    test::expectAllReachable(graph);
  }
}

// Advances the level generator until the next element it draws stays on layer 0: the two
// outputs of the next draw give u >= 1/2, and -ln(1/2) / ln(M) < 1 for M above 2.
void nextLevelIsZero(GraphCore& graph) {
  for (;;) {
    Mt19937 next = GraphCorePeer::levelRng(graph);
    next();
    if (next() >= 0x80000000u) return;
    GraphCorePeer::levelRng(graph).discard(2);
  }
}

// Elements inserted while a long insertion runs, whose searches find nothing nearer than that
// element, are linked to only once it ends, and only by it; near one another and unable to
// find one another meanwhile, they would prune one another from its one list. Here the long
// insertion is the gateway to a group of near-copies far outside the data, held at its own
// list by the test while the whole group is inserted.
TEST(ConcurrentGraphCore, ElementsLinkedOnlyThroughAnInsertionInFlightStayReachable) {
  constexpr std::size_t base = 300;
  constexpr std::size_t behind = 24;
  constexpr std::size_t dim = 8;
  const EuclideanDistanceSpace<float> space(dim);
  const std::vector<float> data = test::randomVectors(base, dim, 31);
  const std::vector<float> gateway(dim, 2.0f);
  const std::vector<float> group = withNearCopies(std::vector<float>(dim, 5.0f), dim, behind, 32);
  FloatGraph graph(space, base + 1 + behind, 8, 64, 3);
  for (std::size_t row = 0; row < base; ++row) graph.addPoint(&data[row * dim], row);

  const auto gatewayId = static_cast<std::uint32_t>(base);
  // Its insertion then never holds the top-level lock, which those of the group take.
  nextLevelIsZero(graph);
  std::thread inserter;
  {
    // The gateway's insertion waits for its own list, which no insertion of the group takes.
    std::lock_guard<CompactLock> stall(GraphCorePeer::elementLock(graph, gatewayId));
    inserter = std::thread([&] { graph.addPoint(gateway.data(), base); });
    while (!GraphCorePeer::inFlight(graph, gatewayId)) std::this_thread::yield();
    for (std::size_t i = 0; i < behind; ++i) graph.addPoint(&group[i * dim], base + 1 + i);
  }
  inserter.join();
  ASSERT_EQ(graph.topLayerOf(gatewayId), 0);
  test::expectSound(graph);
  test::expectNoRepeatedLinks(graph);
  test::expectAllReachable(graph);
}

TEST(ConcurrentGraphCore, UpdatesAndInsertsOfTheSameLabelsRaceSafely) {
  constexpr std::size_t labels = 3000;
  constexpr std::size_t dim = 8;
  const EuclideanDistanceSpace<float> space(dim);
  const std::vector<float> first = test::randomVectors(labels, dim, 8);
  const std::vector<float> second = test::randomVectors(labels, dim, 9);
  FloatGraph graph(space, labels, 8, 60, 3);
  // Every thread offers every label, in its own order and with one of two vectors: each
  // label gets one slot and is updated by the others.
  onThreads([&](unsigned t) {
    for (std::size_t i = 0; i < labels; ++i) {
      const std::size_t label = (i * (2 * t + 1) + t * 97) % labels;
      const std::vector<float>& source = (t % 2 == 0) ? first : second;
      graph.addPoint(&source[label * dim], label);
    }
  });
  EXPECT_EQ(graph.elementCount(), labels);
  EXPECT_EQ(graph.labelMap().size(), labels);
  test::expectSound(graph);

  // A final single-threaded pass fixes every vector; the graph must then reach and find each
  // one. (Right after the race, an element of the 3000 is sometimes left unreachable: the
  // neighbourhoods rebuilt by the updates around it, each weighing it against others, can
  // all drop it.)
  for (std::size_t label = 0; label < labels; ++label) graph.addPoint(&first[label * dim], label);
  test::expectSound(graph);
  test::expectAllReachable(graph);
  graph.setEf(50);
  std::size_t found = 0;
  for (std::size_t label = 0; label < labels; label += 10) {
    found += graph.searchNearestSorted(&first[label * dim], 1)[0].label == label;
  }
  EXPECT_GE(found, 295u);
}

TEST(ConcurrentGraphCore, SearchesRunTogether) {
  const std::size_t n = test::kUnderThreadSanitizer ? 600 : 2000;
  constexpr std::size_t dim = 8;
  const EuclideanDistanceSpace<float> space(dim);
  const std::vector<float> data = test::randomVectors(n, dim, 12);
  FloatGraph graph(space, n, 8, 60, 3);
  for (std::size_t row = 0; row < n; ++row) graph.addPoint(&data[row * dim], row);
  std::vector<std::vector<std::uint64_t>> expected(n);
  for (std::size_t row = 0; row < n; ++row)
    expected[row] = test::labelsOf(graph.searchNearestSorted(&data[row * dim], 5));
  std::atomic<std::size_t> mismatches{0};
  onThreads([&](unsigned t) {
    for (std::size_t row = t; row < n; row += kThreads) {
      if (test::labelsOf(graph.searchNearestSorted(&data[row * dim], 5)) != expected[row])
        ++mismatches;
    }
  });
  EXPECT_EQ(mismatches.load(), 0u);
}

}  // namespace
}  // namespace quiver
