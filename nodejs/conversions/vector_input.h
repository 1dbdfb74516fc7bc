// Vectors from JavaScript. A vector is an array of numbers, a Float32Array or a Float64Array.
// A batch is an array whose elements are vectors, or one flat Float32Array or Float64Array
// holding its rows one after another, numDimensions values each, so that its length gives the
// row count. Values are rounded to the nearest 32-bit float; typed arrays are copied, never
// kept, so the caller may reuse them once the call returns.
//
// Arrays of numbers are read by the JavaScript fast paths when the package installed them
// (fast_paths.h), and otherwise element by element through Node-API, whose failures (a
// non-number, a hole) throw node-addon-api's Napi::Error (a TypeError in JavaScript). Either
// way an array's length is read again before each element. Other failures (memory running out
// for a huge input) leave as C++ exceptions for the member's error region (error_region.h).
// Everything runs on the JavaScript thread; the work on other threads gets a finished Matrix.
#pragma once

#include <napi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/row_buffer.h"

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

}  // namespace quiver
