#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/index_errors.h"
#include "filter_test_support.h"
#include "graph_test_support.h"
#include "index/storage_index.h"

namespace quiver {
namespace {

using test::exactAmong;
using test::kDim;
using test::Selection;
using test::selections;

// Checks one answer (nearest first) against the exact one: same length, every label allowed,
// distances ascending; adds the answer's hits to `hits`.
void checkAnswer(const std::uint64_t* labels, const float* distances, std::size_t count,
                 const std::vector<ScoredLabel>& exact, const std::vector<bool>& allowed,
                 std::size_t& hits) {
  ASSERT_EQ(count, exact.size());
  std::set<std::uint64_t> wanted;
  for (const ScoredLabel& e : exact) wanted.insert(e.label);
  for (std::size_t j = 0; j < count; ++j) {
    ASSERT_LT(labels[j], allowed.size());
    EXPECT_TRUE(allowed[labels[j]]) << "label " << labels[j] << " is not allowed";
    if (j > 0) {
      EXPECT_LE(distances[j - 1], distances[j]);
    }
    hits += wanted.count(labels[j]);
  }
}

// A float index of n random rows labelled by row number, some of them deleted.
struct FilteredIndex {
  explicit FilteredIndex(std::size_t n, std::uint64_t everyDeleted = 0)
      : index(SpaceType::Euclidean, kDim, 12, 100, n, 7),
        data(test::randomVectors(n, kDim, 5)),
        live(n, true) {
    Matrix<float> rows(static_cast<std::int64_t>(n), kDim);
    std::copy(data.begin(), data.end(), rows.data());
    std::vector<std::uint64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = i;
    index.addItems(rows, ids, 4);  // labels are row numbers, whatever order the threads take
    for (std::size_t i = 0; everyDeleted != 0 && i < n; i += everyDeleted) {
      index.markDeleted(i);
      live[i] = false;
    }
  }
  // The filter of a selection, and which rows it truly allows (live ones only).
  IdFilter filterOf(const Selection& selection, std::vector<bool>& allowed) const {
    IdFilter filter;
    allowed.assign(live.size(), false);
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (!selection.allows(i, &data[i * kDim])) continue;
      filter.ids.push_back(i);
      allowed[i] = live[i];
    }
    return filter;
  }

  StorageIndex<float> index;
  std::vector<float> data;
  std::vector<bool> live;
};

TEST(ParallelFilteredQuery, SelectivitiesBatchesAndThreadsMatchTheExactAnswer) {
  constexpr std::size_t kRows = 4000;
  constexpr std::int32_t k = 10;
  constexpr std::int32_t kQueryEf = 64;
  const std::vector<float> queries = test::randomVectors(40, kDim, 9);
  Matrix<float> batch(40, kDim);
  std::copy(queries.begin(), queries.end(), batch.data());
  for (const std::uint64_t everyDeleted : {0, 7}) {
    FilteredIndex built(kRows, everyDeleted);
    for (const Selection& selection : selections()) {
      std::vector<bool> allowed;
      const IdFilter filter = built.filterOf(selection, allowed);
      for (const std::int32_t threads : {0, 1, 4}) {  // 0: single queries
        SCOPED_TRACE(selection.name + " deleted every " + std::to_string(everyDeleted) + ", " +
                     std::to_string(threads) + " threads");
        std::size_t hits = 0;
        std::size_t wanted = 0;
        if (threads == 0) {
          for (std::size_t q = 0; q < 40; ++q) {
            const std::vector<float> query(&queries[q * kDim], &queries[(q + 1) * kDim]);
            const QueryResult result = built.index.query(query, k, kQueryEf, filter);
            const auto exact = exactAmong(built.data, query.data(), k, allowed);
            checkAnswer(result.ids.data(), result.distances.data(), result.ids.size(), exact,
                        allowed, hits);
            wanted += exact.size();
          }
        } else {
          const BatchQueryResult result = built.index.query(batch, k, threads, kQueryEf, filter);
          ASSERT_EQ(result.ids.rows(), 40);
          for (std::int64_t q = 0; q < 40; ++q) {
            const auto exact = exactAmong(built.data, batch.row(q), k, allowed);
            checkAnswer(result.ids.row(q), result.distances.row(q),
                        static_cast<std::size_t>(result.ids.columns()), exact, allowed, hits);
            wanted += exact.size();
          }
        }
        EXPECT_GE(static_cast<double>(hits), 0.95 * static_cast<double>(wanted));
      }
    }
  }
}

TEST(ParallelFilteredQuery, FewerAllowedThanKReturnsAllOfThemNearestFirst) {
  FilteredIndex built(500, 0);
  built.index.markDeleted(3);
  // Two live ids, a deleted one, an absent one and a repeat.
  const IdFilter filter{{40, 3, 1u << 30, 17, 40}};
  const std::vector<float> query(&built.data[40 * kDim], &built.data[41 * kDim]);
  const QueryResult single = built.index.query(query, 10, -1, filter);
  EXPECT_EQ(single.ids, (std::vector<std::uint64_t>{40, 17}));
  EXPECT_EQ(single.distances.front(), 0.0f);

  Matrix<float> batch(12, kDim);
  for (std::int64_t r = 0; r < 12; ++r) std::copy(query.begin(), query.end(), batch.row(r));
  const BatchQueryResult rows = built.index.query(batch, 10, 4, -1, filter);
  ASSERT_EQ(rows.ids.columns(), 2);
  for (std::int64_t r = 0; r < 12; ++r) {
    EXPECT_EQ(rows.ids.row(r)[0], 40u);
    EXPECT_EQ(rows.ids.row(r)[1], 17u);
  }

  // Nothing allowed: empty answers, no error; the unfiltered query still raises RecallError.
  EXPECT_TRUE(built.index.query(query, 5, -1, IdFilter{{3, 9999}}).ids.empty());
  EXPECT_EQ(built.index.query(batch, 5, 1, -1, IdFilter{}).ids.columns(), 0);
  EXPECT_THROW(built.index.query(query, 600, -1), RecallError);
}

// A filter naming most ids reads them through a table of the labels; a new label, one that
// takes a deleted element's slot included, must be seen by the next filtered query.
TEST(ParallelFilteredQuery, SeesLabelsAddedAfterAnEarlierFilter) {
  FilteredIndex built(300);
  built.index.setReuseDeletedSlots(true);
  IdFilter everyone;
  for (std::uint64_t id = 0; id < 300; ++id) everyone.ids.push_back(id);
  everyone.ids.push_back(5000);
  const std::vector<float> query(&built.data[7 * kDim], &built.data[8 * kDim]);
  EXPECT_EQ(built.index.query(query, 1, -1, everyone).ids, std::vector<std::uint64_t>{7});

  built.index.markDeleted(7);
  built.index.addItem(query, 5000);  // takes the slot of 7
  EXPECT_EQ(built.index.query(query, 1, -1, everyone).ids, std::vector<std::uint64_t>{5000});
  everyone.ids.pop_back();
  EXPECT_NE(built.index.query(query, 1, -1, everyone).ids, std::vector<std::uint64_t>{5000});
  built.index.addItem(query, 301);  // a new slot
  everyone.ids.push_back(301);
  EXPECT_EQ(built.index.query(query, 1, -1, everyone).ids, std::vector<std::uint64_t>{301});
}

TEST(ParallelFilteredQuery, KeepsTheChecksOfTheUnfilteredQuery) {
  FilteredIndex built(50);
  const IdFilter filter{{1, 2, 3}};
  test::expectThrowWithMessage<std::runtime_error>(
      [&] { built.index.query(std::vector<float>(kDim), 10, 5, filter); },
      "queryEf must be equal to or greater than the requested number of neighbors");
  test::expectThrowWithMessage<std::runtime_error>(
      [&] { built.index.query(std::vector<float>(kDim + 1), 1, -1, filter); },
      "Query vector expected to share dimensionality with index.");
  test::expectThrowWithMessage<std::runtime_error>(
      [&] { built.index.query(Matrix<float>(2, kDim - 1), 1, 1, -1, filter); },
      "Query vectors expected to share dimensionality with index.");
  EXPECT_THROW(built.index.query(std::vector<float>(kDim), -1, -1, filter), std::length_error);
  EXPECT_EQ(built.index.query(std::vector<float>(kDim), 0, -1, filter).ids.size(), 0u);
}

// Resolving a filter reads the elements' records, which a resize moves: the two must not
// overlap.
TEST(ParallelFilteredQuery, RunConcurrentlyWithResizes) {
  FilteredIndex built(1000, 7);
  IdFilter everyOther;
  for (std::uint64_t id = 0; id < 1000; id += 2) everyOther.ids.push_back(id);
  const std::vector<float> query(&built.data[0], &built.data[kDim]);
  const std::size_t rounds = test::kUnderThreadSanitizer ? 300 : 3000;
  std::atomic<std::size_t> queries{0};
  std::thread resizer([&] {
    for (std::size_t i = 0; queries.load() < rounds; ++i)
      built.index.resize(i % 2 == 0 ? 400000 : 1000);
  });
  for (; queries.load() < rounds; ++queries) {
    const QueryResult result = built.index.query(query, 5, -1, everyOther);
    EXPECT_EQ(result.ids.size(), 5u);
    for (const std::uint64_t id : result.ids) {
      EXPECT_EQ(id % 2, 0u);
      EXPECT_TRUE(id < built.live.size() && built.live[id]) << "label " << id;
    }
  }
  resizer.join();
}

// A batch resolves its filter once; ids deleted meanwhile, and slots they leave that new ids take
// (slot reuse), must not answer for the filter: every id returned is one the filter allows. The
// new ids come with the vectors of the deleted ones, the very vectors queried. Both ways of
// answering are tried: the exact scan (few ids allowed) and the graph search (half of them).
TEST(ParallelFilteredQuery, ReusedSlotsNeverAnswerForIdsTheFilterDoesNotAllow) {
  const std::size_t rows = test::kUnderThreadSanitizer ? 1000 : 4000;
  for (const std::size_t every : {50, 50, 50, 2, 2, 2}) {
    SCOPED_TRACE("one id in " + std::to_string(every) + " allowed");
    FilteredIndex built(rows);
    built.index.setReuseDeletedSlots(true);
    IdFilter filter;
    for (std::uint64_t id = 0; id < rows; id += every) filter.ids.push_back(id);
    const std::set<std::uint64_t> allowed(filter.ids.begin(), filter.ids.end());
    // Queried: the vectors of the first allowed ids, which are then deleted and re-added under
    // ids the filter does not hold.
    const std::size_t targets = std::min<std::size_t>(40, filter.ids.size() - 20);
    Matrix<float> queries(static_cast<std::int64_t>(targets), kDim);
    for (std::size_t q = 0; q < targets; ++q)
      std::copy_n(&built.data[filter.ids[q] * kDim], kDim,
                  queries.row(static_cast<std::int64_t>(q)));

    std::atomic<bool> churning{true};
    std::thread churner([&] {
      for (std::size_t q = 0; q < targets; ++q) {
        const std::uint64_t id = filter.ids[q];
        built.index.markDeleted(id);
        built.index.addItem(
            std::vector<float>(&built.data[id * kDim], &built.data[(id + 1) * kDim]), rows + id);
      }
      churning = false;
    });
    std::size_t batches = 0;
    bool foreign = false;
    while ((churning.load() || batches == 0) && !foreign) {
      const BatchQueryResult result = built.index.query(queries, 10, 4, 64, filter);
      for (std::int64_t r = 0; r < result.ids.rows(); ++r) {
        for (std::int64_t j = 0; j < result.ids.columns(); ++j) {
          const std::uint64_t id = result.ids.at(r, j);
          foreign = foreign || allowed.count(id) == 0;
          EXPECT_EQ(allowed.count(id), 1u) << "id " << id << " is not allowed";
        }
      }
      ++batches;
    }
    churner.join();
  }
}

}  // namespace
}  // namespace quiver
