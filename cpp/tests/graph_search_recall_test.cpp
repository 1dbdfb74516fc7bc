#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "graph_test_support.h"

namespace quiver {
namespace {

using test::FloatGraph;

constexpr std::size_t kDim = 32;
constexpr std::size_t kQueries = 200;
constexpr std::size_t kK = 10;
constexpr std::int32_t kEf = 100;

// 10,000 rows, fewer under ThreadSanitizer.
std::size_t rowCount() { return test::kUnderThreadSanitizer ? 400 : 10000; }

// Builds a graph of M 12 and efConstruction 200 from random rows on `threads` threads, which
// take rows from a shared counter, checks it and returns its recall@10 at ef 100.
double buildAndMeasure(unsigned threads) {
  const std::size_t count = rowCount();
  const EuclideanDistanceSpace<float> space(kDim);
  const std::vector<float> data = test::randomVectors(count, kDim, 2024);
  const std::vector<float> queries = test::randomVectors(kQueries, kDim, 99);
  FloatGraph graph(space, count, 12, 200, 100);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t row = next++; row < count; row = next++)
      graph.addPoint(&data[row * kDim], row);
  };
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(graph.elementCount(), count);
  test::expectSound(graph);
  const double recall = test::recallAt(graph, space, data, queries, kDim, kK, kEf);
  std::printf("recall@%zu at ef %d over %zu rows, %u thread(s): %.4f\n", kK, kEf, count, threads,
              recall);
  return recall;
}

TEST(GraphSearchRecall, SequentialBuildReachesRecall) { EXPECT_GE(buildAndMeasure(1), 0.95); }

TEST(GraphSearchRecall, ParallelBuildReachesRecall) { EXPECT_GE(buildAndMeasure(8), 0.95); }

}  // namespace
}  // namespace quiver
