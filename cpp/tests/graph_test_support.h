// Shared fixtures of the graph tests: random data, exact neighbours, recall, the level
// formula, and GraphCorePeer, the unchecked access to a graph's internals that corruption
// tests need.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "distance/distance_space.h"
#include "hnswalg/graph_core.h"
#include "hnswalg/graph_invariants.h"
#include "hnswalg/hierarchical_nsw.h"
#include "test_support.h"

namespace quiver {

struct GraphCorePeer {
  static std::uint64_t recordSize(const GraphCore& g) { return g.record_size; }
  static std::uint64_t baseListSize(const GraphCore& g) { return g.base_list_size; }
  static std::uint64_t upperListSize(const GraphCore& g) { return g.upper_list_size; }
  static std::uint64_t vectorAt(const GraphCore& g) { return g.vector_at; }
  static std::uint64_t labelAt(const GraphCore& g) { return g.label_at; }
  static std::uint64_t linksAt(const GraphCore& g) { return g.links_at; }
  static std::uint64_t maxBaseLinks(const GraphCore& g) { return g.max_base_links; }
  static std::uint64_t maxUpperLinks(const GraphCore& g) { return g.max_upper_links; }
  static double levelScale(const GraphCore& g) { return g.level_scale; }

  static unsigned char* linkList(GraphCore& g, std::uint32_t id, std::int32_t layer) {
    return g.linkList(id, layer);
  }
  static unsigned char* record(GraphCore& g, std::uint32_t id) { return g.recordOf(id); }
  static void setEntryPoint(GraphCore& g, std::uint32_t id) { g.entry_point.store(id); }
  static void setTopLevel(GraphCore& g, std::int32_t level) { g.top_level.store(level); }
  static void setTopLayer(GraphCore& g, std::uint32_t id, std::int32_t layer) {
    g.slots.state(id).topLayer = layer;
  }
  static void setDeletedCount(GraphCore& g, std::uint64_t count) { g.deleted_count.store(count); }
  static LabelMap& labelMap(GraphCore& g) { return g.label_map; }
  static Mt19937& levelRng(GraphCore& g) { return g.levelRng(); }
  static Mt19937& updateRng(GraphCore& g) { return g.updateRng(); }
  static SearchScratchPool& pool(GraphCore& g) { return *g.mark_pool; }
  static bool prefersHugePages(const GraphCore& g) { return g.slots.prefersHugePages(); }
  static void setM(GraphCore& g, std::uint64_t M) { g.M_ = M; }
  static CompactLock& elementLock(GraphCore& g, std::uint32_t id) { return g.elementLock(id); }
  // Whether the insertion of `id` is registered among those in flight.
  static bool inFlight(const GraphCore& g, std::uint32_t id) {
    std::vector<std::uint32_t> ids;
    g.in_flight.collectOthers(kNoSlot, ids);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  // The filtered graph search alone (descent, then the layer-0 search with `budget`), never
  // the scan. Returns whether it ran to its end; `results` gets its kept elements.
  static bool searchGraphAmong(const GraphCore& g, const void* query, std::uint64_t breadth,
                               const SlotFilter& allowed, std::uint64_t budget, VisitedMarks& marks,
                               std::vector<ScoredId>& results) {
    SearchScratch scratch(static_cast<std::uint32_t>(g.maxElements_), g.max_base_links + 1);
    std::uint32_t entry = g.entry_point.load();
    if (g.top_level.load() > 0)
      entry = g.descend<false>(query, entry, g.top_level.load(), 0, scratch);
    marks.beginSearch();
    const bool finished = g.bestFirstAmong(entry, query, breadth, allowed, budget, marks, scratch);
    results = scratch.results;
    return finished;
  }

  // Whether no lock of the graph is held: each is taken and released again at once.
  static bool allLocksFree(GraphCore& g) {
    const auto freeNow = [](auto& lock) {
      if (!lock.try_lock()) return false;
      lock.unlock();
      return true;
    };
    if (!freeNow(g.resize_lock) || !freeNow(g.label_map_lock) || !freeNow(g.top_level_lock) ||
        !freeNow(g.update_rng_lock)) {
      return false;
    }
    for (std::uint64_t i = 0; i < g.maxElements_; ++i) {
      const auto id = static_cast<std::uint32_t>(i);
      if (!freeNow(g.elementLock(id)) || !freeNow(g.updateLock(id))) return false;
    }
    return true;
  }
};

namespace test {

using FloatGraph = HierarchicalNSW<float>;

// ThreadSanitizer slows the graph down many times over (it tracks the order of every pair of
// element locks taken together); the large multi-threaded tests shrink their data under it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

// n rows of `dim` components, uniform in [-1, 1).
inline std::vector<float> randomVectors(std::size_t n, std::size_t dim, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> data(n * dim);
  for (float& x : data) x = uniform(rng);
  return data;
}

// n rows of `dim` components drawn like embeddings: Gaussian clusters of differing spread in a
// space of `latent` dimensions, mapped into `dim` by one random linear map, plus a little
// noise. Such data leaves more elements at the edge of the graph than uniform data does.
inline std::vector<float> clusteredVectors(std::size_t n, std::size_t dim, std::size_t clusters,
                                           std::size_t latent, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> spread(0.5f, 1.5f);
  std::vector<float> map(dim * latent);
  for (float& x : map) x = normal(rng) / std::sqrt(static_cast<float>(latent));
  std::vector<float> centres(clusters * latent);
  for (float& x : centres) x = 2 * normal(rng);
  std::vector<float> spreads(clusters);
  for (float& x : spreads) x = spread(rng);
  std::vector<float> data(n * dim);
  std::vector<float> point(latent);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t c = rng() % clusters;
    for (std::size_t l = 0; l < latent; ++l)
      point[l] = centres[c * latent + l] + spreads[c] * normal(rng);
    for (std::size_t j = 0; j < dim; ++j) {
      float value = 0.1f * normal(rng);
      for (std::size_t l = 0; l < latent; ++l) value += map[j * latent + l] * point[l];
      data[r * dim + j] = value;
    }
  }
  return data;
}

// The level the graph draws from `rng` with link count M, by the formula GraphCore::drawLevel
// documents, written out independently: u from 53 bits of two outputs, level =
// floor(-ln(u) / ln(M)).
template <typename Generator>
std::int32_t levelFormula(Generator& rng, std::uint64_t M) {
  const std::uint32_t r1 = rng();
  const std::uint32_t r2 = rng();
  double u =
      (static_cast<double>(r2) * 2097152.0 + static_cast<double>(r1 >> 11)) / 9007199254740992.0;
  if (u == 0.0) u = std::numeric_limits<double>::denorm_min();
  return static_cast<std::int32_t>(-std::log(u) * (1.0 / std::log(static_cast<double>(M))));
}

// A generator whose next level draw for M satisfies `wanted`.
template <typename Predicate>
Mt19937 generatorWhoseNextLevel(std::uint64_t M, Predicate wanted) {
  for (std::uint32_t seed = 0;; ++seed) {
    Mt19937 probe(seed);
    if (wanted(levelFormula(probe, M))) return Mt19937(seed);
  }
}

// Labels of the k rows nearest to `query` by the space's own kernel, ties by label.
inline std::vector<std::uint64_t> exactNeighbours(const DistanceSpace<float>& space,
                                                  const std::vector<float>& data, std::size_t dim,
                                                  const float* query, std::size_t k) {
  const DistanceFunction<float> distance = space.distanceFunction();
  const std::size_t n = data.size() / dim;
  std::vector<ScoredLabel> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = {distance(query, &data[i * dim], dim), i};
  const std::size_t kept = std::min(k, n);
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept), all.end());
  std::vector<std::uint64_t> labels(kept);
  for (std::size_t i = 0; i < kept; ++i) labels[i] = all[i].label;
  return labels;
}

// Mean recall@k over the queries, rows of `data` labelled by their row number.
inline double recallAt(const FloatGraph& graph, const DistanceSpace<float>& space,
                       const std::vector<float>& data, const std::vector<float>& queries,
                       std::size_t dim, std::size_t k, std::int32_t ef) {
  const std::size_t queryCount = queries.size() / dim;
  std::size_t found = 0;
  for (std::size_t q = 0; q < queryCount; ++q) {
    const float* query = &queries[q * dim];
    const std::vector<std::uint64_t> truth = exactNeighbours(space, data, dim, query, k);
    const std::unordered_set<std::uint64_t> wanted(truth.begin(), truth.end());
    SortedResults answer = graph.searchNearest(query, k, nullptr, ef);
    for (; !answer.empty(); answer.pop()) found += wanted.count(answer.top().label);
  }
  return static_cast<double>(found) / static_cast<double>(queryCount * k);
}

inline void expectSound(const GraphCore& graph) {
  const auto violation = findInvariantViolation(graph);
  EXPECT_FALSE(violation.has_value()) << *violation;
}

// No list names one element twice, however many insertions changed it at once.
inline void expectNoRepeatedLinks(const GraphCore& graph) {
  for (std::uint32_t id = 0; id < graph.elementCount(); ++id) {
    for (std::int32_t layer = 0; layer <= graph.topLayerOf(id); ++layer) {
      std::vector<std::uint32_t> links = graph.linksOf(id, layer);
      std::sort(links.begin(), links.end());
      ASSERT_EQ(std::adjacent_find(links.begin(), links.end()), links.end())
          << "element " << id << " names one element twice at layer " << layer;
    }
  }
}

// Every live element reachable from the entry point and linked to on layer 0.
inline void expectAllReachable(const GraphCore& graph) {
  const Reachability reachability = findUnreachable(graph);
  EXPECT_TRUE(reachability.allReachable()) << reachability.describe();
}

// The labels of an answer, nearest first.
inline std::vector<std::uint64_t> labelsOf(const std::vector<ScoredLabel>& answer) {
  std::vector<std::uint64_t> labels;
  for (const ScoredLabel& result : answer) labels.push_back(result.label);
  return labels;
}

}  // namespace test
}  // namespace quiver
