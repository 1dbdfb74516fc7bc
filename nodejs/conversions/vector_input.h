// Vectors from JavaScript. A vector is an array of numbers, a Float32Array or a Float64Array.
// A batch is an array whose elements are vectors, or one flat Float32Array or Float64Array
// holding its rows one after another, numDimensions values each, so that its length gives the
// row count. Values are rounded to the nearest 32-bit float. Nothing is kept once the call
// returns, so the caller may reuse its arrays then: a synchronous member reads a batch's
// Float32Array values where they lie during the call (BatchRows), everything else is copied.
//
// Arrays of numbers are read by the JavaScript fast paths when the package installed them
// (fast_paths.h), and otherwise element by element through Node-API, whose failures (a
// non-number, a hole) throw node-addon-api's Napi::Error (a TypeError in JavaScript). Either
// way an array's length is read again before each element. Other failures (memory running out
// for a huge input) leave as C++ exceptions for the member's error region (error_region.h).
// Everything runs on the JavaScript thread; work on other threads gets finished rows (a
// RowView of a Matrix, or of a synchronous call's Float32Array values).
#pragma once

#include <napi.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/matrix.h"
#include "base/row_buffer.h"
#include "base/row_view.h"

namespace quiver {

// Whether value is a Float32Array or a Float64Array.
bool isFloatTypedArray(const Napi::Value& value);

// Whether value can be a vector or a batch: an array, a Float32Array or a Float64Array.
bool isVectorInput(const Napi::Value& value);

// Whether a query() input is one vector rather than a batch: an array whose first element is
// a number, or a typed array of exactly `dimensions` values. Any other typed array is a flat
// batch; any other array a batch of rows.
bool isSingleVector(const Napi::Value& value, std::int32_t dimensions);

// The elements of a JavaScript array as 32-bit floats, each read through Node-API (each double
// rounded to the nearest float).
std::vector<float> jsArrayToVector(const Napi::Array& array);

// One vector (isVectorInput must hold), of the input's length whatever it is: the index
// judges the length. `dimensions`, the index's count, only tells the fast path what to expect.
std::vector<float> toVector(const Napi::Value& value, std::int32_t dimensions);

// The rows of a batch (isVectorInput must hold), as read; RowBuffer::take() then judges their
// lengths. An array element that is not a vector throws the TypeError `notARow`. A flat
// typed array whose length is not a multiple of `dimensions` throws the RangeError
// "{member} expected a Float32Array or Float64Array of rows of {dimensions} values each;
// got {length} values, which is not a multiple of {dimensions}.".
RowBuffer toRows(const Napi::Value& value, std::int32_t dimensions, const std::string& member,
                 const std::string& notARow);

// The rows of a batch for a member that the index answers before the member returns (a
// synchronous one), which then needs no copy of Float32Array values: a flat Float32Array, and
// an array whose rows are all Float32Arrays, stay where they lie, and the index reads them
// during the call, when no JavaScript can change them. Other batches are copied as toRows
// copies them (Float64Array and number values need their conversion anyway), and so are
// arrays over a SharedArrayBuffer, which another thread could change meanwhile.
class BatchRows {
 public:
  BatchRows() = default;
  // Rows already copied (those of a Promise member, whose work outlives the call).
  explicit BatchRows(RowBuffer copied) : copied_(std::move(copied)) {}

  // Judges the rows and takes the data of those in place. Until every argument of the call
  // has been read, a getter could still detach or shrink a typed array, so the member calls
  // this after its last read, on the JavaScript thread. Throws as RowBuffer::take() judges
  // rows, and the RangeError of toRows for a flat Float32Array no longer holding whole rows.
  void bind(Napi::Env env);

  // The rows the index reads, once bound; valid while this object and the caller's arrays live
  // unchanged (any thread may read them).
  RowView view() const;

 private:
  friend BatchRows toBatchRows(const Napi::Value&, std::int32_t, const std::string&,
                               const std::string&);

  std::int32_t dimensions_ = 0;
  std::string member_;
  RowBuffer copied_;                 // rows read into the module's memory
  Matrix<float> taken_;              // the same, judged
  napi_value flat_ = nullptr;        // a flat Float32Array in place
  std::vector<napi_value> inPlace_;  // Float32Array rows in place
  // Once bound: the values in place, and the shape of the rows.
  const float* flatData_ = nullptr;
  std::vector<const float*> rowData_;
  std::int32_t rows_ = 0;
  std::int32_t columns_ = 0;
};

// Reads a batch (isVectorInput must hold) as toRows reads it, with the same errors, leaving
// Float32Array values in place where BatchRows can.
BatchRows toBatchRows(const Napi::Value& value, std::int32_t dimensions, const std::string& member,
                      const std::string& notARow);

}  // namespace quiver
