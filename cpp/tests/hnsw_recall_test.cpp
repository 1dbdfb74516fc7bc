/*
 * Builds a graph of uniform random vectors, once on one thread and once on eight, and measures how
 * many of the true nearest rows its searches return. Rows are labelled by their row number, which
 * is what the exact scan in recallAt compares against.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <thread>
#include <vector>

#include "hnsw_test_support.h"

namespace quiver {
namespace {

using test::FloatGraph;

constexpr std::size_t kCount = 10000;
constexpr std::size_t kDim = 32;
constexpr std::size_t kQueries = 200;
constexpr std::size_t kK = 10;
constexpr std::int32_t kEf = 100;

// Inserts rows [0, kCount) of `data` on `threads` threads taking rows from a shared counter.
void build(FloatGraph& graph, const std::vector<float>& data, unsigned threads) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // The increment hands out each row once. Each thread stops at the first number past the data,
    // so eight threads leave the counter at 10008.
    for (std::size_t row = next++; row < kCount; row = next++) graph.addPoint(&data[row * kDim], row);
  };
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
  for (std::thread& worker : workers) worker.join();
}

TEST(HnswRecall, TenThousandVectorsReachRecallOnOneAndOnEightThreads) {
  const EuclideanDistanceSpace<float> space(kDim);
  const std::vector<float> data = test::randomVectors(kCount, kDim, 2024);
  const std::vector<float> queries = test::randomVectors(kQueries, kDim, 99);
  for (const unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    FloatGraph graph(space, kCount, 12, 200, 100);
    build(graph, data, threads);
    ASSERT_EQ(graph.elementCount(), kCount);
    test::expectSound(graph.core());
    const double recall = test::recallAt(graph, space, data, queries, kDim, kK, kEf);
    RecordProperty(threads == 1 ? "recall_single" : "recall_multi", std::to_string(recall));
    std::printf("recall@%zu at ef %d, %u thread(s): %.4f\n", kK, kEf, threads, recall);
    // The 200 queries have 2000 true neighbours between them, so at least 1900 must be found.
    EXPECT_GE(recall, 0.95);
  }
}

}  // namespace
}  // namespace quiver
