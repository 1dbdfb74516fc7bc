// StorageIndex<T>: the index over one stored element type T (float for Float32, std::int8_t
// for Float8, E4M3; instantiated at the end of storage_index.cpp). It checks the dimensionality of
// incoming vectors, prepares them for the space (unit length for Cosine, one augmentation component
// for InnerProduct), converts them to T, grows the graph when needed, runs batches on worker
// threads and turns graph answers into ids and distances. It owns its graph, its distance space and
// its header.
//
// An addition checks all its rows first (admitRows, on the batch's threads), and only then
// grows the graph and inserts; the largest norm of the augmentation is raised by each row once
// it is inserted. Rows are checked against the largest norm the whole batch leaves behind, the
// most any of them can meet, so a batch passes or fails whatever order its threads take; and
// should another batch raise the norm beyond that meanwhile, the rows keep to the norm they
// were checked against. A batch that passed its checks never fails on its values.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/e4m3.h"
#include "base/vector_checks.h"
#include "distance/distance_space.h"
#include "hnswalg/scored_pairs.h"
#include "hnswalg/slot_filter.h"
#include "index/access_gate.h"
#include "index/batch_control.h"
#include "index/index.h"
#include "index/index_options.h"
#include "io/index_header.h"

namespace quiver {

template <typename T>
class HierarchicalNSW;
class MappedFile;

template <typename T>
class StorageIndex final : public Index {
 public:
  // Throws std::runtime_error "Space must be one of Euclidean, InnerProduct, or Cosine." for
  // any other space, std::runtime_error "numDimensions must be at least 1; got {n}." for a
  // dimension count below 1, and whatever the graph's constructor throws. Norm augmentation
  // takes effect only for InnerProduct.
  // The defaults are those of IndexOptions.
  StorageIndex(SpaceType space, std::int32_t numDimensions, std::uint64_t M = IndexOptions{}.M,
               std::uint64_t efConstruction = IndexOptions{}.efConstruction,
               std::uint64_t maxElements = IndexOptions{}.maxElements,
               std::uint64_t randomSeed = IndexOptions{}.randomSeed,
               bool normAugmentation = IndexOptions{}.normAugmentation);

  // Builds an index whose graph is read from a bare graph body at the stream's position.
  // The index's other state is that of a fresh index with the given parameters, except that
  // largestNorm is `largestNorm` and the id counter starts at the element count. Every error
  // of the body propagates; nothing is left behind.
  static std::unique_ptr<StorageIndex> fromStream(const std::shared_ptr<ReadStream>& stream,
                                                  SpaceType space, std::int32_t numDimensions,
                                                  bool normAugmentation, float largestNorm);

  // As fromStream, but the graph is a read-only view of the body at byte `bodyStart` of
  // `file` (GraphSerialisation::view), which it keeps mapped.
  static std::unique_ptr<StorageIndex> viewOf(const std::shared_ptr<const MappedFile>& file,
                                              std::uint64_t bodyStart, SpaceType space,
                                              std::int32_t numDimensions, bool normAugmentation,
                                              float largestNorm);

  ~StorageIndex() override;
  StorageIndex(const StorageIndex&) = delete;
  StorageIndex& operator=(const StorageIndex&) = delete;

  void setEf(std::uint64_t ef) override;
  std::int32_t ef() const override;
  SpaceType space() const override { return space_; }
  std::string spaceName() const override;
  StorageDataType storageDataType() const override;
  std::string storageTypeName() const override;
  std::int32_t numDimensions() const override { return numDimensions_; }
  void setNumThreads(std::int32_t numThreads) override { numThreads_ = numThreads; }
  std::int32_t numThreads() const override { return numThreads_; }

  void saveIndex(const std::shared_ptr<WriteStream>& stream) override;
  void saveIndex(const std::string& path, FileKinds kinds) override;
  using Index::saveIndex;
  void loadIndex(const std::shared_ptr<ReadStream>& stream) override;
  void loadIndex(const std::string& path) override;

  float getDistance(std::vector<float> a, std::vector<float> b) override;
  std::uint64_t addItem(std::vector<float> vector, std::optional<std::uint64_t> id) override;
  std::vector<std::uint64_t> addItems(const RowView& vectors, const std::vector<std::uint64_t>& ids,
                                      std::int32_t numThreads,
                                      const BatchControl& control = {}) override;
  std::vector<std::uint64_t> addItems(const std::vector<std::vector<float>>& vectors,
                                      const std::vector<std::uint64_t>& ids,
                                      std::int32_t numThreads) override;
  std::vector<float> getVector(std::uint64_t id) override;
  Matrix<float> getVectors(const std::vector<std::uint64_t>& ids) override;
  std::vector<std::uint64_t> ids() const override;
  std::uint64_t idCount() const override;
  bool hasId(std::uint64_t id) const override;
  bool isDeleted(std::uint64_t id) const override;
  BatchQueryResult query(const RowView& queries, std::int32_t k, std::int32_t numThreads,
                         std::int32_t queryEf, const BatchControl& control = {}) override;
  BatchQueryResult query(const std::vector<std::vector<float>>& queries, std::int32_t k,
                         std::int32_t numThreads, std::int32_t queryEf) override;
  QueryResult query(std::vector<float> vector, std::int32_t k, std::int32_t queryEf) override;
  QueryResult query(std::vector<float> vector, std::int32_t k, std::int32_t queryEf,
                    const IdFilter& filter) override;
  BatchQueryResult query(const RowView& queries, std::int32_t k, std::int32_t numThreads,
                         std::int32_t queryEf, const IdFilter& filter,
                         const BatchControl& control = {}) override;
  BatchQueryResult query(const std::vector<std::vector<float>>& queries, std::int32_t k,
                         std::int32_t numThreads, std::int32_t queryEf,
                         const IdFilter& filter) override;
  QueryResult queryExact(std::vector<float> vector, std::int32_t k, std::int32_t numThreads,
                         std::int32_t queryEf, const IdFilter* filter) override;
  BatchQueryResult queryExact(const RowView& queries, std::int32_t k, std::int32_t numThreads,
                              std::int32_t queryEf, const IdFilter* filter,
                              const BatchControl& control = {}) override;
  void setReuseDeletedSlots(bool reuse) override;
  bool reusesDeletedSlots() const override;
  std::uint64_t deletedCount() const override;
  void markDeleted(std::uint64_t id) override;
  void unmarkDeleted(std::uint64_t id) override;
  void resize(std::uint64_t newSize) override;
  std::uint64_t maxElements() const override;
  std::uint64_t numElements() const override;
  std::uint64_t liveCount() const override;
  std::uint64_t efConstruction() const override;
  std::uint64_t M() const override;
  bool isView() const override;
  std::uint64_t memoryUsage() const override;

  // The largest norm seen by the augmentation component (InnerProduct only); never shrinks.
  float largestNorm() const { return largestNorm_.load(); }
  bool normAugmentation() const { return normAugmentation_; }
  // Components per stored vector: numDimensions, plus one with norm augmentation.
  std::uint64_t storedDimensionCount() const;
  // The next id given to a vector added without one.
  std::uint64_t nextId() const { return nextId_.load(); }

 private:
  friend struct StorageIndexPeer;  // the graph, for invariant checks in tests and fuzz drivers

  // Everything of the public constructor but the graph, for fromStream, which reads the graph
  // instead of building an empty one first.
  struct WithoutGraph {};
  StorageIndex(SpaceType space, std::int32_t numDimensions, bool normAugmentation, WithoutGraph);

  // The checks of vector_checks.h for one caller vector: finite components and, in an
  // InnerProduct space, a norm whose square is finite. Returns the norm that feeds the
  // augmentation component (0 without augmentation).
  float admit(const float* vector, const VectorOrigin& origin) const;
  // The checks every query makes, in order (breadth, dimensions, k, values), and the query
  // vector prepared for the graph.
  std::vector<T> preparedQuery(const std::vector<float>& vector, std::int32_t k,
                               std::int32_t queryEf) const;
  // The checks of a batch query, its rows' values checked on the batch's threads (numThreads
  // as the caller gave it); a failure is that of the lowest failing row.
  void checkQueries(const RowView& queries, std::int32_t k, std::int32_t queryEf,
                    std::int32_t numThreads) const;
  // Checks every row of vectors to be added before the first is inserted: admit, and then,
  // against the largest norm the whole batch would leave behind, a finite augmentation
  // component and the storage type's range checks. Components only grow with the largest
  // norm, so rows inserted later in any order pass too, as long as they take no larger one.
  // The rows are checked on `threads` threads; a failure is that of the lowest failing row.
  // Changes nothing.
  struct AdmittedRows {
    std::vector<float> norms;  // one per row with augmentation, else empty
    float largestNorm;         // the largest norm the rows were checked against
  };
  AdmittedRows admitRows(const RowView& vectors, const char* member, bool batch,
                         std::uint64_t threads) const;
  // Copies a caller vector of numDimensions floats into `floats` (storedDimensionCount() long),
  // puts `component` in the augmentation position when there is one, and converts into
  // `stored`. Throws the storage type's range errors.
  void prepare(const float* vector, float component, float* floats, T* stored) const;
  // The augmentation component of a vector of norm `norm` stored while the largest norm is
  // `largest` (which already takes `norm` into account): 0 or sqrt(largest^2 - norm^2).
  static float augmentationComponent(float norm, float largest);
  // Raises largestNorm to `norm` if that is larger; safe against concurrent raises.
  void raiseLargestNorm(float norm);
  // Inserts one prepared row of a batch add: graph_->addPoint, after growing the capacity
  // again should the slots the batch counted as reusable have been taken back meanwhile.
  void insertGrowing(const T* stored, std::uint64_t id);
  std::vector<std::uint64_t> addRows(const RowView& vectors, const std::vector<std::uint64_t>& ids,
                                     std::int32_t numThreads, const char* member, bool batch,
                                     const BatchControl& control);
  // The header and the graph body; the caller is inside the gate as a Snapshot.
  void writeTo(const std::shared_ptr<WriteStream>& stream) const;
  // Throws ReadOnlyViewError naming `operation` when the graph is a view.
  void refuseOnView(const char* operation) const;
  // The k nearest to a prepared query, nearest first; throws RecallError when the graph
  // finds fewer.
  std::vector<ScoredLabel> kNearest(const T* stored, std::int32_t k, std::int32_t queryEf) const;
  // As kNearest, entering layer 0 at `entry`, a route's entry (routeRows).
  std::vector<ScoredLabel> kNearestFrom(const T* stored, std::int32_t k, std::int32_t queryEf,
                                        std::uint32_t entry) const;
  // The slots an exact query measures: those `filter` allows, else every live one.
  SlotFilter exactSlots(const IdFilter* filter) const;
  // The threads of one exact scan: `requested` when above 0, else the default.
  std::uint64_t threadsForScan(std::int32_t requested) const;
  // The k nearest among `allowed` to a prepared query, nearest first, measured on up to
  // `threads` threads, each scanning its own range of slots.
  std::vector<ScoredLabel> scanNearest(const T* stored, std::int32_t k, const SlotFilter& allowed,
                                       std::uint64_t threads) const;
  // The rows of a batch query on the batch's threads: each row is prepared,
  // searchRow(stored, row) gives its answer, nearest first and as wide as `result`, and that
  // goes into the row of `result`. The rows are taken in the order `order` lists them when it
  // is not null, else in row order; either way a failure is that of the lowest failing row
  // when the batch has one thread. Throws BatchStoppedError when `control` stops it before
  // the last row.
  template <typename SearchRow>
  void answerRows(const RowView& queries, std::int32_t numThreads, const BatchControl& control,
                  BatchQueryResult& result, const SearchRow& searchRow,
                  const std::vector<std::uint64_t>* order = nullptr) const;
  // The rows of a batch query, on `threads` threads, in the order of their routes down the
  // upper layers (GraphCore::routeOf), and where each enters layer 0. Rows answered in that
  // order search one part of the graph after another, on many threads at once, so that the
  // records they read are found in the processor's caches rather than in memory, which a
  // batch in row order waits on most of the time. Throws BatchStoppedError when `control`
  // stops it.
  struct RoutedRows {
    std::vector<std::uint32_t> entries;  // per row
    std::vector<std::uint64_t> order;    // the rows, by route
  };
  RoutedRows routeRows(const RowView& queries, std::uint64_t threads,
                       const BatchControl& control) const;
  // The RecallError of a query that found `found` of k: it names the live count when that is
  // below k, and otherwise advises a higher M.
  [[noreturn]] void throwRecallError(std::size_t found, std::int32_t k) const;
  // The RecallError of a filtered batch row that found fewer than the `allowed` live elements
  // its filter admitted when the batch began (and the other rows found): only elements
  // deleted since can cause that, as the filtered search ends in an exact scan.
  [[noreturn]] void throwFilteredRecallError(std::size_t found, std::int32_t k,
                                             std::uint64_t allowed) const;

  SpaceType space_;
  std::int32_t numDimensions_;
  std::uint64_t defaultEf_;
  std::atomic<bool> firstItemAdded_{false};
  std::atomic<std::uint64_t> reservedRows_{0};  // rows of running batch adds not yet inserted
  AccessGate gate_;
  bool normalize_ = false;
  bool normAugmentation_ = false;
  std::int32_t numThreads_ = 1;
  std::atomic<std::uint64_t> nextId_{0};
  std::unique_ptr<HierarchicalNSW<T>> graph_;
  std::unique_ptr<DistanceSpace<T>> distanceSpace_;
  std::unique_ptr<IndexHeader> header_;
  std::atomic<float> largestNorm_{0.0f};
};

}  // namespace quiver
