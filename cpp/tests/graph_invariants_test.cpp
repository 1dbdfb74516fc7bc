/*
 * Builds small graphs, damages them on purpose and checks what the soundness checks report. Damage
 * goes through GraphCorePeer, which writes link lists, layers, counts and the label map directly,
 * past the normal insert and delete calls. findInvariantViolation must then describe the damage
 * and requireGraphInvariants must throw for it. A second group cuts links with cutLinksTo and
 * compares the ids that findUnreachable lists before and after. Elements to damage are picked by
 * layer, since the random build decides which ones reach the upper layers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "graph_test_support.h"

namespace quiver {
namespace {

using test::FloatGraph;

constexpr std::size_t kDim = 2;
constexpr std::size_t kCount = 60;

// A sound graph with M = 2, so several elements reach the upper layers.
struct Built {
  // Members are initialised in declaration order, so space and data must stay declared before
  // graph, whose constructor takes space. The capacity is 64 for 60 rows, which keeps the element
  // count and the capacity apart in the checks.
  Built()
      : space(kDim),
        data(test::randomVectors(kCount, kDim, 14)),
        graph(space, kCount + 4, 2, 10, 8) {
    // Row i gets label i, in order. Later tests depend on labels and element ids being the same
    // numbers, for example when they pass ids to markDelete.
    for (std::size_t i = 0; i < kCount; ++i) graph.addPoint(&data[i * kDim], i);
  }
  GraphCore& core() { return graph; }
  // Some element whose top layer is at least `layer`, other than the entry point when possible.
  std::uint32_t elementAtLayer(std::int32_t layer) {
    for (std::uint32_t id = 0; id < kCount; ++id) {
      if (core().topLayerOf(id) >= layer && id != core().entryPoint()) return id;
    }
    // Falls back to the entry point when no other element reaches the layer; a caller that needs a
    // different element has to check for that itself.
    return core().entryPoint();
  }
  std::uint32_t elementOnlyAtLayerZero() {
    for (std::uint32_t id = 0; id < kCount; ++id) {
      // The list must hold at least one link because callers overwrite link 0 without raising the
      // count.
      if (core().topLayerOf(id) == 0 && !core().linksOf(id, 0).empty()) return id;
    }
    // ADD_FAILURE records the failure but does not leave the function, so a value must still be
    // returned.
    ADD_FAILURE() << "no layer-0 element";
    return 0;
  }

  EuclideanDistanceSpace<float> space;
  std::vector<float> data;
  FloatGraph graph;
};

TEST(GraphInvariants, SoundGraphsPass) {
  Built built;
  EXPECT_EQ(findInvariantViolation(built.core()), std::nullopt);
  EXPECT_NO_THROW(requireGraphInvariants(built.core()));
  // A delete mark has to keep the stored deleted count in step with the marks, so the graph stays
  // sound.
  built.graph.markDelete(3);
  built.graph.markDelete(9);
  EXPECT_EQ(findInvariantViolation(built.core()), std::nullopt);
}

TEST(GraphInvariants, EachKindOfDamageIsNamed) {
  struct Case {
    const char* name;
    std::function<void(Built&)> damage;
    const char* expected;  // a part of the description
  };
  // The label cases differ in what gives them away. Moving label 17 to element 18 keeps the map at
  // 60 entries, so only the lookup for each element shows it. Adding label 5000 leaves those
  // lookups right, so only the sizes differ, 61 against 60.
  const Case cases[] = {
      {"link count above capacity",
       [](Built& b) {
         const std::uint32_t id = b.elementOnlyAtLayerZero();
         // Layer 0 holds up to 4 links here, so 5 is the smallest count that is too large.
         link_list::setCount(GraphCorePeer::linkList(b.core(), id, 0), 5);
       },
       "links at layer 0, above 4"},
      {"neighbour at the element count",
       [](Built& b) {
         const std::uint32_t id = b.elementOnlyAtLayerZero();
         // Ids run from 0 to 59. Id 60 still lies within the capacity of 64, so it is caught only
         // by comparing with the element count.
         link_list::setAt(GraphCorePeer::linkList(b.core(), id, 0), 0, kCount);
       },
       "not below the element count 60"},
      {"link to itself",
       [](Built& b) {
         const std::uint32_t id = b.elementOnlyAtLayerZero();
         link_list::setAt(GraphCorePeer::linkList(b.core(), id, 0), 0, id);
       },
       "to itself"},
      {"link to an element without the layer",
       [](Built& b) {
         const std::uint32_t id = b.elementAtLayer(1);
         unsigned char* list = GraphCorePeer::linkList(b.core(), id, 1);
         link_list::setAt(list, 0, b.elementOnlyAtLayerZero());
         // The list at layer 1 may be empty; a count of at least 1 makes link 0 part of it, while
         // a count of 2 stays 2.
         link_list::setCount(list, std::max<std::uint16_t>(link_list::count(list), 1));
       },
       "whose top layer is 0"},
      {"entry point below the top level",
       [](Built& b) { GraphCorePeer::setTopLevel(b.core(), b.core().topLevel() + 1); },
       "but the top level is"},
      {"entry point out of range",
       [](Built& b) { GraphCorePeer::setEntryPoint(b.core(), GraphCore::kNoEntryPoint); },
       "entry point 4294967295 is not below the element count 60"},
      {"element above the top level",
       [](Built& b) {
         // This element has no upper block either, so the expected text also requires the range of
         // the layer to be what gets reported.
         GraphCorePeer::setTopLayer(b.core(), b.elementOnlyAtLayerZero(), b.core().topLevel() + 1);
       },
       "outside [0,"},
      {"upper layer without a block",
       [](Built& b) { GraphCorePeer::setTopLayer(b.core(), b.elementOnlyAtLayerZero(), 1); },
       "but no upper block"},
      {"deleted count off by one", [](Built& b) { GraphCorePeer::setDeletedCount(b.core(), 1); },
       "deleted_count is 1 but 0 elements are marked"},
      {"stored label missing from the map",
       [](Built& b) { GraphCorePeer::labelMap(b.core()).erase(17); },
       "has label 17, which label_map lacks"},
      {"label mapped to another slot",
       [](Built& b) { GraphCorePeer::labelMap(b.core()).assign(17, 18); },
       "which label_map maps to element 18"},
      {"extra label in the map",
       [](Built& b) { GraphCorePeer::labelMap(b.core()).assign(5000, 3); },
       "label_map holds 61 labels for 60 elements"},
      {"M above the list capacity", [](Built& b) { GraphCorePeer::setM(b.core(), 3); },
       "max_upper_links is 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage would add up in a shared graph, so each case starts from a new one.
    Built built;
    c.damage(built);
    const auto violation = findInvariantViolation(built.core());
    ASSERT_TRUE(violation.has_value());
    EXPECT_NE(violation->find(c.expected), std::string::npos) << *violation;
    EXPECT_THROW(requireGraphInvariants(built.core()), std::runtime_error);
  }
}

// Removes every link to `id` on `layer`.
void cutLinksTo(GraphCore& graph, std::uint32_t id, std::int32_t layer) {
  for (std::uint32_t other = 0; other < graph.elementCount(); ++other) {
    // An element whose top layer is lower has no list on this layer to read.
    if (graph.topLayerOf(other) < layer) continue;
    unsigned char* list = GraphCorePeer::linkList(graph, other, layer);
    std::uint16_t count = link_list::count(list);
    for (std::uint16_t j = 0; j < count;) {
      if (link_list::at(list, j) == id) {
        // The last link fills the gap and j stays put, so the moved link is tested too. With id 7,
        // the list 7, 3, 7 becomes 7, 3, then 3. The order of the links is not kept.
        link_list::setAt(list, j, link_list::at(list, count - 1));
        link_list::setCount(list, --count);
      } else {
        ++j;
      }
    }
  }
}

TEST(GraphInvariants, ReachabilityFollowsTheLayersAsASearchDescends) {
  Built built;
  GraphCore& graph = built.core();
  EXPECT_TRUE(findUnreachable(graph).allReachable()) << findUnreachable(graph).describe();

  // Without in-links on layer 0, an element of layer 1 is still reached from above.
  const std::uint32_t upper = built.elementAtLayer(1);
  // The entry point is where the descent starts, so cutting links to it would not show that a
  // layer above leads to the element.
  ASSERT_NE(upper, graph.entryPoint());
  cutLinksTo(graph, upper, 0);
  Reachability reachability = findUnreachable(graph);
  EXPECT_EQ(reachability.unreachable, std::vector<std::uint32_t>{});
  EXPECT_EQ(reachability.withoutInLinks, std::vector<std::uint32_t>{upper});

  // Cut off on every layer, it is unreachable too.
  for (std::int32_t layer = 1; layer <= graph.topLayerOf(upper); ++layer)
    cutLinksTo(graph, upper, layer);
  // It has no upper layers, so cutting layer 0 alone isolates it, and it cannot be the same
  // element as upper.
  const std::uint32_t lower = built.elementOnlyAtLayerZero();
  cutLinksTo(graph, lower, 0);
  reachability = findUnreachable(graph);
  std::vector<std::uint32_t> both{upper, lower};
  // Either id may be the smaller one; the comparison with withoutInLinks expects ascending order
  // and std::includes requires it.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(reachability.withoutInLinks, both);
  // Elements reached only through the two are lost with them.
  EXPECT_TRUE(std::includes(reachability.unreachable.begin(), reachability.unreachable.end(),
                            both.begin(), both.end()));
  EXPECT_FALSE(reachability.allReachable());

  // Deleted elements need not be reached.
  for (const std::uint32_t id : reachability.unreachable) built.graph.markDelete(id);
  EXPECT_TRUE(findUnreachable(graph).allReachable()) << findUnreachable(graph).describe();
}

TEST(GraphInvariants, ReachabilityDescriptionCountsAndNamesTheIds) {
  EXPECT_EQ(Reachability{}.describe(), "0 unreachable, 0 without in-links on layer 0");
  // The first list is unreachable, the second withoutInLinks.
  const Reachability some{{4, 17, 90}, {17}};
  EXPECT_EQ(some.describe(),
            "3 unreachable (ids 4, 17, 90), 1 without in-links on layer 0 (id 17)");
  // The limit shortens the printed ids, not the count: 3 is still reported with two ids shown.
  EXPECT_EQ(some.describe(2),
            "3 unreachable (ids 4, 17, ...), 1 without in-links on layer 0 (id 17)");
}

TEST(GraphInvariants, ReachabilityOfTinyGraphs) {
  const EuclideanDistanceSpace<float> space(kDim);
  FloatGraph graph(space, 4, 2, 10, 1);
  EXPECT_TRUE(findUnreachable(graph).allReachable());
  const float a[kDim] = {0, 0};
  const float b[kDim] = {1, 0};
  graph.addPoint(a, 1);
  EXPECT_TRUE(findUnreachable(graph).allReachable());
  graph.addPoint(b, 2);
  EXPECT_TRUE(findUnreachable(graph).allReachable());
  // The 1 is an element id, not a label: the ids here are 0 and 1, the labels 1 and 2.
  cutLinksTo(graph, 1, 0);
  EXPECT_EQ(findUnreachable(graph).withoutInLinks, std::vector<std::uint32_t>{1});
}

TEST(GraphInvariants, EmptyGraphMustHaveNoEntryPoint) {
  const EuclideanDistanceSpace<float> space(kDim);
  FloatGraph graph(space, 4, 2, 10, 1);
  EXPECT_EQ(findInvariantViolation(graph), std::nullopt);
  // Id 0 would be valid as soon as one element existed.
  GraphCorePeer::setEntryPoint(graph, 0);
  const auto violation = findInvariantViolation(graph);
  ASSERT_TRUE(violation.has_value());
  EXPECT_NE(violation->find("an empty graph has entry point 0"), std::string::npos) << *violation;
}

}  // namespace
}  // namespace quiver
