/*
 * Checks what an HNSW graph fixes at construction: the byte layout of its records, the limits on
 * its parameters, its empty state and the two random generators its seed sets up. The tests build
 * a FloatGraph and compare it with figures worked out by hand, reaching private sizes and
 * generators through GraphCorePeer. The last two tests insert points on one thread, so slot i
 * holds the i-th point added, and compare the layers reached with the level formula and its
 * expected frequencies.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/index_errors.h"
#include "graph_test_support.h"

namespace quiver {
namespace {

using test::FloatGraph;

// A link list is a 4-byte head followed by 4-byte ids, 2M of them on layer 0 and M above. A record
// is the base list, the vector, then an 8-byte label. For M 16 and 128 floats: base 4 + 32 * 4 =
// 132, upper 4 + 16 * 4 = 68, label at 132 + 512 = 644, record 652. With no dimensions, vector and
// label share an offset.
TEST(GraphCore, DerivedSizesFollowMAndVectorSize) {
  struct Case {
    std::uint64_t M;
    std::uint64_t dims;
    std::uint64_t baseList, upperList, record, vectorAt, labelAt;
  };
  const Case cases[] = {
      {16, 128, 132, 68, 652, 132, 644},
      {12, 128, 100, 52, 620, 100, 612},
      {2, 1, 20, 12, 32, 20, 24},
      {2, 0, 20, 12, 28, 20, 20},
  };
  for (const Case& c : cases) {
    const EuclideanDistanceSpace<float> space(c.dims);
    const FloatGraph graph(space, 10, c.M, 100, 1);
    const GraphCore& core = graph;
    SCOPED_TRACE("M " + std::to_string(c.M) + ", dims " + std::to_string(c.dims));
    EXPECT_EQ(GraphCorePeer::maxBaseLinks(core), 2 * c.M);
    EXPECT_EQ(GraphCorePeer::maxUpperLinks(core), c.M);
    EXPECT_EQ(GraphCorePeer::baseListSize(core), c.baseList);
    EXPECT_EQ(GraphCorePeer::upperListSize(core), c.upperList);
    EXPECT_EQ(GraphCorePeer::recordSize(core), c.record);
    EXPECT_EQ(GraphCorePeer::linksAt(core), 0u);
    EXPECT_EQ(GraphCorePeer::vectorAt(core), c.vectorAt);
    EXPECT_EQ(GraphCorePeer::labelAt(core), c.labelAt);
    EXPECT_DOUBLE_EQ(GraphCorePeer::levelScale(core), 1.0 / std::log(static_cast<double>(c.M)));
  }
}

TEST(GraphCore, NewGraphIsEmptyWithDefaults) {
  const EuclideanDistanceSpace<float> space(4);
  const FloatGraph graph(space, 25, 16, 8, 7);
  EXPECT_EQ(graph.efConstruction(), 16u);  // raised to M
  EXPECT_EQ(graph.M(), 16u);
  EXPECT_EQ(graph.ef(), 10u);
  EXPECT_EQ(graph.maxElements(), 25u);
  EXPECT_EQ(graph.elementCount(), 0u);
  EXPECT_EQ(graph.deletedCount(), 0u);
  EXPECT_TRUE(graph.labelMap().empty());
  EXPECT_EQ(graph.entryPoint(), GraphCore::kNoEntryPoint);
  EXPECT_EQ(graph.topLevel(), -1);
  test::expectSound(graph);

  const FloatGraph wide(space, 25, 16, 300, 7);
  EXPECT_EQ(wide.efConstruction(), 300u);
}

// With no slot to give, the first insertion fails without changing the count, and a search without
// an entry point returns nothing instead of failing.
TEST(GraphCore, CapacityZeroConstructsAndIsFull) {
  const EuclideanDistanceSpace<float> space(2);
  FloatGraph graph(space, 0, 8, 50, 1);
  const float v[2] = {1, 2};
  EXPECT_THROW(graph.addPoint(v, 1), IndexFullError);
  EXPECT_EQ(graph.elementCount(), 0u);
  EXPECT_TRUE(graph.searchNearestSorted(v, 3).empty());
}

// M starts at 2, because the level scale 1 / ln(M) divides by zero at M 1. Both sides of the upper
// bound are tried.
TEST(GraphCore, RejectsUnusableLinkCounts) {
  const EuclideanDistanceSpace<float> space(2);
  for (const std::uint64_t M : {std::uint64_t{0}, std::uint64_t{1}, GraphCore::kMaxM + 1,
                                std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(M);
    EXPECT_THROW(FloatGraph(space, 10, M, 100, 1), std::invalid_argument);
  }
  EXPECT_NO_THROW(FloatGraph(space, 10, GraphCore::kMaxM, 1, 1));
}

TEST(GraphCore, ImpossibleCapacitiesAreOutOfMemory) {
  const EuclideanDistanceSpace<float> space(2);
  // A record here takes 68 + 8 + 8 = 84 bytes. Times 2^62 that is 21 * 2^64, which wraps to 0 in
  // 64 bits, so a plain size product could not reveal the overflow.
  for (const std::uint64_t capacity : {GraphCore::kMaxCapacity + 1, std::uint64_t{1} << 62,
                                       std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(capacity);
    EXPECT_EQ(test::messageOf([&] { FloatGraph(space, capacity, 8, 100, 1); }),
              "Not enough memory");
  }
}

TEST(GraphCore, SpaceWithMismatchedSizesIsRejected) {
  struct Odd final : DistanceSpace<float> {
    // Two float dimensions need 8 bytes, so this size contradicts the dimension count.
    std::uint64_t vectorByteSize() const override { return 7; }
    DistanceFunction<float> distanceFunction() const override {
      return EuclideanDistanceSpace<float>(2).distanceFunction();
    }
    std::uint64_t dimensionCount() const override { return 2; }
  };
  EXPECT_THROW(FloatGraph(Odd(), 10, 8, 100, 1), std::invalid_argument);
}

TEST(GraphCore, SeedsTheGenerators) {
  const EuclideanDistanceSpace<float> space(2);
  struct Case {
    std::uint32_t seed;
    std::uint32_t updateSeed;
  };
  // The update generator gets seed + 1 in 32-bit arithmetic, so the largest seed wraps to 0.
  for (const Case c : {Case{1, 2}, Case{0, 1}, Case{0xFFFFFFFFu, 0}}) {
    FloatGraph graph(space, 4, 8, 100, c.seed);
    EXPECT_EQ(GraphCorePeer::levelRng(graph), Mt19937(c.seed));
    EXPECT_EQ(GraphCorePeer::updateRng(graph), Mt19937(c.updateSeed));
  }
  // The compact generator is the standard one: the standard's check value, and the same
  // outputs as std::mt19937.
  Mt19937 compact;
  // Skipping 9999 outputs makes the next one the 10000th, for which the standard fixes the value.
  compact.discard(9999);
  EXPECT_EQ(compact(), 4123659995u);
  Mt19937 seeded(77);
  std::mt19937 standard(77);
  // The state holds 624 words, so 2000 outputs also cover several regenerations of it.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(seeded(), standard());
}

TEST(GraphCore, LevelsFollowTheFormulaAndTheSeed) {
  const std::size_t dim = 2;
  const std::size_t n = 400;
  const std::vector<float> data = test::randomVectors(n, dim, 3);
  const EuclideanDistanceSpace<float> space(dim);
  for (const std::uint64_t M : {2u, 5u, 16u}) {
    FloatGraph first(space, n, M, 20, 42);
    FloatGraph second(space, n, M, 20, 42);
    // Advances in step with both graphs, one level per insertion; an extra or missing draw in
    // addPoint would shift the later comparisons.
    std::mt19937 formula(42);
    std::int32_t highest = 0;
    for (std::size_t i = 0; i < n; ++i) {
      first.addPoint(&data[i * dim], i);
      // 7 and 400 share no factor, so this takes each row once in another order: i 1 takes row 7,
      // i 58 takes row 6.
      second.addPoint(&data[((i * 7) % n) * dim], 1000 + i);  // other data, same draws
      const std::int32_t expected = test::levelFormula(formula, M);
      ASSERT_EQ(first.topLayerOf(static_cast<std::uint32_t>(i)), expected)
          << "M " << M << ", element " << i;
      ASSERT_EQ(second.topLayerOf(static_cast<std::uint32_t>(i)), expected);
      highest = std::max(highest, expected);
    }
    EXPECT_EQ(first.topLevel(), highest);
    if (M == 2) {
      // At M 2 about one element in eight reaches layer 3, some 50 of the 400.
      EXPECT_GT(highest, 2);  // the draws do reach upper layers
    }
  }
}

TEST(GraphCore, LevelFrequencyFallsByFactorM) {
  const std::size_t n = 4096;
  const std::vector<float> data = test::randomVectors(n, 1, 5);
  const EuclideanDistanceSpace<float> space(1);
  FloatGraph graph(space, n, 16, 16, 9);
  for (std::size_t i = 0; i < n; ++i) graph.addPoint(&data[i], i);
  std::size_t layerOne = 0;
  std::size_t layerTwo = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // The counts are cumulative: an element whose top layer is 2 adds to both.
    layerOne += graph.topLayerOf(i) >= 1;
    layerTwo += graph.topLayerOf(i) >= 2;
  }
  // Expected 256 and 16.
  EXPECT_GT(layerOne, 190u);
  // The standard deviation is about 15.5, so each bound lies more than four of them from 256.
  EXPECT_LT(layerOne, 330u);
  EXPECT_LT(layerTwo, 40u);
}

}  // namespace
}  // namespace quiver
