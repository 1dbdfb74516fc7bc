/*
 * Exercises addPoint on an HNSW graph, both for new labels, which take a slot, draw a level and
 * get linked, and for known labels, whose vector is replaced in place. Points go in on one thread,
 * so slots follow insertion order; links are read by slot, while stored vectors and search results
 * go by label. Where levels matter, a test tries several seeds, uses a small M for tall graphs, or
 * swaps in a generator whose next level is known. expectSound then checks the graph's invariants,
 * while the damage cases break a graph through GraphCorePeer and expect a particular message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(GraphInsertion, FirstElementBecomesEntryWithoutLinks) {
  const EuclideanDistanceSpace<float> space(kDim);
  FloatGraph graph(space, 4, 2, 10, 5);
  const float v[kDim] = {1, 2, 3};
  // addPoint returns the slot, here 0, and not the label 40.
  EXPECT_EQ(graph.addPoint(v, 40), 0u);
  const GraphCore& core = graph;
  EXPECT_EQ(core.entryPoint(), 0u);
  EXPECT_EQ(core.topLevel(), core.topLayerOf(0));
  for (std::int32_t layer = 0; layer <= core.topLayerOf(0); ++layer)
    EXPECT_TRUE(core.linksOf(0, layer).empty());
  EXPECT_EQ(graph.getDataByLabel(40), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(core.labelOf(0), 40u);
  test::expectSound(core);
}

// The seeds vary the levels of the two elements. Whatever these are, the elements can only share
// layers up to the lower of their two tops, and on each of those the other element is the sole
// possible neighbour.
TEST(GraphInsertion, SecondElementLinksBothWaysOnEveryCommonLayer) {
  const EuclideanDistanceSpace<float> space(kDim);
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    FloatGraph graph(space, 4, 2, 10, seed);
    const float a[kDim] = {0, 0, 0};
    const float b[kDim] = {1, 0, 0};
    graph.addPoint(a, 1);
    graph.addPoint(b, 2);
    const GraphCore& core = graph;
    const std::int32_t common = std::min(core.topLayerOf(0), core.topLayerOf(1));
    for (std::int32_t layer = 0; layer <= common; ++layer) {
      EXPECT_EQ(core.linksOf(1, layer), std::vector<std::uint32_t>{0})
          << "seed " << seed << ", layer " << layer;
      EXPECT_EQ(core.linksOf(0, layer), std::vector<std::uint32_t>{1});
    }
    test::expectSound(core);
  }
}

TEST(GraphInsertion, HigherLevelTakesOverTheEntryPoint) {
  const std::size_t n = 300;
  const std::vector<float> data = test::randomVectors(n, kDim, 8);
  const EuclideanDistanceSpace<float> space(kDim);
  // M 2 makes tall graphs, since about half the elements of a layer reach the next one, so the
  // entry point changes hands several times.
  FloatGraph graph(space, n, 2, 20, 13);
  std::int32_t top = -1;
  std::uint32_t entry = GraphCore::kNoEntryPoint;
  int takeovers = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    graph.addPoint(&data[i * kDim], i);
    // The comparison is strict: an element that only equals the top level leaves the entry point
    // where it is. Starting from -1, the first element counts as a takeover at any level, so more
    // than two takeovers means at least two by later elements.
    if (graph.topLayerOf(i) > top) {
      top = graph.topLayerOf(i);
      entry = i;
      ++takeovers;
    }
    ASSERT_EQ(graph.entryPoint(), entry);
    ASSERT_EQ(graph.topLevel(), top);
  }
  EXPECT_GT(takeovers, 2);
}

TEST(GraphInsertion, FullGraphRejectsNewLabelsButUpdatesOldOnes) {
  const EuclideanDistanceSpace<float> space(kDim);
  FloatGraph graph(space, 3, 4, 10, 1);
  const float v[kDim] = {1, 1, 1};
  // All three vectors are equal, so the graph also has to cope with distances of zero between
  // different labels.
  for (std::uint64_t label = 0; label < 3; ++label) graph.addPoint(v, label);
  try {
    graph.addPoint(v, 3);
    FAIL() << "a full graph took a new label";
  } catch (const IndexFullError& error) {
    EXPECT_STREQ(error.what(),
                 "Cannot insert elements; this index already contains 3 elements, and its maximum "
                 "size is 3. "
                 "Call resizeIndex first to increase the maximum size of the index.");
  }
  // The refused label must leave no trace, neither in the count nor in the label map.
  EXPECT_EQ(graph.elementCount(), 3u);
  EXPECT_FALSE(graph.labelMap().contains(3));
  const float w[kDim] = {5, 6, 7};
  // A known label needs no new slot, so a full graph still accepts it and returns the slot it
  // already has.
  EXPECT_EQ(graph.addPoint(w, 1), 1u);
  EXPECT_EQ(graph.getDataByLabel(1), (std::vector<float>{5, 6, 7}));
  test::expectSound(graph);
}

TEST(GraphInsertion, ReAddingALabelReplacesItsVectorInPlace) {
  const std::size_t n = 200;
  const std::vector<float> data = test::randomVectors(n, kDim, 21);
  const EuclideanDistanceSpace<float> space(kDim);
  FloatGraph graph(space, n, 6, 40, 2);
  for (std::size_t i = 0; i < n; ++i) graph.addPoint(&data[i * kDim], i);

  graph.markDelete(50);
  graph.markDelete(51);
  ASSERT_EQ(graph.deletedCount(), 2u);
  const float moved[kDim] = {9, 9, 9};
  // Adding a deleted label again also revives it: the deleted count drops from 2 to 1, while the
  // element count stays at 200 because slot 50 is used again.
  EXPECT_EQ(graph.addPoint(moved, 50), 50u);
  EXPECT_EQ(graph.elementCount(), n);
  EXPECT_EQ(graph.deletedCount(), 1u);
  EXPECT_EQ(graph.getDataByLabel(50), (std::vector<float>{9, 9, 9}));
  const float near[kDim] = {8.9f, 9, 9};
  EXPECT_EQ(graph.searchNearestSorted(near, 1)[0].label, 50u);
  test::expectSound(graph);

  // Re-adding every element with its own vector keeps the graph sound and searchable.
  for (std::size_t i = 0; i < n; ++i) graph.addPoint(&data[i * kDim], i);
  // Label 51 was still deleted before the loop, which revived it along with the rewrite.
  EXPECT_EQ(graph.deletedCount(), 0u);
  test::expectSound(graph);
  test::expectAllReachable(graph);
  for (std::size_t i = 0; i < n; i += 17)
    EXPECT_EQ(graph.searchNearestSorted(&data[i * kDim], 1)[0].label, i);
}

// On one thread a build depends on nothing but its data, parameters and seed: two builds, with
// updates, save the same bytes.
TEST(GraphInsertion, OneThreadBuildsAreDeterministic) {
  constexpr std::size_t n = 1500;
  constexpr std::size_t dim = 16;
  const std::vector<float> data = test::clusteredVectors(n, dim, 8, 4, 33);
  const EuclideanDistanceSpace<float> space(dim);
  // Each call makes its own graph, so both builds start from generators freshly seeded with 9 and
  // share only the input data.
  const auto build = [&] {
    FloatGraph graph(space, n, 6, 40, 9);
    for (std::size_t i = 0; i < n; ++i) graph.addPoint(&data[i * dim], i);
    // Every seventh label is given the vector of another row, for example label 7 that of row 35,
    // so the updates really move elements and must repeat exactly too.
    for (std::size_t i = 0; i < n; i += 7) graph.addPoint(&data[((i * 5) % n) * dim], i);
    auto stream = std::make_shared<BufferWriteStream>();
    graph.saveIndex(stream);
    return stream->bytes();
  };
  const std::string first = build();
  EXPECT_EQ(build(), first);
}

TEST(GraphInsertion, ReAddingTheOnlyElementChangesNoLinks) {
  const EuclideanDistanceSpace<float> space(kDim);
  FloatGraph graph(space, 2, 4, 10, 3);
  const float a[kDim] = {1, 2, 3};
  const float b[kDim] = {4, 5, 6};
  graph.addPoint(a, 8);
  // An update has to look for neighbours other than the element itself. Here there are none, so
  // the vector changes and the list stays empty.
  EXPECT_EQ(graph.addPoint(b, 8), 0u);
  EXPECT_EQ(graph.getDataByLabel(8), (std::vector<float>{4, 5, 6}));
  EXPECT_TRUE(graph.linksOf(0, 0).empty());
  EXPECT_EQ(graph.elementCount(), 1u);
}

// An update makes one draw from the update generator for each link the element holds, summed over
// its layers. An element with 3 links on layer 0 and 2 on layer 1 therefore moves the generator on
// by 5.
TEST(GraphInsertion, UpdateDrawsOneRefreshDecisionPerNeighbourAndLayer) {
  const std::size_t n = 120;
  const std::vector<float> data = test::randomVectors(n, kDim, 40);
  const EuclideanDistanceSpace<float> space(kDim);
  FloatGraph graph(space, n, 2, 20, 17);
  for (std::size_t i = 0; i < n; ++i) graph.addPoint(&data[i * kDim], i);
  GraphCore& core = graph;
  // The entry point is among the cases because it reaches the top layer, so its sum covers every
  // layer of the graph.
  for (const std::uint32_t id : {0u, 5u, 60u, core.entryPoint()}) {
    // This is a copy taken before the update, so it can be moved on separately and compared with
    // the graph's own generator.
    Mt19937 expected = GraphCorePeer::updateRng(core);
    std::uint64_t draws = 0;
    // The links are counted before the update, which may rewrite these lists.
    for (std::int32_t layer = 0; layer <= core.topLayerOf(id); ++layer)
      draws += core.linksOf(id, layer).size();
    ASSERT_GT(draws, 0u);
    expected.discard(draws);
    graph.addPoint(&data[id * kDim], core.labelOf(id));
    EXPECT_EQ(GraphCorePeer::updateRng(core), expected) << "element " << id;
  }
  test::expectSound(core);
}

TEST(GraphInsertion, NewElementChoosesAtMostMLinksAndReverseLinksFillToCapacity) {
  const std::size_t n = 600;
  const std::uint64_t M = 4;
  const std::vector<float> data = test::randomVectors(n, kDim, 4);
  const EuclideanDistanceSpace<float> space(kDim);
  FloatGraph graph(space, n, M, 30, 6);
  std::size_t widest = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    graph.addPoint(&data[i * kDim], i);
    for (std::int32_t layer = 0; layer <= graph.topLayerOf(i); ++layer) {
      // Checked straight after the insertion, before later elements add reverse links. The limit
      // is M even on layer 0, where the list has room for 2M.
      ASSERT_LE(graph.linksOf(i, layer).size(), M);
    }
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    widest = std::max(widest, graph.linksOf(i, 0).size());
    for (std::int32_t layer = 1; layer <= graph.topLayerOf(i); ++layer) {
      ASSERT_LE(graph.linksOf(i, layer).size(), M);
    }
  }
  // A list longer than M can only come from reverse links, so this shows that the second half of a
  // layer 0 list gets used.
  EXPECT_GT(widest, M);
  EXPECT_LE(widest, 2 * M);
  test::expectSound(graph);
}

TEST(GraphInsertion, FullNeighbourListIsPrunedByTheHeuristicFarthestFirst) {
  // Element 0 at the origin and six points on the six half-axes. Each point is nearer to 0
  // than to any other point, so each chooses 0 alone and 0 collects the reverse links. No
  // two axis points dominate each other as seen from 0, so a pruned list of 0 keeps the
  // four nearest, written farthest first.
  const EuclideanDistanceSpace<float> space(3);
  FloatGraph graph(space, 8, 2, 16, 1);
  const float points[7][3] = {{0, 0, 0},     {1.0f, 0, 0}, {0, 1.2f, 0}, {-1.5f, 0, 0},
                              {0, -0.8f, 0}, {0, 0, 1.4f}, {0, 0, -1.1f}};
  for (std::uint32_t i = 0; i < 7; ++i) {
    graph.addPoint(points[i], i);
    // Point 2, for example, lies at squared distance 1.44 from 0 and 2.44 from 1. Once 0 is
    // chosen, 1 is dropped, because it is nearer to 0 (1.0) than to point 2.
    if (i > 0) {
      ASSERT_EQ(graph.linksOf(i, 0), std::vector<std::uint32_t>{0}) << i;
    }
  }
  // The list holds 2M = 4 ids. Point 5 finds it full and pushes out 3 (squared distance 2.25),
  // then 6 pushes out 5 (1.96). Left are 2 (1.44), 6 (1.21), 1 (1.0) and 4 (0.64).
  EXPECT_EQ(graph.linksOf(0, 0), (std::vector<std::uint32_t>{2, 6, 1, 4}));
  test::expectSound(graph);
}

TEST(GraphInsertion, DeletedEntryPointIsOfferedAsNeighbour) {
  const EuclideanDistanceSpace<float> space(kDim);
  FloatGraph graph(space, 4, 4, 10, 1);
  // Fixes only the next draw, that of the first element, which therefore exists on layer 0 alone.
  GraphCorePeer::levelRng(graph) =
      test::generatorWhoseNextLevel(4, [](int level) { return level == 0; });
  const float a[kDim] = {0, 0, 0};
  const float b[kDim] = {1, 1, 1};
  graph.addPoint(a, 1);
  graph.markDelete(1);
  graph.addPoint(b, 2);
  // The deleted element is the only one there is to link to; were it skipped, the new element
  // would have no links at all. It serves as a neighbour but is left out of results, so the search
  // for two returns one.
  EXPECT_TRUE(contains(graph.linksOf(1, 0), 0));
  EXPECT_TRUE(contains(graph.linksOf(0, 0), 1));
  EXPECT_EQ(graph.searchNearestSorted(a, 2).size(), 1u);
}

// A graph in which a chosen damage makes the next insertion or update fail.
struct DamageCase {
  const char* name;
  // Builds the two-element graph and then corrupts one field of it.
  std::function<void(FloatGraph&)> damage;
  // The insertion or update that must run into the damage and throw.
  std::function<void(FloatGraph&)> action;
  const char* message;
};

TEST(GraphInsertion, DamagedGraphsFailWithTheLinkingMessagesAndReleaseEveryLock) {
  const EuclideanDistanceSpace<float> space(kDim);
  // Static, so the inner lambda below can use it while capturing nothing but the wanted level.
  static const float kNew[kDim] = {0.5f, 0.5f, 0.5f};
  const auto levelZero = [](int level) { return level == 0; };
  const auto levelOne = [](int level) { return level == 1; };
  // Element 0 at level 1 (the entry point), element 1 at level 0.
  const auto twoLevels = [&](FloatGraph& graph) {
    // The generator is replaced before each insertion, so the two levels do not depend on the
    // graph's seed.
    GraphCorePeer::levelRng(graph) = test::generatorWhoseNextLevel(2, levelOne);
    const float a[kDim] = {0, 0, 0};
    graph.addPoint(a, 100);
    GraphCorePeer::levelRng(graph) = test::generatorWhoseNextLevel(2, levelZero);
    const float b[kDim] = {1, 0, 0};
    graph.addPoint(b, 101);
  };
  const auto insertAtLevel = [&](auto wanted) {
    return [wanted](FloatGraph& graph) {
      GraphCorePeer::levelRng(graph) = test::generatorWhoseNextLevel(2, wanted);
      graph.addPoint(kNew, 7);
    };
  };
  const DamageCase cases[] = {
      {"upper link beyond the capacity",
       [&](FloatGraph& graph) {
         twoLevels(graph);
         // The graph has capacity 16, so its slots run from 0 to 15 and 16 is the first id out of
         // range. An insertion at level 0 first descends through layer 1, where it reads this list
         // of the entry point.
         link_list::setAt(GraphCorePeer::linkList(graph, 0, 1), 0, 16);
         link_list::setCount(GraphCorePeer::linkList(graph, 0, 1), 1);
       },
       insertAtLevel(levelZero), "cand error"},
      {"neighbour list count above its capacity",
       [&](FloatGraph& graph) {
         twoLevels(graph);
         // With M 2 a layer 0 list holds at most 4 links, so a count of 5 is one too many.
         link_list::setCount(GraphCorePeer::linkList(graph, 1, 0), 5);
       },
       insertAtLevel(levelZero), "Bad value of sz_link_list_other"},
      {"neighbour without the layer",
       [&](FloatGraph& graph) {
         twoLevels(graph);
         // Element 0 is still the entry point and the graph's top level is still 1, so an element
         // inserted at level 1 tries to link to it on a layer it no longer claims to have.
         GraphCorePeer::setTopLayer(graph, 0, 0);
       },
       insertAtLevel(levelOne), "Trying to make a link on a non-existent level"},
      {"updated element above the top level",
       [&](FloatGraph& graph) {
         twoLevels(graph);
         // Label 100 belongs to element 0, whose top layer 1 now lies above the graph's top level.
         GraphCorePeer::setTopLevel(graph, 0);
       },
       [](FloatGraph& graph) {
         const float moved[kDim] = {0, 0, 1};
         graph.addPoint(moved, 100);
       },
       "Level of item to be updated cannot be bigger than max level"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    FloatGraph graph(space, 16, 2, 10, 1);
    c.damage(graph);
    const std::uint64_t before = graph.elementCount();
    EXPECT_EQ(test::messageOf([&] { c.action(graph); }), c.message);
    // A lock still held after the exception would block the next operation that needs it.
    EXPECT_TRUE(GraphCorePeer::allLocksFree(graph));
    // A failed new label keeps its slot, counted and labelled, with its vector.
    if (graph.labelMap().contains(7)) {
      // The damaged graph holds two elements, so the count is now 3. The update case never adds
      // label 7 and skips this block.
      EXPECT_EQ(graph.elementCount(), before + 1);
      EXPECT_EQ(graph.getDataByLabel(7), (std::vector<float>{0.5f, 0.5f, 0.5f}));
    }
  }
}

TEST(GraphInsertion, FloatEightAndE4M3GraphsStoreTheirOwnBytes) {
  const EuclideanDistanceSpace<std::int8_t> bytes(4);
  HierarchicalNSW<std::int8_t> small(bytes, 8, 4, 10, 1);
  const std::int8_t a[4] = {127, -127, 0, 5};
  const std::int8_t b[4] = {1, 2, 3, 4};
  small.addPoint(a, 1);
  small.addPoint(b, 2);
  EXPECT_EQ(small.getDataByLabel(1), (std::vector<std::int8_t>{127, -127, 0, 5}));
  EXPECT_EQ(small.searchNearestSorted(b, 1)[0].label, 2u);
  test::expectSound(small);

  const InnerProductDistanceSpace<E4M3> tiny(2);
  HierarchicalNSW<E4M3> e4m3(tiny, 8, 4, 10, 1);
  const E4M3 c[2] = {{0x0E}, {0x00}};
  e4m3.addPoint(c, 5);
  const std::vector<E4M3> stored = e4m3.getDataByLabel(5);
  ASSERT_EQ(stored.size(), 2u);
  // The raw bits are compared, so a conversion on the way in or out that changed the code would
  // show.
  EXPECT_EQ(stored[0].bits, 0x0E);
  EXPECT_EQ(stored[1].bits, 0x00);
}

}  // namespace
}  // namespace quiver
