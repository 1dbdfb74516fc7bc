// Many threads adding, updating, deleting and re-adding, then checking the graph's
// invariants, its counts, and that every live label is found by its own vector.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "graph_test_support.h"
#include "hnswalg/graph_invariants.h"
#include "index/storage_index.h"
#include "storage_index_peer.h"
#include "test_support.h"

namespace quiver {
namespace {

constexpr std::int32_t kDims = 16;
constexpr int kThreads = 16;

// Two separate checks run on the graph itself. The text after << is evaluated only when the
// expectation fails, so *violation is not read while it is empty. Call this between batches, when
// no thread is writing to the index.
void expectSound(const StorageIndex<float>& index) {
  const auto violation = findInvariantViolation(StorageIndexPeer::graph(index));
  EXPECT_FALSE(violation.has_value()) << *violation;
  const Reachability reachability = findUnreachable(StorageIndexPeer::graph(index));
  EXPECT_TRUE(reachability.allReachable()) << reachability.describe();
}

TEST(ConcurrentStress, SixteenThreadsAddUpdateDeleteAndReAdd) {
  // ThreadSanitizer slows memory accesses a great deal, so its run gets a tenth of the rows.
  const std::size_t kUnique = test::kUnderThreadSanitizer ? 18000 : 180000;
  // ids 0 .. kUpdates - 1 get a second vector
  const std::size_t kUpdates = kUnique / 9;
  StorageIndex<float> index(SpaceType::Euclidean, kDims, 12, 64);

  // The current vector of every id, row-indexed by id.
  Matrix<float> current = test::randomMatrix(kUnique, kDims, 1);
  std::vector<std::uint64_t> ids(kUnique);
  for (std::size_t i = 0; i < kUnique; ++i) ids[i] = i;
  index.addItems(current, ids, kThreads);

  const Matrix<float> updates = test::randomMatrix(kUpdates, kDims, 2);
  std::vector<std::uint64_t> updatedIds(ids.begin(), ids.begin() + kUpdates);
  // These ids are already in the index, so the batch replaces 180000 / 9 = 20000 vectors and the
  // element count stays at kUnique.
  index.addItems(updates, updatedIds, kThreads);
  std::copy(updates.data(), updates.data() + kUpdates * kDims, current.data());
  EXPECT_EQ(index.numElements(), kUnique);
  expectSound(index);

  // Delete every third id, then re-add half of those with new vectors.
  std::vector<bool> live(kUnique, true);
  for (std::size_t id = 0; id < kUnique; id += 3) {
    index.markDeleted(id);
    live[id] = false;
  }
  std::vector<std::uint64_t> revived;
  // A multiple of 6 is also a multiple of 3, so each revived id was deleted just above. Of 180000
  // ids, 60000 are deleted and 30000 come back, which leaves 150000 live.
  for (std::size_t id = 0; id < kUnique; id += 6) revived.push_back(id);
  const Matrix<float> revivedVectors = test::randomMatrix(revived.size(), kDims, 3);
  index.addItems(revivedVectors, revived, kThreads);
  for (std::size_t r = 0; r < revived.size(); ++r) {
    std::copy(revivedVectors.row(static_cast<std::int64_t>(r)),
              revivedVectors.row(static_cast<std::int64_t>(r)) + kDims,
              current.row(static_cast<std::int64_t>(revived[r])));
    live[revived[r]] = true;
  }
  std::size_t liveCount = 0;
  for (bool isLive : live) liveCount += isLive;
  // Deleted elements still count here, and re-adding a deleted id must not create a second element
  // for it.
  EXPECT_EQ(index.numElements(), kUnique);
  EXPECT_EQ(StorageIndexPeer::graph(index).deletedCount(), kUnique - liveCount);
  EXPECT_EQ(index.idCount(), kUnique);
  expectSound(index);

  index.setEf(100);
  // The vectors of deleted ids are queried as well: they cannot find themselves, but their answer
  // must still be a live label.
  const BatchQueryResult found = index.query(current, 1, kThreads, -1);
  std::size_t selfHits = 0;
  for (std::size_t id = 0; id < kUnique; ++id) {
    const std::uint64_t first = found.ids.at(static_cast<std::int64_t>(id), 0);
    ASSERT_TRUE(live[first]) << "deleted label " << first << " came back";
    if (live[id] && first == id) ++selfHits;
  }
  // The search is approximate, so one live id in a thousand may miss itself: 150 of 150000.
  EXPECT_GE(static_cast<double>(selfHits), 0.999 * static_cast<double>(liveCount))
      << selfHits << " of " << liveCount;
}

}  // namespace
}  // namespace quiver
