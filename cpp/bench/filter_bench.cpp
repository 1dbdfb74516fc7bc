// Filtered queries on 100,000 clustered vectors of 128 dimensions: recall@10 against the
// exact filtered answer, speed relative to unfiltered queries and to an exact scan of the
// allowed vectors, and the cost of building a filter. Prints a table. Run with: npm run bench
// (or build/quiver_filter_bench [rows] after building with --bench).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "distance/distance_space.h"
#include "hnswalg/hierarchical_nsw.h"
#include "index/storage_index.h"
#include "storage_index_peer.h"

namespace quiver {

// The two strategies of a filtered search, each on its own, to see where they cross.
struct GraphCorePeer {
  // Returns a reference to the scratch's own result list, so a caller that needs the answer beyond
  // the next search with the same scratch has to copy it, as run() does for recall.
  static std::vector<ScoredId>& graphOnly(const GraphCore& g, const void* query,
                                          std::uint64_t breadth, const SlotFilter& allowed,
                                          SearchScratch& scratch) {
    std::uint32_t entry = g.entry_point.load();
    // With no layer above the base there is nothing to descend through, and the stored entry point
    // starts the base search directly.
    if (g.top_level.load() > 0) {
      entry = g.descend<false>(query, entry, g.top_level.load(), 0, scratch);
    }
    // One scratch serves thousands of searches in a row, so its marks are restarted before each of
    // them.
    scratch.marks.beginSearch();
    g.bestFirstAmong(entry, query, breadth, allowed, ~std::uint64_t{0}, scratch.marks, scratch);
    return scratch.results;
  }
  static std::size_t scanOnly(const GraphCore& g, const void* query, std::uint64_t k,
                              const SlotFilter& allowed, SearchScratch& scratch) {
    // Covers the whole slot range, from 0 to slotCount(). Only the number of results is handed
    // back, which is enough for a caller that just times the scan.
    return g.scanAmong(query, k, allowed, 0, allowed.slotCount(), false, false, scratch).size();
  }
  static std::size_t batchWidth(const GraphCore& g) { return g.max_base_links + 1; }
};

namespace {

constexpr std::size_t kDims = 128;
constexpr std::size_t kClusters = 100;
constexpr std::size_t kQueries = 1000;
constexpr std::size_t kK = 10;
// Passes of a filter build beside kCostQueries unfiltered queries.
constexpr std::size_t kCostPasses = 9;
// Nine passes of 100 queries use queries 0 to 899, fewer than kQueries, so no pass repeats the
// queries of another.
constexpr std::size_t kCostQueries = 100;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rows around kClusters random centres; `cluster` gets each row's centre.
std::vector<float> clustered(std::size_t rows, std::uint32_t seed,
                             std::vector<std::uint32_t>& cluster) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  // The centres have their own generator with a fixed seed. Rows (seed 42) and queries (seed 43)
  // therefore gather around the same 100 centres; drawing centres from `rng` would place the
  // queries in clusters that hold no rows.
  std::mt19937 centreRng(1234);
  std::vector<float> centres(kClusters * kDims);
  for (float& c : centres) c = normal(centreRng);
  // Both bounds are inclusive, hence the - 1: picks run from 0 to 99.
  std::uniform_int_distribution<std::uint32_t> pick(0, kClusters - 1);
  std::vector<float> data(rows * kDims);
  cluster.resize(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    cluster[r] = pick(rng);
    for (std::size_t d = 0; d < kDims; ++d) {
      // Both arrays are row-major: dimension 5 of cluster 3 is centres[3 * 128 + 5], or element
      // 389. The noise has half the deviation of the centres, which keeps clusters apart.
      data[r * kDims + d] = centres[cluster[r] * kDims + d] + 0.5f * normal(rng);
    }
  }
  return data;
}

// Runs fn(0) to fn(n - 1) on at most eight threads and returns when all are done. Calls run
// concurrently and in no fixed order, so fn may write only to what belongs to its own index.
template <typename Fn>
void parallelFor(std::size_t n, Fn fn) {
  const std::size_t threads = std::min<std::size_t>(8, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    // `t` is captured by value because the loop goes on changing it; fn and n may be references
    // since the threads are joined before the return. Work is dealt out in strides: of eight
    // threads, number 3 takes 3, 11, 19 and so on.
    pool.emplace_back([&, t] {
      for (std::size_t i = t; i < n; i += threads) fn(i);
    });
  }
  for (auto& thread : pool) thread.join();
}

// The exact k nearest among `allowed` (row numbers) for every query.
std::vector<std::vector<std::uint64_t>> exactAmong(const std::vector<float>& data,
                                                   const std::vector<float>& queries,
                                                   const std::vector<std::uint64_t>& allowed) {
  const EuclideanDistanceSpace<float> space(kDims);
  const auto distance = space.distanceFunction();
  std::vector<std::vector<std::uint64_t>> truth(kQueries);
  // Each call fills only truth[q], in a vector sized beforehand, so the threads need no lock.
  parallelFor(kQueries, [&](std::size_t q) {
    std::vector<ScoredLabel> all(allowed.size());
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      all[i] = {distance(&queries[q * kDims], &data[allowed[i] * kDims], kDims), allowed[i]};
    }
    // A selection can hold fewer than ten rows, and partial_sort must not be given a middle past
    // the end. With 4 allowed rows, 4 are kept and the truth for that query has 4 entries.
    const std::size_t kept = std::min(kK, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept), all.end());
    for (std::size_t i = 0; i < kept; ++i) truth[q].push_back(all[i].label);
  });
  return truth;
}

// Pools hits over all queries instead of averaging a recall per query: 9,900 hits among 1,000
// truths of 10 give 0.99. The order within an answer does not matter, but an id repeated in one
// answer would count twice.
double recallOf(const std::vector<std::vector<std::uint64_t>>& answers,
                const std::vector<std::vector<std::uint64_t>>& truth) {
  std::size_t hits = 0;
  std::size_t wanted = 0;
  for (std::size_t q = 0; q < truth.size(); ++q) {
    const std::unordered_set<std::uint64_t> expected(truth[q].begin(), truth[q].end());
    for (const std::uint64_t id : answers[q]) hits += expected.count(id);
    wanted += truth[q].size();
  }
  // An empty selection has nothing to find and counts as full recall, which also avoids dividing
  // by zero.
  return wanted == 0 ? 1.0 : static_cast<double>(hits) / static_cast<double>(wanted);
}

// Queries per second of fn(q) over every query, one thread, best of three passes.
template <typename Fn>
double qpsOf(Fn fn) {
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const auto start = Clock::now();
    for (std::size_t q = 0; q < kQueries; ++q) fn(q);
    // Keeps the fastest pass, the one least disturbed by other load on the machine.
    best = std::max(best, static_cast<double>(kQueries) / secondsSince(start));
  }
  return best;
}

// The plain exact scan a caller could write: the allowed vectors copied into one contiguous
// block, every distance measured, the k best kept.
double plainScanQps(const std::vector<float>& data, const std::vector<float>& queries,
                    const std::vector<std::uint64_t>& allowed) {
  // The copy is made before qpsOf starts the clock, so the scan is timed without it.
  std::vector<float> block(allowed.size() * kDims);
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    std::copy_n(&data[allowed[i] * kDims], kDims, &block[i * kDims]);
  }
  const EuclideanDistanceSpace<float> space(kDims);
  const auto distance = space.distanceFunction();
  // Shared by all queries to keep allocation out of the timing. partial_sort reorders it, so each
  // query writes every entry again, label included.
  std::vector<ScoredLabel> all(allowed.size());
  return qpsOf([&](std::size_t q) {
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      all[i] = {distance(&queries[q * kDims], &block[i * kDims], kDims), allowed[i]};
    }
    const std::size_t kept = std::min(kK, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept), all.end());
  });
}

// Builds the index, settles on an ef, prints the table of selections and then the two strategies
// side by side. Every later figure depends on that ef and on unfilteredQps, so those steps come
// first. Returns 1 if a filter admits an unexpected number of rows, otherwise 0.
int run(std::size_t rows) {
  std::vector<std::uint32_t> cluster;
  std::vector<std::uint32_t> queryCluster;
  const std::vector<float> data = clustered(rows, 42, cluster);
  const std::vector<float> queries = clustered(kQueries, 43, queryCluster);

  auto start = Clock::now();
  StorageIndex<float> index(SpaceType::Euclidean, kDims, 16, 200, rows, 1);
  {
    // Lives in its own scope so that this second copy of the rows is freed before any query is
    // timed. Filling it does count towards the printed build time.
    Matrix<float> matrix(static_cast<std::int64_t>(rows), kDims);
    std::copy(data.begin(), data.end(), matrix.data());
    std::vector<std::uint64_t> ids(rows);
    std::iota(ids.begin(), ids.end(), 0);
    index.addItems(matrix, ids, 8);  // labels are row numbers
  }
  std::printf("built %zu x %zu (M 16, efConstruction 200) in %.1f s\n", rows, kDims,
              secondsSince(start));
  // Refers to the graph inside `index`, so it is usable only as long as the index lives.
  const GraphCore& core = StorageIndexPeer::graph(index);
  auto query = [&](std::size_t q) {
    return std::vector<float>(&queries[q * kDims], &queries[(q + 1) * kDims]);
  };

  // The smallest ef giving recall@10 >= 0.99 unfiltered.
  std::vector<std::uint64_t> everyone(rows);
  std::iota(everyone.begin(), everyone.end(), 0);
  const auto fullTruth = exactAmong(data, queries, everyone);
  std::int32_t ef = 0;
  double unfilteredRecall = 0;
  // Tried in ascending order, so the first to reach 0.99 is the smallest in the list that does. If
  // none does, ef stays at 512 and the recall printed is the one it reached.
  for (const std::int32_t candidate : {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512}) {
    std::vector<std::vector<std::uint64_t>> answers(kQueries);
    for (std::size_t q = 0; q < kQueries; ++q)
      answers[q] = index.query(query(q), kK, candidate).ids;
    unfilteredRecall = recallOf(answers, fullTruth);
    ef = candidate;
    if (unfilteredRecall >= 0.99) break;
  }
  const double unfilteredQps = qpsOf([&](std::size_t q) { index.query(query(q), kK, ef); });
  std::printf("unfiltered: ef %d, recall@10 %.4f, %.0f queries/s (one thread)\n\n", ef,
              unfilteredRecall, unfilteredQps);

  struct Selection {
    std::string name;
    std::vector<std::uint64_t> ids;
  };
  std::vector<Selection> selections;
  std::vector<std::uint64_t> shuffled = everyone;
  // The fixed seed gives the same order in every run. Selections are prefixes of this one order,
  // so each smaller random share is a subset of the larger ones.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  for (const double share : {1.0, 0.5, 0.1, 0.01, 0.001}) {
    std::vector<std::uint64_t> ids(shuffled.begin(),
                                   shuffled.begin() + static_cast<std::ptrdiff_t>(share * rows));
    char name[32];
    std::snprintf(name, sizeof name, "%g%% random", share * 100);
    selections.push_back({name, ids});
  }
  {
    // Here the allowed rows lie close together, away from queries of other clusters. With 100
    // clusters this is about 1% of the rows, so it can be read against the 1% random selection.
    std::vector<std::uint64_t> ids;
    for (std::size_t r = 0; r < rows; ++r) {
      if (cluster[r] == 0) ids.push_back(r);
    }
    selections.push_back({"one cluster (" + std::to_string(ids.size()) + ")", ids});
  }

  std::printf(
      "| allowed | recall@10 | queries/s | vs unfiltered | vs plain scan | filter build / query "
      "|\n|---|---|---|---|---|---|\n");
  for (const Selection& selection : selections) {
    const auto truth = exactAmong(data, queries, selection.ids);
    const IdFilter filter{selection.ids};
    std::vector<std::vector<std::uint64_t>> answers(kQueries);
    for (std::size_t q = 0; q < kQueries; ++q) {
      // Recall is taken through the index's own filtered query, whereas the speed below is
      // measured on the graph with a ready filter.
      answers[q] = index.query(query(q), kK, ef, filter).ids;
    }
    // Speed of the search itself, the filter built once (as a batch does).
    const SlotFilter allowed = core.liveSlotsOf(selection.ids.data(), selection.ids.size());
    std::vector<std::vector<float>> qs(kQueries);
    // The query vectors are laid out beforehand, so that copying them is not part of the time
    // measured.
    for (std::size_t q = 0; q < kQueries; ++q) qs[q] = query(q);
    const double qps =
        qpsOf([&](std::size_t q) { core.searchNearestAmong(qs[q].data(), kK, allowed, ef); });
    const double scanQps = plainScanQps(data, queries, selection.ids);
    // A filter's cost in unfiltered queries: each build timed beside a run of queries, so
    // that both meet the same load on a shared machine; the median of the passes.
    std::vector<double> buildCosts;
    for (std::size_t pass = 0; pass < kCostPasses; ++pass) {
      start = Clock::now();
      const SlotFilter built = core.liveSlotsOf(selection.ids.data(), selection.ids.size());
      const double buildSeconds = secondsSince(start);
      // The ids are distinct labels of rows that were all added and never deleted, so the filter
      // must admit exactly as many; any other count ends the run.
      if (built.admittedCount() != selection.ids.size()) return 1;
      start = Clock::now();
      for (std::size_t q = 0; q < kCostQueries; ++q)
        index.query(query((pass * kCostQueries + q) % kQueries), kK, ef);
      // Build time divided by the time of one query: a build of 0.2 ms beside 100 queries taking
      // 20 ms gives 0.0002 * 100 / 0.02 = 1 query.
      buildCosts.push_back(buildSeconds * kCostQueries / secondsSince(start));
    }
    std::sort(buildCosts.begin(), buildCosts.end());
    std::printf("| %s | %.4f | %.0f | %.2fx | %.2fx | %.2f |\n", selection.name.c_str(),
                recallOf(answers, truth), qps, qps / unfilteredQps, qps / scanQps,
                buildCosts[kCostPasses / 2]);
  }

  // Where the two strategies cross: each on its own at the same breadth.
  std::printf(
      "\nstrategies alone (queries/s, one thread): allowed share, graph, graph recall@10, scan, "
      "chosen\n");
  // Sized from the graph it will search and shared by both strategies, which works because
  // everything below that uses it runs on one thread.
  SearchScratch scratch(static_cast<std::uint32_t>(core.maxElements()),
                        GraphCorePeer::batchWidth(core));
  for (const double share : {0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002}) {
    std::vector<std::uint64_t> ids(shuffled.begin(),
                                   shuffled.begin() + static_cast<std::ptrdiff_t>(share * rows));
    const SlotFilter allowed = core.liveSlotsOf(ids.data(), ids.size());
    std::vector<std::vector<float>> qs(kQueries);
    for (std::size_t q = 0; q < kQueries; ++q) qs[q] = query(q);
    const double graph = qpsOf([&](std::size_t q) {
      GraphCorePeer::graphOnly(core, qs[q].data(), static_cast<std::uint64_t>(ef), allowed,
                               scratch);
    });
    const auto truth = exactAmong(data, queries, ids);
    std::string recalls;
    // Repeats the graph search with a wider breadth to show how much recall that regains. An ef of
    // 48 becomes 48, 72, 96 and 144; only the first matches the graph speed printed.
    for (const double raise : {1.0, 1.5, 2.0, 3.0}) {
      std::vector<std::vector<std::uint64_t>> answers(kQueries);
      for (std::size_t q = 0; q < kQueries; ++q) {
        // A copy, because the next graphOnly call reuses the scratch's list.
        std::vector<ScoredId> found = GraphCorePeer::graphOnly(
            core, qs[q].data(), static_cast<std::uint64_t>(ef * raise), allowed, scratch);
        // The ten nearest are taken from the front, so the list is put in distance order first; it
        // can hold up to a breadth's worth of results.
        std::sort(found.begin(), found.end(),
                  [](const ScoredId& a, const ScoredId& b) { return a.distance < b.distance; });
        for (std::size_t j = 0; j < std::min(kK, found.size()); ++j) {
          // The graph answers with its internal ids, while the truth holds row numbers, which are
          // the labels.
          answers[q].push_back(core.labelOf(found[j].id));
        }
      }
      char cell[32];
      std::snprintf(cell, sizeof cell, " %.4f", recallOf(answers, truth));
      recalls += cell;
    }
    const double scan = qpsOf(
        [&](std::size_t q) { GraphCorePeer::scanOnly(core, qs[q].data(), kK, allowed, scratch); });
    // The regular filtered search, which chooses for itself, on the same filter and ef, to be read
    // against the two forced strategies.
    const double chosen =
        qpsOf([&](std::size_t q) { core.searchNearestAmong(qs[q].data(), kK, allowed, ef); });
    std::printf("%6.1f%%  %8.0f %s  %8.0f  %8.0f\n", share * 100, graph, recalls.c_str(), scan,
                chosen);
  }
  return 0;
}

}  // namespace
}  // namespace quiver

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 100000;
  return quiver::run(rows);
}
