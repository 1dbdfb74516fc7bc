// The failures of the index that callers may want to tell apart from other errors. Each
// carries its full English message. The binding turns ValueRangeError into a JavaScript
// RangeError and every other one into a plain Error with that message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quiver {

// A new label was offered to a graph whose every slot is in use.
class IndexFullError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A capacity below the number of elements already stored was requested.
class IndexCannotBeShrunkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A query found fewer results than it asked for.
class RecallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A vector to be stored or searched holds a value the index cannot compute with: a NaN or
// infinite component, or a norm that single precision cannot hold.
class ValueRangeError : public std::range_error {
 public:
  using std::range_error::range_error;
};

// An operation that would change the index was asked of a read-only view of an index file.
// The message names the operation and says how to get an index that can change:
// "{operation} cannot change a read-only view of an index file; load the file without the
// view option for an index that can be changed." Built here only.
class ReadOnlyViewError : public std::runtime_error {
 public:
  explicit ReadOnlyViewError(const std::string& operation)
      : std::runtime_error(operation +
                           " cannot change a read-only view of an index file; load the file "
                           "without the view option for an index that can be changed.") {}
};

// A batch stopped on request (BatchControl) before all its rows were done. The rows done
// stay done: for a batch add, those vectors are in the index.
class BatchStoppedError : public std::runtime_error {
 public:
  BatchStoppedError(std::uint64_t rowsDone, std::uint64_t rows)
      : std::runtime_error("The batch was stopped after " + std::to_string(rowsDone) + " of " +
                           std::to_string(rows) + " rows."),
        rowsDone_(rowsDone),
        rows_(rows) {}
  std::uint64_t rowsDone() const { return rowsDone_; }
  std::uint64_t rows() const { return rows_; }

 private:
  std::uint64_t rowsDone_;
  std::uint64_t rows_;
};

}  // namespace quiver
