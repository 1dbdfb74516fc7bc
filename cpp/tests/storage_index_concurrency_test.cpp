// The typed index used from many threads at once: batch adds, batch and single queries,
// deletion marks, resizes, saves and reads side by side, and batches stopped between rows.
// Afterwards the graph must be sound, the counts exact, and every save a loadable index.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/index_errors.h"
#include "graph_test_support.h"
#include "hnswalg/graph_invariants.h"
#include "index/index_factory.h"
#include "index/storage_index.h"
#include "io/streams.h"
#include "storage_index_peer.h"

namespace quiver {
namespace {

constexpr std::int32_t kDims = 8;

Matrix<float> randomMatrix(std::size_t rows, unsigned seed) {
  const std::vector<float> values = test::randomVectors(rows, kDims, seed);
  Matrix<float> matrix(static_cast<std::int64_t>(rows), kDims);
  std::copy(values.begin(), values.end(), matrix.data());
  return matrix;
}

std::vector<std::uint64_t> idRange(std::uint64_t first, std::uint64_t count) {
  std::vector<std::uint64_t> ids(count);
  for (std::uint64_t i = 0; i < count; ++i) ids[i] = first + i;
  return ids;
}

std::optional<std::string> violationOf(const Index& index) {
  return findInvariantViolation(
      StorageIndexPeer::graph(dynamic_cast<const StorageIndex<float>&>(index)));
}

TEST(ConcurrentStorageIndex, MixedOperationsOnOneIndexKeepItSoundAndCounted) {
  const std::uint64_t base = test::kUnderThreadSanitizer ? 200 : 1000;
  const std::uint64_t batch = test::kUnderThreadSanitizer ? 40 : 200;
  const int rounds = 4;
  StorageIndex<float> index(SpaceType::Euclidean, kDims, 8, 40);
  index.addItems(randomMatrix(base, 1), idRange(0, base), 4);

  std::vector<std::thread> threads;
  // Two adders with ids of their own, each batch on two threads of its own.
  for (int adder = 0; adder < 2; ++adder) {
    threads.emplace_back([&, adder] {
      for (int round = 0; round < rounds; ++round) {
        const std::uint64_t first =
            base + (static_cast<std::uint64_t>(adder * rounds + round)) * batch;
        index.addItems(randomMatrix(batch, 10 + adder * rounds + round), idRange(first, batch), 2);
      }
    });
  }
  // Queries, batch and single, always asking for no more than the live elements.
  std::atomic<int> queryFailures{0};
  threads.emplace_back([&] {
    const Matrix<float> queries = randomMatrix(30, 99);
    for (int round = 0; round < 2 * rounds; ++round) {
      try {
        const BatchQueryResult found = index.query(queries, 5, 2, -1);
        if (found.ids.rows() != 30 || found.ids.columns() != 5) ++queryFailures;
        index.query(std::vector<float>(kDims, 0.5f), 3, 20);
      } catch (const std::exception&) {
        ++queryFailures;
      }
    }
  });
  // Marks on the first tenth of the base ids: every one deleted, every other one restored.
  threads.emplace_back([&] {
    for (std::uint64_t id = 0; id < base / 10; ++id) index.markDeleted(id);
    for (std::uint64_t id = 0; id < base / 10; id += 2) index.unmarkDeleted(id);
  });
  // Explicit capacity changes, some of them refused.
  threads.emplace_back([&] {
    for (int round = 0; round < rounds; ++round) {
      try {
        index.resize(index.maxElements() + 50);
        index.resize(1);
      } catch (const IndexCannotBeShrunkError&) {
      }
    }
  });
  // Saves, each of which must be a whole index, and reads of labels and vectors.
  std::vector<std::string> saves;
  threads.emplace_back([&] {
    for (int round = 0; round < rounds; ++round) {
      auto stream = std::make_shared<BufferWriteStream>();
      index.saveIndex(stream);
      saves.push_back(stream->bytes());
      for (std::uint64_t id = base / 10; id < base / 10 + 20; ++id) {
        if (!index.hasId(id) || index.getVector(id).size() != kDims) ++queryFailures;
      }
      if (index.ids().size() < base || index.idCount() < base) ++queryFailures;
    }
  });
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(queryFailures.load(), 0);
  const std::uint64_t total = base + 2 * rounds * batch;
  EXPECT_EQ(index.numElements(), total);
  EXPECT_EQ(index.idCount(), total);
  EXPECT_EQ(StorageIndexPeer::graph(index).deletedCount(), base / 20);
  EXPECT_GE(index.maxElements(), total);
  const auto violation = findInvariantViolation(StorageIndexPeer::graph(index));
  EXPECT_FALSE(violation.has_value()) << *violation;
  for (const std::string& bytes : saves) {
    const auto loaded = loadIndex(std::make_shared<BufferReadStream>(bytes), {});
    EXPECT_GE(loaded->numElements(), base);
    const auto loadedViolation = violationOf(*loaded);
    EXPECT_FALSE(loadedViolation.has_value()) << *loadedViolation;
  }
}

// Stops a batch from another thread once it has done some rows; `run` starts the batch with
// the control and returns normally only when it finished every row. A batch that finished
// every row before the stop came gives nothing.
template <typename Run>
std::optional<BatchStoppedError> stopMidwayIfScheduled(std::uint64_t rows, std::uint64_t after,
                                                       Run run) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> finished{false};
  std::thread stopper([&] {
    while (done.load() < after && !finished.load()) std::this_thread::yield();
    stop.store(true);
  });
  try {
    run(BatchControl{&stop, &done});
  } catch (const BatchStoppedError& error) {
    stopper.join();
    EXPECT_EQ(error.rowsDone(), done.load());
    EXPECT_EQ(error.rows(), rows);
    return error;
  }
  finished.store(true);
  stopper.join();
  return std::nullopt;
}

// As stopMidwayIfScheduled, for a batch that must be stopped.
template <typename Run>
BatchStoppedError stopMidway(std::uint64_t rows, std::uint64_t after, Run run) {
  if (auto stopped = stopMidwayIfScheduled(rows, after, run)) return *stopped;
  ADD_FAILURE() << "the batch was not stopped";
  return BatchStoppedError(rows, rows);
}

TEST(ConcurrentStorageIndex, StopsBatchesBetweenRowsAndKeepsTheRowsDone) {
  const std::uint64_t rows = test::kUnderThreadSanitizer ? 400 : 4000;
  StorageIndex<float> index(SpaceType::Euclidean, kDims, 8, 40);
  const Matrix<float> vectors = randomMatrix(rows, 3);

  // Asked before the start: nothing is added, not even the first row.
  std::atomic<bool> stopped{true};
  EXPECT_THROW(index.addItems(vectors, {}, 4, BatchControl{&stopped, nullptr}), BatchStoppedError);
  EXPECT_EQ(index.numElements(), 0u);

  const BatchStoppedError added = stopMidway(
      rows, 50, [&](const BatchControl& control) { index.addItems(vectors, {}, 4, control); });
  EXPECT_GE(added.rowsDone(), 50u);
  EXPECT_LT(added.rowsDone(), rows);
  EXPECT_EQ(index.numElements(), added.rowsDone());
  const auto violation = findInvariantViolation(StorageIndexPeer::graph(index));
  EXPECT_FALSE(violation.has_value()) << *violation;
  EXPECT_EQ(std::string(added.what()), "The batch was stopped after " +
                                           std::to_string(added.rowsDone()) + " of " +
                                           std::to_string(rows) + " rows.");

  // The rows done are the first rows, under the first ids, and the counter goes on after them.
  EXPECT_EQ(index.nextId(), added.rowsDone());
  std::uint64_t misplaced = 0;
  for (std::uint64_t r = 0; r < added.rowsDone(); ++r) {
    const float* row = vectors.row(static_cast<std::int64_t>(r));
    misplaced += index.getVector(r) != std::vector<float>(row, row + kDims);
  }
  EXPECT_EQ(misplaced, 0u);

  // The rest goes in under the ids the counter continues with; the progress count of a
  // whole batch is its row count.
  std::atomic<std::uint64_t> done{0};
  const Matrix<float> rest = randomMatrix(rows, 4);
  index.addItems(rest, {}, 4, BatchControl{nullptr, &done});
  EXPECT_EQ(done.load(), rows);
  EXPECT_EQ(index.numElements(), added.rowsDone() + rows);

  // Queries are quick: on a loaded machine a whole batch may end before the stopping thread
  // runs at all, so a batch that finished is tried again (a query changes nothing).
  std::optional<BatchStoppedError> queried;
  for (int attempt = 0; attempt < 20 && !queried; ++attempt) {
    queried = stopMidwayIfScheduled(
        rows, 20, [&](const BatchControl& control) { index.query(vectors, 3, 4, -1, control); });
  }
  ASSERT_TRUE(queried.has_value()) << "no batch query was stopped in 20 attempts";
  EXPECT_GE(queried->rowsDone(), 20u);
  EXPECT_LT(queried->rowsDone(), rows);
}

// Without ids, a batch on several threads stores row r under the r-th id it returns, as a batch
// on one thread does, and the ids are the counter's next values in row order: callers that
// read the ids of answers as row numbers (as recall measurements do) find their rows.
TEST(ConcurrentStorageIndex, ParallelBatchesWithoutIdsNumberTheRowsInOrder) {
  const std::uint64_t rows = test::kUnderThreadSanitizer ? 1000 : 20000;
  StorageIndex<float> index(SpaceType::Euclidean, kDims, 8, 40);
  index.addItem(std::vector<float>(kDims, 0.5f), std::nullopt);  // the counter starts at 1
  for (unsigned batch = 0; batch < 2; ++batch) {
    const Matrix<float> vectors = randomMatrix(rows, 30 + batch);
    const std::uint64_t first = 1 + batch * rows;
    ASSERT_EQ(index.addItems(vectors, {}, 8), idRange(first, rows));
    std::uint64_t misplaced = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
      const float* row = vectors.row(static_cast<std::int64_t>(r));
      misplaced += index.getVector(first + r) != std::vector<float>(row, row + kDims);
    }
    EXPECT_EQ(misplaced, 0u) << "rows stored under another row's id";
  }
  EXPECT_EQ(index.nextId(), 1 + 2 * rows);
}

// The rows of a batch query are checked on its threads, a block of rows each; the error is
// still that of the lowest failing row, whichever block fails first.
TEST(ConcurrentStorageIndex, ParallelChecksOfABatchQueryReportItsLowestFailingRow) {
  StorageIndex<float> index(SpaceType::Euclidean, kDims, 8, 40);
  index.addItems(randomMatrix(50, 40), {}, 1);
  constexpr std::size_t kRows = 5000;
  for (const std::vector<std::size_t>& bad :
       {std::vector<std::size_t>{4999}, {3000, 700}, {700, 701, 4000}, {0, 2500}}) {
    Matrix<float> queries = randomMatrix(kRows, 41);
    for (const std::size_t row : bad) queries.row(static_cast<std::int64_t>(row))[3] = NAN;
    const std::size_t lowest = *std::min_element(bad.begin(), bad.end());
    SCOPED_TRACE("lowest bad row " + std::to_string(lowest));
    try {
      index.query(queries, 5, 8, -1);
      ADD_FAILURE() << "no error";
    } catch (const ValueRangeError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("query() row " + std::to_string(lowest) + " ", 0),
                0u)
          << error.what();
    }
  }
}

// A batch is checked against the largest norm it leaves behind; another batch raising the norm
// further while it runs must not make its rows fail. Here the E4M3 rows of norm 1 fit any
// largest norm up to 448, and the other batch brings one of 565.7 in the middle of them.
TEST(ConcurrentStorageIndex, ABatchRaisingTheNormAlongsideCannotFailAnAdmittedBatch) {
  const std::uint64_t rows = test::kUnderThreadSanitizer ? 500 : 4000;
  StorageIndex<E4M3> index(SpaceType::InnerProduct, 2, 8, 40);
  index.addItem({1, 0}, std::nullopt);
  Matrix<float> small(static_cast<std::int64_t>(rows), 2);
  for (std::uint64_t r = 0; r < rows; ++r) {
    small.at(static_cast<std::int64_t>(r), 0) = std::cos(0.001f * static_cast<float>(r));
    small.at(static_cast<std::int64_t>(r), 1) = std::sin(0.001f * static_cast<float>(r));
  }
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> doneWhenRaised{0};
  std::thread raiser([&] {
    while (done.load() == 0) std::this_thread::yield();  // the small batch has been checked
    index.addItem({400, 400}, std::nullopt);
    doneWhenRaised = done.load();
  });
  EXPECT_NO_THROW(index.addItems(small, {}, 4, BatchControl{nullptr, &done}));
  raiser.join();
  EXPECT_LT(doneWhenRaised.load(), rows) << "the raise came too late to test anything";
  EXPECT_EQ(index.numElements(), rows + 2);
  EXPECT_FLOAT_EQ(index.largestNorm(), std::sqrt(2.0f) * 400);
}

// A batch with slot reuse counts the deleted slots as its own when it grows the capacity; ids
// revived meanwhile take those slots back, and the batch must still finish, growing again.
TEST(ConcurrentStorageIndex, RevivalsBesideABatchThatCountedOnTheirSlotsLetItFinish) {
  const std::uint64_t live = test::kUnderThreadSanitizer ? 300 : 3000;
  const std::uint64_t deleted = live / 6;
  const std::uint64_t added = 2 * deleted;
  // On a loaded machine the batch may take every deleted slot before the reviving thread runs:
  // rounds go on until three of them revived ids while the batch ran.
  unsigned roundsWithRevivals = 0;
  for (unsigned round = 0; round < 20 && roundsWithRevivals < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StorageIndex<float> index(SpaceType::Euclidean, kDims, 8, 40);
    index.setReuseDeletedSlots(true);
    index.addItems(randomMatrix(live, 1), idRange(0, live), 4);
    for (std::uint64_t id = 0; id < deleted; ++id) index.markDeleted(id);

    // The revivals start once the batch has grown the capacity and inserted its first row.
    std::atomic<std::uint64_t> done{0};
    std::uint64_t revived = 0;
    std::thread reviver([&] {
      while (done.load() == 0) std::this_thread::yield();
      for (std::uint64_t id = 0; id < deleted; ++id) {
        // An id whose slot the batch took first is gone; the others come back.
        try {
          index.unmarkDeleted(id);
          ++revived;
        } catch (const std::runtime_error& error) {
          EXPECT_EQ(std::string(error.what()), "Label not found") << "id " << id;
        }
      }
    });
    const std::vector<std::uint64_t> ids = idRange(live, added);
    EXPECT_NO_THROW(index.addItems(randomMatrix(added, 2 + round), ids, 4, {nullptr, &done}));
    reviver.join();

    for (const std::uint64_t id : ids) EXPECT_TRUE(index.hasId(id)) << "id " << id;
    EXPECT_EQ(index.deletedCount(), 0u);
    EXPECT_EQ(index.idCount(), index.numElements());
    EXPECT_EQ(index.numElements(), live + added - (deleted - revived));
    EXPECT_FALSE(violationOf(index).has_value()) << *violationOf(index);
    roundsWithRevivals += revived > 0;
  }
  EXPECT_GT(roundsWithRevivals, 0u);
}

// The vector of element `id` in the test below: a function of the id alone, so that a result
// can be checked against it.
std::vector<float> vectorOfId(std::uint64_t id) {
  std::vector<float> vector(kDims);
  for (std::int32_t j = 0; j < kDims; ++j) {
    vector[static_cast<std::size_t>(j)] =
        std::sin(static_cast<float>(id) * 0.01f + static_cast<float>(j));
  }
  return vector;
}

TEST(ConcurrentStorageIndex, ExactQueriesBesideInsertionsMeasureOnlyWholeRecords) {
  const std::uint64_t added = test::kUnderThreadSanitizer ? 600 : 4000;
  StorageIndex<float> index(SpaceType::Euclidean, kDims, 8, 20);
  const auto rowsOf = [](std::uint64_t first, std::uint64_t count) {
    Matrix<float> rows(static_cast<std::int64_t>(count), kDims);
    for (std::uint64_t r = 0; r < count; ++r) {
      const std::vector<float> vector = vectorOfId(first + r);
      std::copy(vector.begin(), vector.end(), rows.row(static_cast<std::int64_t>(r)));
    }
    return rows;
  };
  index.addItems(rowsOf(0, 50), idRange(0, 50), 1);
  std::atomic<bool> adding{true};
  std::thread adder([&] {
    for (std::uint64_t first = 50; first < added; first += 50) {
      index.addItems(rowsOf(first, 50), idRange(first, 50), 2);
    }
    adding = false;
  });
  // Every answer must be an element that was added, at the distance of the vector added
  // under its id: a slot counted before its record was written would show as a wrong label or
  // a distance to zeros.
  const std::vector<float> query(kDims, 0.25f);
  int wrong = 0;
  int answers = 0;
  while (adding.load() || answers == 0) {
    const QueryResult found = index.queryExact(query, 5, 1, -1, nullptr);
    for (std::size_t i = 0; i < found.ids.size(); ++i) {
      if (found.ids[i] >= added ||
          found.distances[i] != index.getDistance(query, vectorOfId(found.ids[i]))) {
        ++wrong;
      }
    }
    ++answers;
  }
  adder.join();
  EXPECT_EQ(wrong, 0) << "of " << answers << " answers";
  const QueryResult all = index.queryExact(query, 5, 1, -1, nullptr);
  EXPECT_EQ(all.ids.size(), 5u);
}

}  // namespace
}  // namespace quiver
