// Reuse of deleted slots: new ids take the slots of deleted elements, on many threads, and the
// graph stays sound and navigable through churn; saved files stay readable both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <unordered_set>
#include <vector>

#include "hnswalg/graph_invariants.h"
#include "index/index_factory.h"
#include "index/storage_index.h"
#include "io/index_header.h"
#include "io/streams.h"
#include "storage_index_peer.h"
#include "test_support.h"

namespace quiver {
namespace {

constexpr std::int32_t kDims = 16;

std::vector<std::uint64_t> idRange(std::uint64_t from, std::uint64_t count) {
  std::vector<std::uint64_t> ids(count);
  for (std::uint64_t i = 0; i < count; ++i) ids[i] = from + i;
  return ids;
}

void expectSound(const StorageIndex<float>& index) {
  const auto violation = findInvariantViolation(StorageIndexPeer::graph(index));
  EXPECT_FALSE(violation.has_value()) << *violation;
}

// Every live element reachable from the entry point and linked to on layer 0.
void expectAllReachable(const StorageIndex<float>& index) {
  const Reachability reachability = findUnreachable(StorageIndexPeer::graph(index));
  EXPECT_TRUE(reachability.allReachable()) << reachability.describe();
}

// The share of live ids whose own vector finds them first.
double selfRecall(StorageIndex<float>& index, const Matrix<float>& vectors,
                  const std::vector<std::uint64_t>& ids) {
  std::size_t found = 0;
  for (std::size_t r = 0; r < ids.size(); ++r) {
    const float* row = vectors.row(static_cast<std::int64_t>(r));
    const QueryResult result = index.query(std::vector<float>(row, row + kDims), 1, 64);
    found += result.ids[0] == ids[r];
  }
  return static_cast<double>(found) / static_cast<double>(ids.size());
}

TEST(GraphInsertionReuse, ConcurrentBatchesTakeDeletedSlotsAndKeepTheGraphSound) {
  constexpr std::size_t kLive = 4000;
  StorageIndex<float> index(SpaceType::Euclidean, kDims, 12, 64);
  index.setReuseDeletedSlots(true);
  index.addItems(test::randomMatrix(kLive, kDims, 1), idRange(0, kLive), 8);
  for (std::uint64_t id = 0; id < kLive; id += 2) index.markDeleted(id);

  // Half the ids are replaced, on eight threads: every new id takes a deleted slot.
  const Matrix<float> fresh = test::randomMatrix(kLive / 2, kDims, 2);
  const std::vector<std::uint64_t> freshIds = idRange(100000, kLive / 2);
  index.addItems(fresh, freshIds, 8);

  EXPECT_EQ(index.numElements(), kLive);
  EXPECT_EQ(index.maxElements(), kLive);
  EXPECT_EQ(index.deletedCount(), 0u);
  EXPECT_EQ(index.idCount(), kLive);
  for (std::uint64_t id = 0; id < kLive; id += 2) EXPECT_FALSE(index.hasId(id)) << id;
  expectSound(index);
  expectAllReachable(index);
  EXPECT_GE(selfRecall(index, fresh, freshIds), 0.99);
}

// Rounds of marks followed by a batch on eight threads, each case a way in which two insertions
// could be given one slot: a slot deleted twice (deleted, undeleted, deleted again), deleted ids
// revived in the batch that reuses the other deleted slots, and a new id twice in one batch.
// Every id live before a round, or added by it, must be there after it with its vector.
TEST(GraphInsertionReuse, ConcurrentBatchesGiveEachDeletedSlotToOneIdOnly) {
  constexpr std::size_t kLive = 400;
  constexpr std::size_t kMarked = 50;
  struct Case {
    const char* name;
    bool undeleteAndDeleteAgain;
    std::size_t revived;  // marked ids added again in the batch
    std::size_t copies;   // rows per new id
  };
  const Case cases[] = {
      {"deleted, undeleted and deleted again", true, 0, 1},
      {"deleted ids revived beside reuses", false, 25, 1},
      {"a new id twice in one batch", false, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageIndex<float> index(SpaceType::Euclidean, kDims, 12, 64);
    index.setReuseDeletedSlots(true);
    Matrix<float> vectors = test::randomMatrix(kLive, kDims, 1);
    // The vector each present id must read back.
    std::map<std::uint64_t, std::vector<float>> present;
    const std::vector<std::uint64_t> first = idRange(0, kLive);
    index.addItems(vectors, first, 8);
    for (std::size_t r = 0; r < kLive; ++r) {
      const float* row = vectors.row(static_cast<std::int64_t>(r));
      present[first[r]].assign(row, row + kDims);
    }
    std::mt19937 rng(3);
    std::uint64_t nextId = kLive;
    for (unsigned round = 0; round < 20; ++round) {
      std::vector<std::uint64_t> live;
      for (const auto& entry : present) live.push_back(entry.first);
      std::shuffle(live.begin(), live.end(), rng);
      live.resize(kMarked);
      for (const std::uint64_t id : live) {
        index.markDeleted(id);
        if (c.undeleteAndDeleteAgain) {
          index.unmarkDeleted(id);
          index.markDeleted(id);
        }
        present.erase(id);
      }
      std::vector<std::uint64_t> batch(live.begin(), live.begin() + c.revived);
      while (batch.size() < 2 * kMarked) {
        for (std::size_t copy = 0; copy < c.copies; ++copy) batch.push_back(nextId);
        ++nextId;
      }
      std::shuffle(batch.begin(), batch.end(), rng);
      const Matrix<float> rows = test::randomMatrix(batch.size(), kDims, 10 + round);
      EXPECT_EQ(index.addItems(rows, batch, 8), batch);
      // Of an id given twice, either row may be the one kept.
      std::map<std::uint64_t, std::vector<std::vector<float>>> added;
      for (std::size_t r = 0; r < batch.size(); ++r) {
        const float* row = rows.row(static_cast<std::int64_t>(r));
        added[batch[r]].emplace_back(row, row + kDims);
      }
      for (const auto& [id, candidates] : added) {
        ASSERT_TRUE(index.hasId(id)) << "id " << id << " added in round " << round << " is lost";
        const std::vector<float> stored = index.getVector(id);
        EXPECT_NE(std::find(candidates.begin(), candidates.end(), stored), candidates.end())
            << "id " << id;
        present[id] = stored;
      }
      for (const auto& [id, vector] : present) {
        ASSERT_TRUE(index.hasId(id)) << "id " << id << " is lost in round " << round;
        ASSERT_EQ(index.getVector(id), vector) << "id " << id;
      }
      expectSound(index);
    }
  }
}

TEST(GraphInsertionReuse, ManyRoundsOfChurnKeepMemoryFlatAndEveryLiveElementReachable) {
  constexpr std::size_t kLive = 1000;
  StorageIndex<float> index(SpaceType::Cosine, kDims, 12, 100);
  index.setReuseDeletedSlots(true);
  Matrix<float> vectors = test::randomMatrix(kLive, kDims, 3);
  std::vector<std::uint64_t> ids = idRange(0, kLive);
  index.addItems(vectors, ids, 1);

  std::uint64_t nextId = kLive;
  for (unsigned round = 0; round < 20; ++round) {
    // Replace every other live id by a new one.
    const Matrix<float> replacements = test::randomMatrix(kLive / 2, kDims, 10 + round);
    std::vector<std::uint64_t> newIds;
    for (std::size_t r = round % 2; r < kLive; r += 2) {
      index.markDeleted(ids[r]);
      ids[r] = nextId++;
      newIds.push_back(ids[r]);
      std::copy_n(replacements.row(static_cast<std::int64_t>(newIds.size() - 1)), kDims,
                  vectors.row(static_cast<std::int64_t>(r)));
    }
    index.addItems(replacements, newIds, 1);
  }
  EXPECT_EQ(index.numElements(), kLive);
  EXPECT_EQ(index.maxElements(), kLive);
  expectSound(index);
  expectAllReachable(index);
  EXPECT_GE(selfRecall(index, vectors, ids), 0.98);
}

// Churn on one thread: thousands of rounds of deleting a few ids at random and adding as many
// new ones, each into a deleted slot. After every round each live element is reachable from the
// entry point; memory stays that of the live elements, and live vectors still find their ids.
TEST(GraphInsertionReuse, ThousandsOfRoundsOfChurnLeaveNoLiveElementUnreachable) {
  constexpr std::size_t kLive = 1000;
  constexpr std::size_t kReplaced = 30;
  constexpr unsigned kRounds = 2000;
  StorageIndex<float> index(SpaceType::Euclidean, kDims, 12, 100);
  index.setReuseDeletedSlots(true);
  Matrix<float> vectors = test::randomMatrix(kLive, kDims, 3);
  std::vector<std::uint64_t> ids = idRange(0, kLive);
  index.addItems(vectors, ids, 1);

  std::mt19937 rng(11);
  std::vector<std::size_t> rows(kLive);
  for (std::size_t r = 0; r < kLive; ++r) rows[r] = r;
  std::uint64_t nextId = kLive;
  for (unsigned round = 0; round < kRounds; ++round) {
    std::shuffle(rows.begin(), rows.end(), rng);
    const Matrix<float> replacements = test::randomMatrix(kReplaced, kDims, 100 + round);
    std::vector<std::uint64_t> newIds;
    for (std::size_t j = 0; j < kReplaced; ++j) {
      const std::size_t r = rows[j];
      index.markDeleted(ids[r]);
      ids[r] = nextId++;
      newIds.push_back(ids[r]);
      std::copy_n(replacements.row(static_cast<std::int64_t>(j)), kDims,
                  vectors.row(static_cast<std::int64_t>(r)));
    }
    index.addItems(replacements, newIds, 1);
    const Reachability reachability = findUnreachable(StorageIndexPeer::graph(index));
    ASSERT_TRUE(reachability.allReachable())
        << "round " << round << ": " << reachability.describe();
  }
  EXPECT_EQ(index.numElements(), kLive);
  EXPECT_EQ(index.maxElements(), kLive);
  expectSound(index);
  EXPECT_GE(selfRecall(index, vectors, ids), 0.99);
}

TEST(GraphInsertionReuse, ReAddingADeletedIdRevivesItsOwnSlot) {
  StorageIndex<float> index(SpaceType::Euclidean, kDims);
  index.setReuseDeletedSlots(true);
  index.addItems(test::randomMatrix(10, kDims, 4), idRange(0, 10), 1);
  index.markDeleted(3);
  index.markDeleted(5);
  // 5 comes back in its own slot; a new id then takes the slot of 3.
  index.addItems(test::randomMatrix(2, kDims, 5), {5, 77}, 1);
  EXPECT_TRUE(index.hasId(5));
  EXPECT_FALSE(index.hasId(3));
  EXPECT_TRUE(index.hasId(77));
  EXPECT_EQ(index.numElements(), 10u);
  EXPECT_EQ(index.deletedCount(), 0u);
  // With no deleted slot left, the next new id takes a fresh one.
  index.addItem(std::vector<float>(kDims, 0.5f), 78);
  EXPECT_EQ(index.numElements(), 11u);
  expectSound(index);
}

TEST(GraphInsertionReuse, FilesLoadWithAndWithoutReuse) {
  StorageIndex<float> original(SpaceType::Euclidean, kDims);
  original.addItems(test::randomMatrix(50, kDims, 6), idRange(0, 50), 1);
  for (std::uint64_t id = 0; id < 10; ++id) original.markDeleted(id);
  const auto saved = std::make_shared<BufferWriteStream>();
  original.saveIndex(std::static_pointer_cast<WriteStream>(saved));

  // A file saved without reuse, loaded with it: its deleted slots are reused.
  const auto load = [](const std::string& bytes) {
    const auto stream = std::make_shared<BufferReadStream>(bytes);
    return loadIndexWithHeader(readIndexHeader(stream), stream);
  };
  const std::shared_ptr<Index> reusing = load(saved->bytes());
  reusing->setReuseDeletedSlots(true);
  reusing->addItems(test::randomMatrix(10, kDims, 7), idRange(500, 10), 1);
  EXPECT_EQ(reusing->numElements(), 50u);
  EXPECT_EQ(reusing->deletedCount(), 0u);

  // The file of a reusing index loads without the option, with the same ids and vectors.
  const auto resaved = std::make_shared<BufferWriteStream>();
  reusing->saveIndex(std::static_pointer_cast<WriteStream>(resaved));
  EXPECT_EQ(resaved->bytes().size(), saved->bytes().size());
  const std::shared_ptr<Index> plain = load(resaved->bytes());
  EXPECT_FALSE(plain->reusesDeletedSlots());
  std::vector<std::uint64_t> before = reusing->ids();
  std::vector<std::uint64_t> after = plain->ids();
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
  for (const std::uint64_t id : after) EXPECT_EQ(plain->getVector(id), reusing->getVector(id));
}

}  // namespace
}  // namespace quiver
