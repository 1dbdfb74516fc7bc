// Index: the interface through which the binding (and the loading code) uses an index of
// any storage type. Its one implementation is StorageIndex<T> (storage_index.h).
//
// Ids are the caller's unsigned 64-bit labels. Wherever an operation takes numThreads, a
// value of 0 or below stands for the index's default thread count; a queryEf of 0 or below
// stands for the index's query breadth. Every failure is a std::exception carrying an English
// message (index_errors.h names the index's own kinds); a failed call leaves the index usable.
// A vector to be stored or searched must hold finite values and, in an InnerProduct space,
// have a squared norm within the float range, else the call throws ValueRangeError naming it
// (vector_checks.h); a vector or batch refused for this or for a value its storage type
// cannot hold leaves the index exactly as it was.
// Every operation may be called from any number of threads at once and leaves the index
// sound: queries and reads run beside everything, adds beside adds and queries, and each other
// pair either overlaps safely or waits (AccessGate, access_gate.h, has the table). A query
// beside changes sees each element as it was before or after its change, with one exception:
// adding an id that is present rewrites its vector in place, and a query measuring it
// meanwhile may see old and new components mixed. A batch is not one step: its rows may see
// different states of the index. Batch operations may use worker threads internally for the
// duration of the call; a BatchControl lets another thread stop them between rows
// (BatchStoppedError) and follow their progress.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/matrix.h"
#include "base/row_view.h"
#include "base/space_type.h"
#include "base/storage_data_type.h"
#include "index/batch_control.h"
#include "io/file_kinds.h"

namespace quiver {

class ReadStream;
class WriteStream;

// k nearest ids and their distances, nearest first.
struct QueryResult {
  std::vector<std::uint64_t> ids;
  std::vector<float> distances;
};

// One row of k results per query vector, nearest first.
struct BatchQueryResult {
  Matrix<std::uint64_t> ids;
  Matrix<float> distances;
};

// The ids a filtered query may return, in any order; an id may appear more than once. Ids the
// index does not hold, and deleted ones, are never returned.
struct IdFilter {
  std::vector<std::uint64_t> ids;
};

class Index {
 public:
  virtual ~Index() = default;

  // Query breadth used when a query passes no positive queryEf.
  virtual void setEf(std::uint64_t ef) = 0;
  virtual std::int32_t ef() const = 0;

  virtual SpaceType space() const = 0;
  // "Euclidean", "InnerProduct", "Cosine"; "unknown" for any other value.
  virtual std::string spaceName() const = 0;
  virtual StorageDataType storageDataType() const = 0;
  virtual std::string storageTypeName() const = 0;
  // The dimension count callers give and receive (without any augmentation component).
  virtual std::int32_t numDimensions() const = 0;

  virtual void setNumThreads(std::int32_t numThreads) = 0;
  virtual std::int32_t numThreads() const = 0;

  // Writes the header and the graph body. A save to a path never leaves a damaged file in
  // place of a good one: it is written aside and renamed over the target on success.
  virtual void saveIndex(const std::shared_ptr<WriteStream>& stream) = 0;
  // `kinds` says what the path may name besides a regular file or nothing (FileKinds::Any:
  // a device or a pipe, written in place).
  virtual void saveIndex(const std::string& path, FileKinds kinds) = 0;
  void saveIndex(const std::string& path) { saveIndex(path, FileKinds::Any); }
  // Loading into an existing index is not provided: both always throw "Not implemented.".
  virtual void loadIndex(const std::shared_ptr<ReadStream>& stream) = 0;
  virtual void loadIndex(const std::string& path) = 0;

  // The distance between two caller vectors as the index measures it, each prepared as if it
  // were added now; NaN when either holds NaN. Never changes the index.
  virtual float getDistance(std::vector<float> a, std::vector<float> b) = 0;

  // Adds one vector under `id`, or under the next counter value when none is given;
  // returns the id used. Adding an existing id replaces its vector.
  virtual std::uint64_t addItem(std::vector<float> vector, std::optional<std::uint64_t> id) = 0;
  // Adds one vector per row; `ids` is empty (the index picks) or holds one id per row. The
  // index gives row r the counter's r-th next value, on any number of threads; a batch that
  // stops or fails gives back the values of the rows it did not reach, unless another addition
  // has taken values since.
  // Every row is checked (values and storage range) before the first is inserted, so a
  // refused batch changes nothing. Then grows the capacity to exactly the element count plus
  // the row count when needed. The rows are read where they lie, until the call returns (a
  // Matrix<float> converts to a view of its rows).
  virtual std::vector<std::uint64_t> addItems(const RowView& vectors,
                                              const std::vector<std::uint64_t>& ids,
                                              std::int32_t numThreads,
                                              const BatchControl& control = {}) = 0;
  virtual std::vector<std::uint64_t> addItems(const std::vector<std::vector<float>>& vectors,
                                              const std::vector<std::uint64_t>& ids,
                                              std::int32_t numThreads) = 0;

  // The stored vector of a live id, decoded to floats; throws "Label {id} not found in index."
  virtual std::vector<float> getVector(std::uint64_t id) = 0;
  virtual Matrix<float> getVectors(const std::vector<std::uint64_t>& ids) = 0;

  // Every id ever added (deleted ones included), in no particular order.
  virtual std::vector<std::uint64_t> ids() const = 0;
  virtual std::uint64_t idCount() const = 0;
  // Whether the index holds the id, marked deleted or not. An id whose slot went to another
  // id (setReuseDeletedSlots) is no longer held.
  virtual bool hasId(std::uint64_t id) const = 0;
  // Whether the index holds the id with its deletion mark set; false for an id it does not
  // hold, so that a live id is one that hasId holds and isDeleted does not.
  virtual bool isDeleted(std::uint64_t id) const = 0;

  // The k nearest live elements. Throws RecallError when fewer than k are found. A batch's
  // rows are read where they lie, as addItems reads them.
  virtual BatchQueryResult query(const RowView& queries, std::int32_t k, std::int32_t numThreads,
                                 std::int32_t queryEf, const BatchControl& control = {}) = 0;
  virtual BatchQueryResult query(const std::vector<std::vector<float>>& queries, std::int32_t k,
                                 std::int32_t numThreads, std::int32_t queryEf) = 0;
  virtual QueryResult query(std::vector<float> vector, std::int32_t k, std::int32_t queryEf) = 0;

  // The k nearest live elements among the ids `filter` allows, found exactly when the
  // allowed elements are few and by a graph search otherwise. Fewer than k allowed live
  // elements is no error: the result (and every row of a batch) then holds all of them,
  // nearest first, so each row holds min(k, allowed live elements) results.
  virtual QueryResult query(std::vector<float> vector, std::int32_t k, std::int32_t queryEf,
                            const IdFilter& filter) = 0;
  virtual BatchQueryResult query(const RowView& queries, std::int32_t k, std::int32_t numThreads,
                                 std::int32_t queryEf, const IdFilter& filter,
                                 const BatchControl& control = {}) = 0;
  virtual BatchQueryResult query(const std::vector<std::vector<float>>& queries, std::int32_t k,
                                 std::int32_t numThreads, std::int32_t queryEf,
                                 const IdFilter& filter) = 0;

  // The k nearest live elements (among those `filter` allows, when one is given), found
  // exactly: every one of them is measured, with the kernels of the graph search, so the
  // distances are those a search reports. The checks, errors and result shapes are those of
  // the query above with the same arguments: without a filter fewer than k live elements throw
  // RecallError; with one each row holds min(k, allowed live elements). queryEf is checked
  // against k, and used for nothing else. A single query's scan is split over up to
  // numThreads threads (0 or below: the default); a batch runs its rows on them.
  virtual QueryResult queryExact(std::vector<float> vector, std::int32_t k, std::int32_t numThreads,
                                 std::int32_t queryEf, const IdFilter* filter) = 0;
  virtual BatchQueryResult queryExact(const RowView& queries, std::int32_t k,
                                      std::int32_t numThreads, std::int32_t queryEf,
                                      const IdFilter* filter, const BatchControl& control = {}) = 0;

  // When on, an id that is not yet in the index takes the slot of an element marked deleted
  // instead of a new slot, so that churn does not grow memory and files: the deleted element's
  // id is forgotten (hasId is false for it afterwards). numElements (slots in use) and idCount
  // then stay, the deleted count drops by one. Re-adding a deleted id still revives it in its
  // own slot. Off for a new or loaded index; the file format does not record it.
  virtual void setReuseDeletedSlots(bool reuse) = 0;
  virtual bool reusesDeletedSlots() const = 0;
  // Elements marked deleted (and not yet reused).
  virtual std::uint64_t deletedCount() const = 0;

  virtual void markDeleted(std::uint64_t id) = 0;
  virtual void unmarkDeleted(std::uint64_t id) = 0;
  // Changes the capacity; throws IndexCannotBeShrunkError below the element count.
  virtual void resize(std::uint64_t newSize) = 0;

  virtual std::uint64_t maxElements() const = 0;
  // Elements stored, those marked deleted included.
  virtual std::uint64_t numElements() const = 0;
  // Elements not marked deleted: the most a query without a filter can find.
  virtual std::uint64_t liveCount() const = 0;
  virtual std::uint64_t efConstruction() const = 0;
  virtual std::uint64_t M() const = 0;

  // Whether the index is a read-only view of an index file (viewIndex, index_factory.h): every
  // operation that would change it throws ReadOnlyViewError, and everything else works as on
  // a loaded index.
  virtual bool isView() const = 0;

  // An estimate of the memory the index holds resident, in bytes: what its elements use and
  // its fixed parts, not the room reserved for capacity it has not filled. Call it only
  // while no other operation on the index runs.
  virtual std::uint64_t memoryUsage() const = 0;
};

}  // namespace quiver
