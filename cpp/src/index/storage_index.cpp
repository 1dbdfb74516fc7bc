/*
 * Keeps float vectors as elements of type T in a graph and answers nearest-neighbour queries over
 * them. An added row is checked, extended by a norm component or normalised where the space asks
 * for it, converted to T and inserted; a query takes the same path with a zero component and is
 * then searched or scanned. Batches are checked whole before their first row is inserted or
 * answered. Additions, marks, resizes and saves hold a pass of one shared gate while they run. The
 * largest norm, the id counter and the reserved slots are atomics that batches running side by
 * side share.
 */
#include "index/storage_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "base/index_errors.h"
#include "base/storage_conversion.h"
#include "hnswalg/hierarchical_nsw.h"
#include "index/parallel_loop.h"
#include "io/atomic_file_write_stream.h"
#include "io/mapped_file.h"
#include "io/streams.h"

namespace quiver {

namespace {

// The slots a running batch add holds for its rows not yet inserted: taken at once, given
// back row by row, and the rest when the batch ends however it ends.
class RowReservation {
 public:
  // The counter is held by reference and has to outlive the reservation.
  RowReservation(std::atomic<std::uint64_t>& reserved, std::uint64_t rows)
      : reserved_(reserved), held_(rows) {
    reserved_.fetch_add(rows);
  }
  // Gives back what was not released: of 10 rows reserved with 7 inserted before a failure, 3 are
  // returned here.
  ~RowReservation() { reserved_.fetch_sub(held_.load()); }
  // A copy would give the same slots back a second time.
  RowReservation(const RowReservation&) = delete;
  RowReservation& operator=(const RowReservation&) = delete;

  // Called from several workers at once. The releases may not add up to more than was reserved,
  // since both counters are unsigned and would wrap.
  void release(std::uint64_t rows) {
    held_.fetch_sub(rows);
    reserved_.fetch_sub(rows);
  }

 private:
  std::atomic<std::uint64_t>& reserved_;
  std::atomic<std::uint64_t> held_;
};

// The ids of a batch whose caller gives none: the counter's next values, one per row in row
// order, taken together so that rows inserted on several threads still get them in row order.
// The ids from the first row the batch never reached on (it was stopped or failed) go back to
// the counter when no other addition has taken ids since.
class IdBlock {
 public:
  // end_ is computed from first_, so first_ has to stay declared before it.
  IdBlock(std::atomic<std::uint64_t>& counter, std::uint64_t rows)
      : counter_(counter), first_(counter.fetch_add(rows)), end_(first_ + rows) {}
  // With the counter at 10, a batch of 5 takes ids 10 to 14 and leaves it at 15. If it stopped
  // after 3 rows, the exchange sets the counter back to 13. If another batch has moved it to 18
  // meanwhile, the exchange fails and 13 and 14 stay unused.
  ~IdBlock() {
    std::uint64_t expected = end_;
    counter_.compare_exchange_strong(expected, first_ + reached_.load());
  }
  IdBlock(const IdBlock&) = delete;
  IdBlock& operator=(const IdBlock&) = delete;

  // The id of `row`, which the batch now uses, with the ids of every row before it.
  std::uint64_t take(std::uint64_t row) {
    // An atomic maximum: a failed exchange reloads `reached`, and the loop ends once it covers
    // this row. If row 4 comes first it sets 5, and row 2 coming later leaves that alone.
    std::uint64_t reached = reached_.load();
    while (reached < row + 1 && !reached_.compare_exchange_weak(reached, row + 1)) {
    }
    return first_ + row;
  }

 private:
  std::atomic<std::uint64_t>& counter_;
  const std::uint64_t first_;
  const std::uint64_t end_;
  std::atomic<std::uint64_t> reached_{0};  // rows before it have taken their ids
};

// The space object of a known space (the constructor refused the others): Cosine measures
// the inner product of vectors it has normalised.
template <typename T>
std::unique_ptr<DistanceSpace<T>> makeDistanceSpace(SpaceType space, std::uint64_t count) {
  // `count` is the stored width, so it includes the augmentation component where there is one. Any
  // value other than Euclidean ends up with the inner product, which is why the space has to be
  // validated first.
  switch (space) {
    case SpaceType::Euclidean:
      return std::make_unique<EuclideanDistanceSpace<T>>(count);
    case SpaceType::InnerProduct:
    case SpaceType::Cosine:
      break;
  }
  return std::make_unique<InnerProductDistanceSpace<T>>(count);
}

// Writes as many entries as `nearest` holds, so both destinations must have room for that many.
void copyResults(const std::vector<ScoredLabel>& nearest, std::uint64_t* ids, float* distances) {
  for (std::size_t j = 0; j < nearest.size(); ++j) {
    ids[j] = nearest[j].label;
    distances[j] = nearest[j].distance;
  }
}

// Zero is accepted. A negative k has to be stopped here because later code casts it to an unsigned
// 64-bit number, where -1 would become a huge count.
void checkK(std::int32_t k) {
  if (k < 0)
    throw std::length_error("k must be a non-negative number; got " + std::to_string(k) + ".");
}

// A queryEf of 0 or below passes whatever k is. With k = 10, a queryEf of 5 is refused and one of
// 10 is accepted.
void checkQueryEf(std::int32_t queryEf, std::int32_t k) {
  if (queryEf > 0 && queryEf < k) {
    throw std::runtime_error(
        "queryEf must be equal to or greater than the requested number of neighbors");
  }
}

// Calls check(row, thread) for every row in [0, rows), spread over `threads` threads (thread
// numbers below it) a block of rows at a time when there are several blocks. When rows fail,
// throws what the lowest of them threw, as a pass in row order would: every row below a failed
// one is still checked.
template <typename Check>
void checkEveryRow(std::uint64_t rows, std::uint64_t threads, const Check& check) {
  constexpr std::uint64_t kRowsPerBlock = 256;
  // Rounds up: 600 rows make 3 blocks, the last of 88 rows.
  const std::uint64_t blocks = (rows + kRowsPerBlock - 1) / kRowsPerBlock;
  if (threads <= 1 || blocks <= 1) {
    // In row order the first throw already belongs to the lowest failing row, so it can simply
    // propagate.
    for (std::uint64_t row = 0; row < rows; ++row) check(row, std::uint64_t{0});
    return;
  }
  // Starting at `rows` means that no row has failed yet.
  std::atomic<std::uint64_t> lowestFailed{rows};
  std::mutex failureLock;
  std::exception_ptr failure;  // of row lowestFailed, guarded by failureLock
  // The lambda catches what check throws, so runParallel sees no failure and keeps handing out
  // blocks. That is needed, because a block still waiting may hold a lower failing row.
  runParallel(0, blocks, std::min(threads, blocks), [&](std::uint64_t block, std::uint64_t thread) {
    const std::uint64_t end = std::min(rows, (block + 1) * kRowsPerBlock);
    // Rows above a known failure cannot change the outcome, so the block ends at the lowest one
    // seen so far.
    for (std::uint64_t row = block * kRowsPerBlock; row < end && row < lowestFailed.load(); ++row) {
      try {
        check(row, thread);
      } catch (...) {
        std::lock_guard<std::mutex> guard(failureLock);
        // Compared again under the lock because another thread may have stored a lower row since.
        // If row 700 fails and then row 300, 300 replaces it; in the other order 700 is dropped.
        if (row < lowestFailed.load()) {
          lowestFailed.store(row);
          failure = std::current_exception();
        }
        return;
      }
    }
  });
  if (failure) std::rethrow_exception(failure);
}

// Scratch rows for one batch call: one float row and one stored row per thread.
template <typename T>
struct BatchScratch {
  // The rows of all threads lie back to back in two buffers, so a thread number must be below
  // `threads`; with width 4, thread 2 uses elements 8 to 11.
  BatchScratch(std::uint64_t threads, std::uint64_t width)
      : width(width), floats(threads * width, 0.0f), stored(threads * width, T{}) {}
  float* floatRow(std::uint64_t thread) { return floats.data() + thread * width; }
  T* storedRow(std::uint64_t thread) { return stored.data() + thread * width; }

  std::uint64_t width;
  std::vector<float> floats;
  std::vector<T> stored;
};

}  // namespace

// The delegated constructor runs first: it validates the space and the dimension count and creates
// the distance space that the graph is given here.
template <typename T>
StorageIndex<T>::StorageIndex(SpaceType space, std::int32_t numDimensions, std::uint64_t M,
                              std::uint64_t efConstruction, std::uint64_t maxElements,
                              std::uint64_t randomSeed, bool normAugmentation)
    : StorageIndex(space, numDimensions, normAugmentation, WithoutGraph{}) {
  // The cast keeps the low 32 bits of the seed, so 4294967297 gives the same graph seed as 1.
  graph_ = std::make_unique<HierarchicalNSW<T>>(*distanceSpace_, maxElements, M, efConstruction,
                                                static_cast<std::uint32_t>(randomSeed));
  graph_->setEf(defaultEf_);
}

// Sets up everything but the graph, which the public constructor, fromStream and viewOf each add
// in their own way. Until one of them has done so graph_ is null, and most other members may not
// be called.
template <typename T>
StorageIndex<T>::StorageIndex(SpaceType space, std::int32_t numDimensions, bool normAugmentation,
                              WithoutGraph)
    : space_(space), numDimensions_(numDimensions), defaultEf_(GraphCore::kDefaultEf) {
  header_ = std::make_unique<IndexHeader>();
  header_->numDimensions = numDimensions;
  header_->space = space;
  header_->storageDataType = StorageTraits<T>::type;
  header_->largestNorm = 0.0f;
  // Follows the space alone, whatever the caller asked for; writeTo puts the flag really in use
  // into the copy it saves.
  header_->normAugmentation = space == SpaceType::InnerProduct;

  // Both checks have to precede makeDistanceSpace, which would take an unknown space for inner
  // product, and the width computation, which casts the dimension count to unsigned.
  if (!isKnownSpace(space))
    throw std::runtime_error("Space must be one of Euclidean, InnerProduct, or Cosine.");
  if (numDimensions < 1) {
    throw std::runtime_error("numDimensions must be at least 1; got " +
                             std::to_string(numDimensions) + ".");
  }
  // Must be set before storedDimensionCount() is called below, since that reads it. Asking for
  // augmentation in another space has no effect.
  normAugmentation_ = space == SpaceType::InnerProduct && normAugmentation;
  normalize_ = space == SpaceType::Cosine;
  distanceSpace_ = makeDistanceSpace<T>(space, storedDimensionCount());

  // The processor count is 64-bit and is capped so that the cast to a signed 32-bit number cannot
  // turn it negative.
  numThreads_ = static_cast<std::int32_t>(
      std::min<std::uint64_t>(processorCount(), std::numeric_limits<std::int32_t>::max()));
}

template <typename T>
std::unique_ptr<StorageIndex<T>> StorageIndex<T>::fromStream(
    const std::shared_ptr<ReadStream>& stream, SpaceType space, std::int32_t numDimensions,
    bool normAugmentation, float largestNorm) {
  std::unique_ptr<StorageIndex<T>> index(
      new StorageIndex<T>(space, numDimensions, normAugmentation, WithoutGraph{}));
  // Needs the distance space that the constructor has just made, and reads the body from the
  // stream's present position.
  index->graph_ = std::make_unique<HierarchicalNSW<T>>(*index->distanceSpace_, stream, 0);
  // Restored so that rows added later get components measured against the same norm as the stored
  // ones.
  index->largestNorm_.store(largestNorm);
  // With 5 stored elements, the next row added without an id gets id 5.
  index->nextId_.store(index->graph_->elementCount());
  return index;
}

template <typename T>
std::unique_ptr<StorageIndex<T>> StorageIndex<T>::viewOf(
    const std::shared_ptr<const MappedFile>& file, std::uint64_t bodyStart, SpaceType space,
    std::int32_t numDimensions, bool normAugmentation, float largestNorm) {
  std::unique_ptr<StorageIndex<T>> index(
      new StorageIndex<T>(space, numDimensions, normAugmentation, WithoutGraph{}));
  // Hands the graph the mapping and the offset of its body instead of a stream. The refuseOnView
  // calls further down keep changes away from such an index.
  index->graph_ = std::make_unique<HierarchicalNSW<T>>(*index->distanceSpace_, file, bodyStart);
  index->largestNorm_.store(largestNorm);
  index->nextId_.store(index->graph_->elementCount());
  return index;
}

template <typename T>
StorageIndex<T>::~StorageIndex() = default;

// The width of a stored vector, which scratch rows and the distance space must share: 3 dimensions
// take 4 components with augmentation and 3 without.
template <typename T>
std::uint64_t StorageIndex<T>::storedDimensionCount() const {
  return static_cast<std::uint64_t>(numDimensions_) + (normAugmentation_ ? 1 : 0);
}

// The value is kept in defaultEf_ as well, because ef() falls back on it while there is no graph.
template <typename T>
void StorageIndex<T>::setEf(std::uint64_t ef) {
  defaultEf_ = ef;
  if (graph_) graph_->setEf(ef);
}

template <typename T>
std::int32_t StorageIndex<T>::ef() const {
  const std::uint64_t ef = graph_ ? graph_->ef() : defaultEf_;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(ef));
}

template <typename T>
std::string StorageIndex<T>::spaceName() const {
  return isKnownSpace(space_) ? spaceTypeName(space_) : "unknown";
}

template <typename T>
StorageDataType StorageIndex<T>::storageDataType() const {
  return StorageTraits<T>::type;
}

template <typename T>
std::string StorageIndex<T>::storageTypeName() const {
  return storageDataTypeName(StorageTraits<T>::type);
}

template <typename T>
void StorageIndex<T>::saveIndex(const std::shared_ptr<WriteStream>& stream) {
  // Held until the write has ended, so that the header's largest norm and the graph body are taken
  // under one pass.
  const AccessGate::Pass pass(gate_, Access::Snapshot);
  writeTo(stream);
}

template <typename T>
void StorageIndex<T>::saveIndex(const std::string& path, FileKinds kinds) {
  const AccessGate::Pass pass(gate_, Access::Snapshot);
  auto stream = std::make_shared<AtomicFileWriteStream>(
      path, AtomicFileWriteStream::Temporary::Unnamed, kinds);
  writeTo(std::static_pointer_cast<WriteStream>(stream));
  // Reached only after header and body were written; an exception from writeTo skips it and the
  // stream is destroyed uncommitted.
  stream->commit();
}

template <typename T>
void StorageIndex<T>::writeTo(const std::shared_ptr<WriteStream>& stream) const {
  // Saves may run side by side, so each writes its own copy of the record.
  IndexHeader header = *header_;
  // The atomic holds the current norm, whereas the shared record still has the 0 the constructor
  // gave it.
  header.largestNorm = largestNorm_.load();
  header.normAugmentation = normAugmentation_;
  // The header goes first and the body directly after it, which is the order the loading functions
  // read them in.
  header.writeTo(stream);
  graph_->saveIndex(stream);
}

template <typename T>
void StorageIndex<T>::loadIndex(const std::shared_ptr<ReadStream>&) {
  throw std::runtime_error("Not implemented.");
}

template <typename T>
void StorageIndex<T>::loadIndex(const std::string&) {
  throw std::runtime_error("Not implemented.");
}

// Lifts every vector to the same length, the largest norm, so that ranking by inner product can
// work like ranking by distance. With norm 3 and largest 5 the component is sqrt(25 - 9) = 4, and
// the extended vector has length 5. A norm at or above the largest gets 0, which also keeps the
// root from a negative argument.
template <typename T>
float StorageIndex<T>::augmentationComponent(float norm, float largest) {
  return norm >= largest ? 0.0f : std::sqrt(largest * largest - norm * norm);
}

// An atomic maximum: a failed exchange reloads `seen`, and the loop stops as soon as another
// thread has stored a norm at least as large.
template <typename T>
void StorageIndex<T>::raiseLargestNorm(float norm) {
  float seen = largestNorm_.load();
  while (norm > seen && !largestNorm_.compare_exchange_weak(seen, norm)) {
  }
}

// Turns one input vector into its stored form. Both output buffers must hold
// storedDimensionCount() elements, and `floats` is overwritten as working space.
template <typename T>
void StorageIndex<T>::prepare(const float* vector, float component, float* floats,
                              T* stored) const {
  const auto dims = static_cast<std::size_t>(numDimensions_);
  std::copy(vector, vector + dims, floats);
  // The component takes the slot after the caller's dimensions, index 3 for a vector of 3. In the
  // other spaces `component` is ignored.
  if (normAugmentation_) floats[dims] = component;
  const auto width = static_cast<std::size_t>(storedDimensionCount());
  // Normalising belongs to Cosine and the extra component to InnerProduct, so the two never meet
  // in one vector.
  if (normalize_) {
    StorageTraits<T>::normalizeAndConvert(floats, width, stored);
  } else {
    StorageTraits<T>::convert(floats, width, stored);
  }
}

// Checks one vector without changing the index. Inner-product vectors have their norm checked even
// without augmentation, but the norm is returned only when augmentation needs it; otherwise the
// result is 0.
template <typename T>
float StorageIndex<T>::admit(const float* vector, const VectorOrigin& origin) const {
  const auto dims = static_cast<std::size_t>(numDimensions_);
  requireFiniteComponents(vector, dims, origin);
  if (space_ != SpaceType::InnerProduct) return 0.0f;
  const float norm = StorageTraits<T>::norm(vector, dims);
  requireSquarableNorm(norm, origin);
  return normAugmentation_ ? norm : 0.0f;
}

// Checks a whole batch before any of it is inserted, so a bad last row leaves the index as it was.
// The first pass checks the values and gathers the norms, and the second tries out the conversion
// of each row and throws the result away. The norms and their maximum are returned for addRows to
// use.
template <typename T>
typename StorageIndex<T>::AdmittedRows StorageIndex<T>::admitRows(const RowView& vectors,
                                                                  const char* member, bool batch,
                                                                  std::uint64_t threads) const {
  const auto rows = static_cast<std::uint64_t>(vectors.rows());
  // Left empty without augmentation, and then the loop for the largest norm below has nothing to
  // do.
  std::vector<float> norms(normAugmentation_ ? rows : 0);
  checkEveryRow(rows, threads, [&](std::uint64_t row, std::uint64_t) {
    const float norm = admit(vectors.row(static_cast<std::int64_t>(row)), {member, batch, row});
    if (normAugmentation_) norms[row] = norm;
  });
  float largest = largestNorm_.load();
  for (const float norm : norms) largest = std::max(largest, norm);
  const bool conversionMayFail = !normalize_ && !std::is_same_v<T, float>;
  // Float storage and normalised rows are taken as unable to fail in conversion, so without
  // augmentation they need no second pass.
  if (!normAugmentation_ && !conversionMayFail) return {std::move(norms), largest};
  BatchScratch<T> scratch(threads, storedDimensionCount());
  checkEveryRow(rows, threads, [&](std::uint64_t row, std::uint64_t thread) {
    float component = 0.0f;
    if (normAugmentation_) {
      // Measured against the largest norm of index and batch together. The component grows with
      // that norm, so this is the most the row can get when inserted. With an empty index and
      // norms 3 and 5, the first row is tried with 4 although it may be inserted with 0.
      component = augmentationComponent(norms[row], largest);
      requireFiniteAugmentation(component, largest, {member, batch, row});
    }
    prepare(vectors.row(static_cast<std::int64_t>(row)), component, scratch.floatRow(thread),
            scratch.storedRow(thread));
  });
  return {std::move(norms), largest};
}

// Both vectors go through the same conversion as stored ones, so the result includes the rounding
// of T and, for Cosine, the normalising.
template <typename T>
float StorageIndex<T>::getDistance(std::vector<float> a, std::vector<float> b) {
  const auto dims = static_cast<std::size_t>(numDimensions_);
  if (a.size() != dims || b.size() != dims) {
    throw std::runtime_error("Index has " + std::to_string(numDimensions_) +
                             " dimensions, but received vectors of size: " +
                             std::to_string(a.size()) + " and " + std::to_string(b.size()) + ".");
  }
  // A NaN makes every distance NaN; Float8 storage could not even hold it.
  const auto isNaN = [](float x) { return std::isnan(x); };
  if (std::any_of(a.begin(), a.end(), isNaN) || std::any_of(b.begin(), b.end(), isNaN)) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  // The components are those the two vectors would get if a, then b, were added now; the
  // largest norm they take in is a local copy, so the index does not change.
  float largest = largestNorm_.load();
  // Raises the local `largest` as it goes, so the order of the two calls matters. Starting from 0,
  // norms 3 then 5 give components 0 and 0; norms 5 then 3 would give 0 and 4.
  const auto componentOf = [&](const std::vector<float>& v) {
    if (!normAugmentation_) return 0.0f;
    const float norm = StorageTraits<T>::norm(v.data(), dims);
    if (norm > largest) largest = norm;
    return augmentationComponent(norm, largest);
  };
  const auto width = static_cast<std::size_t>(storedDimensionCount());
  std::vector<float> floats(width, 0.0f);
  std::vector<T> storedA(width, T{});
  std::vector<T> storedB(width, T{});
  // Kept as two statements so that a is measured before b. `floats` can serve both, because each
  // call leaves its result in its own stored buffer.
  prepare(a.data(), componentOf(a), floats.data(), storedA.data());
  prepare(b.data(), componentOf(b), floats.data(), storedB.data());
  return distanceSpace_->distanceFunction()(storedA.data(), storedB.data(),
                                            distanceSpace_->dimensionCount());
}

template <typename T>
std::uint64_t StorageIndex<T>::addItem(std::vector<float> vector, std::optional<std::uint64_t> id) {
  Matrix<float> row(1, static_cast<std::int64_t>(vector.size()));
  std::copy(vector.begin(), vector.end(), row.row(0));
  std::vector<std::uint64_t> ids;
  // An empty id list tells addRows to take the id from the counter.
  if (id) ids.push_back(*id);
  // The -1 selects the default thread count, which threadsForBatch brings down to 1 for a single
  // row.
  return addRows(row, ids, -1, "addItem", false, {}).front();
}

template <typename T>
std::vector<std::uint64_t> StorageIndex<T>::addItems(const std::vector<std::vector<float>>& vectors,
                                                     const std::vector<std::uint64_t>& ids,
                                                     std::int32_t numThreads) {
  return addItems(rowsToMatrix(vectors), ids, numThreads);
}

template <typename T>
std::vector<std::uint64_t> StorageIndex<T>::addItems(const RowView& vectors,
                                                     const std::vector<std::uint64_t>& ids,
                                                     std::int32_t numThreads,
                                                     const BatchControl& control) {
  return addRows(vectors, ids, numThreads, "addItems", true, control);
}

// All additions end up here. The input is refused, if at all, before capacity, ids or graph are
// touched; after that come the slot reservation, the growth, the ids and the insertions. A failure
// or stop during the insertions keeps the rows already in, while the reservation and the id block
// return what is left as they go out of scope.
template <typename T>
std::vector<std::uint64_t> StorageIndex<T>::addRows(const RowView& vectors,
                                                    const std::vector<std::uint64_t>& ids,
                                                    std::int32_t numThreads, const char* member,
                                                    bool batch, const BatchControl& control) {
  refuseOnView((std::string(member) + "()").c_str());
  // Held to the end, so it covers the capacity growth as well as the insertions.
  const AccessGate::Pass pass(gate_, Access::Add);
  if (vectors.columns() != numDimensions_) {
    throw std::domain_error("The provided vector(s) have " + std::to_string(vectors.columns()) +
                            " dimensions, but this index expects vectors with " +
                            std::to_string(numDimensions_) + " dimensions.");
  }
  const auto rows = static_cast<std::uint64_t>(vectors.rows());
  std::vector<std::uint64_t> result(rows, 0);
  // Fixed once and used for the checks, the scratch rows and the workers alike: runParallel's
  // thread numbers index the scratch, so the two counts must agree.
  const std::uint64_t threads = threadsForBatch(numThreads, numThreads_, rows);
  if (!ids.empty() && ids.size() != rows) {
    throw std::runtime_error(
        std::to_string(rows) + " vectors were provided, but " + std::to_string(ids.size()) +
        " IDs were provided. If providing IDs along with vectors, the number of provided IDs "
        "must match the number of vectors.");
  }
  const AdmittedRows admitted = admitRows(vectors, member, batch, threads);
  // Rows of running batches not yet inserted hold their slots, so that batches running side
  // by side grow the capacity for each other too; alone, a batch grows it to exactly the
  // element count plus its rows. Rows that take a deleted element's slot need no new one
  // (see setReuseDeletedSlots); should revivals take such slots back meanwhile, the rows left
  // grow it again (insertGrowing). The reservation is read first and the count last: a row
  // counted in neither would be short a slot.
  RowReservation reservation(reservedRows_, rows);
  const std::uint64_t reserved = reservedRows_.load();
  // With reuse on, 100 elements, 10 reserved rows and 4 deleted slots ask for a capacity of 100 +
  // (10 - 4) = 106. With 20 deleted slots the minimum cuts the difference to 0 instead of letting
  // it wrap.
  const std::uint64_t reusable = graph_->reusesDeletedSlots() ? graph_->deletedCount() : 0;
  graph_->growCapacity(graph_->elementCount() + (reserved - std::min(reserved, reusable)));

  std::atomic<std::uint64_t> rowsDone{0};

  std::optional<IdBlock> counterIds;
  // An empty list with zero rows also comes this way and takes no ids.
  if (ids.empty()) counterIds.emplace(nextId_, rows);
  BatchScratch<T> scratch(threads, storedDimensionCount());
  auto addRow = [&](std::uint64_t row, std::uint64_t thread) {
    T* stored = scratch.storedRow(thread);
    float norm = 0.0f;
    float component = 0.0f;
    if (normAugmentation_) {
      norm = admitted.norms[row];
      const float seen = largestNorm_.load();
      // Beyond the checked norm only through another batch running alongside.
      const float largest = std::min(norm > seen ? norm : seen, admitted.largestNorm);
      // If the batch was checked against 5 and another batch has raised the index to 9, a row of
      // norm 3 still gets sqrt(25 - 9) = 4, a value within what admitRows tried out.
      component = augmentationComponent(norm, largest);
    }
    prepare(vectors.row(static_cast<std::int64_t>(row)), component, scratch.floatRow(thread),
            stored);
    // Taken after the conversion and right before the insertion, so a row whose preparation fails
    // does not mark its id as used.
    const std::uint64_t id = counterIds ? counterIds->take(row) : ids[row];
    insertGrowing(stored, id);
    raiseLargestNorm(norm);
    // Only after the insertion, when the graph counts the row itself. Released earlier, the row
    // would for a moment be counted nowhere, and another batch could grow the capacity one slot
    // short.
    reservation.release(1);
    result[row] = id;
    // Relaxed order is enough, because the count is needed exactly only after runParallel has
    // waited for the workers.
    if (control.stop != nullptr) rowsDone.fetch_add(1, std::memory_order_relaxed);
    control.rowDone();
  };

  std::uint64_t start = 0;
  // The first row goes in alone, so the parallel rows that follow find an element in the graph. If
  // it throws, the flag stays unset and the next batch starts the same way.
  if (!firstItemAdded_.load() && rows >= 1 && !control.stopRequested()) {
    addRow(0, 0);
    firstItemAdded_.store(true);
    start = 1;
  }
  runParallel(start, rows, threads, addRow, control);
  // A stop that arrives after the last row was inserted is no failure, hence the second condition.
  if (control.stopRequested() && rowsDone.load() < rows) {
    throw BatchStoppedError(rowsDone.load(), rows);
  }
  return result;
}

template <typename T>
void StorageIndex<T>::insertGrowing(const T* stored, std::uint64_t id) {
  for (;;) {
    try {
      graph_->addPoint(stored, id);
      return;
    } catch (const IndexFullError&) {
      // Only a deleted slot that the capacity counted on and that was revived meanwhile makes
      // a batch's row find the graph full; nothing was inserted, and the row tries again once
      // the capacity holds every reserved row without reuse.
      if (!graph_->reusesDeletedSlots()) throw;
      graph_->growCapacity(graph_->elementCount() + reservedRows_.load());
    }
  }
}

// Decodes the stored form, so the values carry the rounding of T, and a Cosine index returns the
// normalised vector.
template <typename T>
std::vector<float> StorageIndex<T>::getVector(std::uint64_t id) {
  const std::vector<T> stored = graph_->getDataByLabel(id);
  std::vector<float> vector(static_cast<std::size_t>(numDimensions_));
  // Runs over the caller's dimensions only, which leaves out the augmentation component at the
  // end.
  for (std::size_t i = 0; i < vector.size(); ++i) vector[i] = StorageTraits<T>::decode(stored[i]);
  return vector;
}

// Row r belongs to ids[r], so the order is kept and a repeated id gives a repeated row.
template <typename T>
Matrix<float> StorageIndex<T>::getVectors(const std::vector<std::uint64_t>& ids) {
  Matrix<float> vectors(static_cast<std::int64_t>(ids.size()), numDimensions_);
  for (std::size_t r = 0; r < ids.size(); ++r) {
    const std::vector<float> vector = getVector(ids[r]);
    std::copy(vector.begin(), vector.end(), vectors.row(static_cast<std::int64_t>(r)));
  }
  return vectors;
}

template <typename T>
std::vector<std::uint64_t> StorageIndex<T>::ids() const {
  return graph_->labels();
}

template <typename T>
std::uint64_t StorageIndex<T>::idCount() const {
  return graph_->labelCount();
}

template <typename T>
bool StorageIndex<T>::hasId(std::uint64_t id) const {
  return graph_->hasLabel(id);
}

template <typename T>
bool StorageIndex<T>::isDeleted(std::uint64_t id) const {
  return graph_->isLabelDeleted(id);
}

template <typename T>
std::uint64_t StorageIndex<T>::liveCount() const {
  // The deleted count first: it never exceeds the element count, which only grows.
  const std::uint64_t deleted = graph_->deletedCount();
  // Read the other way round, 10 elements followed by a deleted count of 11, after two additions
  // and more deletions, would wrap below zero.
  return graph_->elementCount() - deleted;
}

namespace {

// "1 live element", "3 live elements".
std::string liveElements(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " live element" : " live elements");
}

}  // namespace

// With k = 10 and 3 live elements the message names the live count; with 50 live elements it
// advises on rebuilding.
template <typename T>
void StorageIndex<T>::throwRecallError(std::size_t found, std::int32_t k) const {
  const std::string shortAnswer = "Fewer than expected results were retrieved; only found " +
                                  std::to_string(found) + " of " + std::to_string(k) +
                                  " requested neighbors";
  // Advice about M would mislead where no search could have found k.
  const std::uint64_t live = liveCount();
  if (live < static_cast<std::uint64_t>(k)) {
    throw RecallError(shortAnswer + " because the index holds " + liveElements(live) + ".");
  }
  throw RecallError(shortAnswer +
                    ". Reconstruct the index with a higher M value to increase recall.");
}

template <typename T>
void StorageIndex<T>::throwFilteredRecallError(std::size_t found, std::int32_t k,
                                               std::uint64_t allowed) const {
  throw RecallError("Fewer than expected results were retrieved; only found " +
                    std::to_string(found) + " of " + std::to_string(k) +
                    " requested neighbors because the filter allowed " + liveElements(allowed) +
                    " when the batch began, and some were deleted since.");
}

template <typename T>
std::vector<ScoredLabel> StorageIndex<T>::kNearest(const T* stored, std::int32_t k,
                                                   std::int32_t queryEf) const {
  // No entry: the search descends to layer 0 itself.
  return kNearestFrom(stored, k, queryEf, kNoSlot);
}

// Turns a short answer into an exception, so callers can rely on exactly k results.
template <typename T>
std::vector<ScoredLabel> StorageIndex<T>::kNearestFrom(const T* stored, std::int32_t k,
                                                       std::int32_t queryEf,
                                                       std::uint32_t entry) const {
  SortedResults answer =
      graph_->searchNearestFrom(stored, static_cast<std::uint64_t>(k), entry, queryEf);
  if (answer.size() != static_cast<std::size_t>(k)) throwRecallError(answer.size(), k);
  // Consumes the answer, so the size has to be checked before it.
  return std::move(answer).nearestFirst();
}

// Runs the checks shared by the single-vector queries and returns the query in stored form.
template <typename T>
std::vector<T> StorageIndex<T>::preparedQuery(const std::vector<float>& vector, std::int32_t k,
                                              std::int32_t queryEf) const {
  checkQueryEf(queryEf, k);
  if (vector.size() != static_cast<std::size_t>(numDimensions_)) {
    throw std::runtime_error("Query vector expected to share dimensionality with index.");
  }
  checkK(k);
  const auto width = static_cast<std::size_t>(storedDimensionCount());
  std::vector<float> floats(width, 0.0f);
  std::vector<T> stored(width, T{});
  // Called for its checks; the norm it returns is not needed, as a query does not raise the
  // largest norm.
  admit(vector.data(), {"query", false, 0});
  // The zero cancels the stored vectors' extra component in the inner product, so the query is
  // ranked by the caller's dimensions alone.
  prepare(vector.data(), 0.0f, floats.data(), stored.data());
  return stored;
}

// Checks all rows before the first search, so a bad row refuses the batch as a whole. Conversion
// is left to the search itself.
template <typename T>
void StorageIndex<T>::checkQueries(const RowView& queries, std::int32_t k, std::int32_t queryEf,
                                   std::int32_t numThreads) const {
  checkQueryEf(queryEf, k);
  if (queries.columns() != numDimensions_) {
    throw std::runtime_error("Query vectors expected to share dimensionality with index.");
  }
  checkK(k);
  const auto rows = static_cast<std::uint64_t>(queries.rows());
  checkEveryRow(rows, threadsForBatch(numThreads, numThreads_, rows),
                [&](std::uint64_t row, std::uint64_t) {
                  admit(queries.row(static_cast<std::int64_t>(row)), {"query", true, row});
                });
}

template <typename T>
QueryResult StorageIndex<T>::query(std::vector<float> vector, std::int32_t k,
                                   std::int32_t queryEf) {
  std::vector<T> stored = preparedQuery(vector, k, queryEf);

  const std::vector<ScoredLabel> nearest = kNearest(stored.data(), k, queryEf);
  // The result lists are sized only once the answer is known to hold k pairs, so a huge k
  // on a small index costs nothing.
  QueryResult result;
  result.ids.resize(static_cast<std::size_t>(k));
  result.distances.resize(static_cast<std::size_t>(k));
  copyResults(nearest, result.ids.data(), result.distances.data());
  return result;
}

template <typename T>
BatchQueryResult StorageIndex<T>::query(const std::vector<std::vector<float>>& queries,
                                        std::int32_t k, std::int32_t numThreads,
                                        std::int32_t queryEf) {
  return query(rowsToMatrix(queries), k, numThreads, queryEf);
}

template <typename T>
BatchQueryResult StorageIndex<T>::query(const RowView& queries, std::int32_t k,
                                        std::int32_t numThreads, std::int32_t queryEf,
                                        const BatchControl& control) {
  checkQueries(queries, k, queryEf, numThreads);
  const auto rows = static_cast<std::uint64_t>(queries.rows());
  // More neighbours than live elements can never be found: report the true count of the first
  // row before sizing rows x k result matrices. A bound on the live count serves, which a view
  // knows without indexing its labels.
  if (rows > 0 && static_cast<std::uint64_t>(k) > graph_->liveCountAtMost()) {
    std::vector<float> first(queries.row(0), queries.row(0) + numDimensions_);
    // Run for the exception it is expected to raise, which carries the number really found. Should
    // it succeed after all, its result is dropped and the batch goes on.
    query(std::move(first), k, queryEf);
  }
  BatchQueryResult result{Matrix<std::uint64_t>(queries.rows(), k),
                          Matrix<float>(queries.rows(), k)};
  // A graph without upper layers gives no routes, and a row alone no order.
  if (rows < 2 || graph_->topLevel() < 1) {
    answerRows(queries, numThreads, control, result,
               [&](const T* stored, std::uint64_t) { return kNearest(stored, k, queryEf); });
    return result;
  }
  // Finds each row's way through the upper layers first, so that the layer-0 searches can start
  // from the entries found.
  const RoutedRows routed =
      routeRows(queries, threadsForBatch(numThreads, numThreads_, rows), control);
  answerRows(
      queries, numThreads, control, result,
      [&](const T* stored, std::uint64_t row) {
        // Entries are indexed by the row, not by its place in the sorted order.
        return kNearestFrom(stored, k, queryEf, routed.entries[row]);
      },
      &routed.order);
  return result;
}

// The first phase of a batch query: it stores one route per row, then derives the entry points and
// an order of work from them.
template <typename T>
typename StorageIndex<T>::RoutedRows StorageIndex<T>::routeRows(const RowView& queries,
                                                                std::uint64_t threads,
                                                                const BatchControl& control) const {
  const auto rows = static_cast<std::uint64_t>(queries.rows());
  std::vector<GraphCore::Route> routes(static_cast<std::size_t>(rows));
  BatchScratch<T> scratch(threads, storedDimensionCount());
  runParallel(
      0, rows, threads,
      [&](std::uint64_t row, std::uint64_t thread) {
        T* stored = scratch.storedRow(thread);
        prepare(queries.row(static_cast<std::int64_t>(row)), 0.0f, scratch.floatRow(thread),
                stored);
        routes[row] = graph_->routeOf(stored);
      },
      control);
  // No row has been answered at this point, so the count is 0 and a stop ends the batch even if
  // all routes were found.
  if (control.stopRequested()) throw BatchStoppedError(0, rows);
  RoutedRows routed;
  routed.entries.resize(static_cast<std::size_t>(rows));
  routed.order.resize(static_cast<std::size_t>(rows));
  for (std::uint64_t row = 0; row < rows; ++row) {
    routed.entries[row] = routes[row].entry;
    routed.order[row] = row;
  }
  // Rows whose routes have equal `layers` end up next to each other. Ties go by row number, so the
  // order does not depend on how the threads ran.
  std::sort(routed.order.begin(), routed.order.end(), [&](std::uint64_t a, std::uint64_t b) {
    return routes[a].layers != routes[b].layers ? routes[a].layers < routes[b].layers : a < b;
  });
  return routed;
}

// Converts and searches all rows and writes each answer into its own row of the result, so the
// workers need no lock for that. searchRow must return no more entries than the result has
// columns.
template <typename T>
template <typename SearchRow>
void StorageIndex<T>::answerRows(const RowView& queries, std::int32_t numThreads,
                                 const BatchControl& control, BatchQueryResult& result,
                                 const SearchRow& searchRow,
                                 const std::vector<std::uint64_t>* order) const {
  const auto rows = static_cast<std::uint64_t>(queries.rows());
  const std::uint64_t threads = threadsForBatch(numThreads, numThreads_, rows);
  BatchScratch<T> scratch(threads, storedDimensionCount());
  std::atomic<std::uint64_t> rowsDone{0};
  // Rows taken out of row order report the failure of the lowest failing row, as a pass in
  // row order on one thread would.
  std::mutex failureLock;
  std::uint64_t lowestFailed = rows;  // guarded by failureLock, as is `failure`
  std::exception_ptr failure;
  runParallel(
      0, rows, threads,
      [&](std::uint64_t position, std::uint64_t thread) {
        // `position` counts through the order of work; the query, the result row and the reported
        // failure all go by `row`.
        const std::uint64_t row = order != nullptr ? (*order)[position] : position;
        T* stored = scratch.storedRow(thread);
        prepare(queries.row(static_cast<std::int64_t>(row)), 0.0f, scratch.floatRow(thread),
                stored);
        try {
          copyResults(searchRow(stored, row), result.ids.row(static_cast<std::int64_t>(row)),
                      result.distances.row(static_cast<std::int64_t>(row)));
        } catch (...) {
          // In row order the exception goes to runParallel, which stops handing out rows. With an
          // order given it is kept instead and the other rows go on, since a lower row may still
          // fail.
          if (order == nullptr) throw;
          std::lock_guard<std::mutex> guard(failureLock);
          if (row < lowestFailed) {
            lowestFailed = row;
            failure = std::current_exception();
          }
          return;
        }
        if (control.stop != nullptr) rowsDone.fetch_add(1, std::memory_order_relaxed);
        control.rowDone();
      },
      control);
  // The workers have ended, so no lock is needed. A search failure takes precedence over a stop.
  if (failure) std::rethrow_exception(failure);
  if (control.stopRequested() && rowsDone.load() < rows) {
    throw BatchStoppedError(rowsDone.load(), rows);
  }
}

template <typename T>
void StorageIndex<T>::setReuseDeletedSlots(bool reuse) {
  graph_->setReuseDeletedSlots(reuse);
}

template <typename T>
bool StorageIndex<T>::reusesDeletedSlots() const {
  return graph_->reusesDeletedSlots();
}

template <typename T>
std::uint64_t StorageIndex<T>::deletedCount() const {
  return graph_->deletedCount();
}

// Fewer than k results are a normal answer here: the lists are sized to what was found among the
// live ids of the filter.
template <typename T>
QueryResult StorageIndex<T>::query(std::vector<float> vector, std::int32_t k, std::int32_t queryEf,
                                   const IdFilter& filter) {
  std::vector<T> stored = preparedQuery(vector, k, queryEf);

  const SlotFilter allowed = graph_->liveSlotsOf(filter.ids.data(), filter.ids.size());
  const std::vector<ScoredLabel> nearest =
      graph_->searchNearestAmong(stored.data(), static_cast<std::uint64_t>(k), allowed, queryEf)
          .nearestFirst();
  QueryResult result;
  result.ids.resize(nearest.size());
  result.distances.resize(nearest.size());
  copyResults(nearest, result.ids.data(), result.distances.data());
  return result;
}

template <typename T>
BatchQueryResult StorageIndex<T>::query(const std::vector<std::vector<float>>& queries,
                                        std::int32_t k, std::int32_t numThreads,
                                        std::int32_t queryEf, const IdFilter& filter) {
  return query(rowsToMatrix(queries), k, numThreads, queryEf, filter);
}

template <typename T>
BatchQueryResult StorageIndex<T>::query(const RowView& queries, std::int32_t k,
                                        std::int32_t numThreads, std::int32_t queryEf,
                                        const IdFilter& filter, const BatchControl& control) {
  checkQueries(queries, k, queryEf, numThreads);
  // Resolved once, so all rows search the same set of slots.
  const SlotFilter allowed = graph_->liveSlotsOf(filter.ids.data(), filter.ids.size());
  // Every row finds all allowed live elements when there are fewer than k, so rows share
  // one width.
  const std::uint64_t found = std::min(static_cast<std::uint64_t>(k), allowed.admittedCount());
  // With k = 10 and 4 allowed live elements the result has 4 columns per row.
  BatchQueryResult result{Matrix<std::uint64_t>(queries.rows(), static_cast<std::int64_t>(found)),
                          Matrix<float>(queries.rows(), static_cast<std::int64_t>(found))};
  answerRows(queries, numThreads, control, result, [&](const T* stored, std::uint64_t) {
    std::vector<ScoredLabel> nearest =
        graph_->searchNearestAmong(stored, static_cast<std::uint64_t>(k), allowed, queryEf)
            .nearestFirst();
    // A shorter row would leave columns unfilled, so it is raised as an error.
    if (nearest.size() != found) {
      throwFilteredRecallError(nearest.size(), k, allowed.admittedCount());
    }
    return nearest;
  });
  return result;
}

namespace {

// Stored bytes per thread of a single exact query: a share that takes one thread a few tenths
// of a millisecond to measure, many times what starting the thread costs.
constexpr std::uint64_t kScanBytesPerThread = std::uint64_t{2} << 20;

}  // namespace

// Unlike threadsForBatch this sets no minimum of rows, because the threads share the scan of a
// single query.
template <typename T>
std::uint64_t StorageIndex<T>::threadsForScan(std::int32_t requested) const {
  const std::int32_t chosen = requested > 0 ? requested : numThreads_;
  return chosen > 0 ? static_cast<std::uint64_t>(chosen) : 1;
}

// A null filter admits all live slots, while a filter with no ids goes through the id lookup like
// any other.
template <typename T>
SlotFilter StorageIndex<T>::exactSlots(const IdFilter* filter) const {
  return filter ? graph_->liveSlotsOf(filter->ids.data(), filter->ids.size()) : graph_->liveSlots();
}

// Compares the query with every admitted vector, in parts when there is enough data, and merges
// the best of the parts.
template <typename T>
std::vector<ScoredLabel> StorageIndex<T>::scanNearest(const T* stored, std::int32_t k,
                                                      const SlotFilter& allowed,
                                                      std::uint64_t threads) const {
  const auto wanted = static_cast<std::uint64_t>(k);
  const std::uint64_t slots = allowed.slotCount();
  const std::uint64_t bytes = allowed.admittedCount() * graph_->vectorSize();
  // One part per full 2 MiB of admitted vectors, up to the thread count: 7 MiB with 8 threads
  // gives 3 parts, and less than 2 MiB gives 1.
  const std::uint64_t parts =
      std::max<std::uint64_t>(1, std::min(threads, bytes / kScanBytesPerThread));
  if (parts == 1) return graph_->scanNearestAmong(stored, wanted, allowed, 0, slots).nearestFirst();
  // Ranges of whole words of the filter, as even as that allows.
  const std::uint64_t words = (slots + SlotFilter::kSlotsPerWord - 1) / SlotFilter::kSlotsPerWord;
  // With 10 words and 3 parts the ranges begin at words 0, 3 and 6 and the last ends at 10. One
  // part's end is the next one's beginning, so no slot is left out or scanned twice.
  const auto beginOf = [&](std::uint64_t part) {
    return words * part / parts * SlotFilter::kSlotsPerWord;
  };
  std::vector<std::vector<ScoredLabel>> found(static_cast<std::size_t>(parts));
  // As many threads as parts, and each part writes to its own element of `found`, so no lock is
  // needed.
  runParallel(0, parts, parts, [&](std::uint64_t part, std::uint64_t) {
    found[static_cast<std::size_t>(part)] =
        graph_->scanNearestAmong(stored, wanted, allowed, beginOf(part), beginOf(part + 1))
            .nearestFirst();
  });
  std::vector<ScoredLabel> nearest;
  // Each part contributes up to k results, so the k nearest overall are among them wherever they
  // lie.
  for (const std::vector<ScoredLabel>& part : found) {
    nearest.insert(nearest.end(), part.begin(), part.end());
  }
  std::sort(nearest.begin(), nearest.end());
  if (nearest.size() > wanted) nearest.resize(static_cast<std::size_t>(wanted));
  return nearest;
}

// queryEf is checked against k like in the other queries but has no part in the scan.
template <typename T>
QueryResult StorageIndex<T>::queryExact(std::vector<float> vector, std::int32_t k,
                                        std::int32_t numThreads, std::int32_t queryEf,
                                        const IdFilter* filter) {
  std::vector<T> stored = preparedQuery(vector, k, queryEf);
  const SlotFilter allowed = exactSlots(filter);
  const std::vector<ScoredLabel> nearest =
      scanNearest(stored.data(), k, allowed, threadsForScan(numThreads));
  // Without a filter a short answer is an error; with one it is returned as it is.
  if (!filter && nearest.size() != static_cast<std::size_t>(k)) throwRecallError(nearest.size(), k);
  QueryResult result;
  result.ids.resize(nearest.size());
  result.distances.resize(nearest.size());
  copyResults(nearest, result.ids.data(), result.distances.data());
  return result;
}

template <typename T>
BatchQueryResult StorageIndex<T>::queryExact(const RowView& queries, std::int32_t k,
                                             std::int32_t numThreads, std::int32_t queryEf,
                                             const IdFilter* filter, const BatchControl& control) {
  checkQueries(queries, k, queryEf, numThreads);
  // Taken once, so all rows scan the same set of slots and share one result width.
  const SlotFilter allowed = exactSlots(filter);
  // Every row finds every allowed live element when there are fewer than k: with a filter
  // the rows share that width; without one the query fails before sizing rows x k results.
  const std::uint64_t found = std::min(static_cast<std::uint64_t>(k), allowed.admittedCount());
  if (!filter && queries.rows() > 0 && found < static_cast<std::uint64_t>(k)) {
    throwRecallError(static_cast<std::size_t>(found), k);
  }
  BatchQueryResult result{Matrix<std::uint64_t>(queries.rows(), static_cast<std::int64_t>(found)),
                          Matrix<float>(queries.rows(), static_cast<std::int64_t>(found))};
  // A batch too small to spread its rows over the threads splits each row's scan instead.
  const auto rows = static_cast<std::uint64_t>(queries.rows());
  // Spreads either the rows or the scans, not both at once. With 4 threads, 17 rows run side by
  // side with one thread each, while 16 rows run one after another with up to 4 threads per scan.
  const std::uint64_t threadsPerRow =
      threadsForBatch(numThreads, numThreads_, rows) > 1 ? 1 : threadsForScan(numThreads);
  answerRows(queries, numThreads, control, result, [&](const T* stored, std::uint64_t) {
    std::vector<ScoredLabel> nearest = scanNearest(stored, k, allowed, threadsPerRow);
    // The width was fixed when the batch began, so a row that finds fewer cannot fill it.
    if (nearest.size() != found) {
      if (filter) throwFilteredRecallError(nearest.size(), k, allowed.admittedCount());
      throwRecallError(nearest.size(), k);
    }
    return nearest;
  });
  return result;
}

// Called before the gate is entered, so a refused operation does not wait for others.
template <typename T>
void StorageIndex<T>::refuseOnView(const char* operation) const {
  if (graph_->isView()) throw ReadOnlyViewError(operation);
}

template <typename T>
bool StorageIndex<T>::isView() const {
  return graph_->isView();
}

template <typename T>
void StorageIndex<T>::markDeleted(std::uint64_t id) {
  refuseOnView("markDeleted()");
  const AccessGate::Pass pass(gate_, Access::Mark);
  graph_->markDelete(id);
}

template <typename T>
void StorageIndex<T>::unmarkDeleted(std::uint64_t id) {
  refuseOnView("unmarkDeleted()");
  const AccessGate::Pass pass(gate_, Access::Mark);
  graph_->clearDeleteMark(id);
}

template <typename T>
void StorageIndex<T>::resize(std::uint64_t newSize) {
  refuseOnView("resize()");
  const AccessGate::Pass pass(gate_, Access::Resize);
  graph_->resizeIndex(newSize);
}

template <typename T>
std::uint64_t StorageIndex<T>::maxElements() const {
  return graph_->maxElements();
}

template <typename T>
std::uint64_t StorageIndex<T>::numElements() const {
  return graph_->elementCount();
}

template <typename T>
std::uint64_t StorageIndex<T>::efConstruction() const {
  return graph_->efConstruction();
}

template <typename T>
std::uint64_t StorageIndex<T>::M() const {
  return graph_->M();
}

template <typename T>
std::uint64_t StorageIndex<T>::memoryUsage() const {
  // The sizeof terms cover the objects themselves; what the graph holds is counted by the graph.
  return sizeof(*this) + sizeof(*distanceSpace_) + sizeof(*header_) + graph_->memoryUsage();
}

// The member templates are defined here and not in the header, so a further element type needs a
// line here as well as a case in forStorage.
template class StorageIndex<float>;
template class StorageIndex<std::int8_t>;
template class StorageIndex<E4M3>;

}  // namespace quiver
