// The JavaScript fast paths. Node-API reads or writes one array element per call (about
// 100 ns each), so the package entry (index.js) hands the module small JavaScript functions
// that copy arrays of numbers to and from typed arrays at memory speed:
//   readVector(array, length) -> a Float32Array of the array's `length` numbers, or undefined
//   readRows(array, columns, first) -> a Float32Array of rows first, first + 1, ... (as many
//                                as the function likes, at least one) of an array of arrays of
//                                `columns` numbers each, one row after another; no values when
//                                no row is left; undefined when a row is not such an array
//   numbersAsFloat64Array(list) -> a Float64Array of the values of an array or a Set, in
//                                order, or undefined when one is not a number (filters); the
//                                module converts it before any other JavaScript runs, so the
//                                function may hand the same memory to its next call
//   toArrays(typedArray, rows, columns) -> an array of `rows` new arrays of `columns` numbers
//   toArraysInSlices(ids, distances, rows, columns) -> a Promise of { neighbors, distances },
//                                each made of two such typed arrays as toArrays makes it, a
//                                slice of rows per turn of the event loop (for queryAsync)
// A reader answers undefined for anything but exactly that shape (a hole, a non-number, a
// row of another length, ...); the module then reads the input through Node-API, which
// raises its own errors. So results and errors are the same with and without the fast paths,
// and the module loaded on its own is complete.
//
// They are installed through a function on the module's exports under the symbol
// Symbol.for('quiver-node.installFastPaths'), which takes an object with the five functions
// (each a function, else a TypeError) and which the package entry removes once it has used it.
#pragma once

#include <napi.h>

#include <cstddef>
#include <optional>

namespace quiver {

// The installed functions of one environment (AddonData); empty until installed.
struct FastPaths {
  Napi::FunctionReference readVector;
  Napi::FunctionReference readRows;
  Napi::FunctionReference numbersAsFloat64Array;
  Napi::FunctionReference toArrays;
  Napi::FunctionReference toArraysInSlices;
};

// Defines the installing function on exports (configurable, so that it can be removed).
void defineFastPathInstaller(Napi::Env env, Napi::Object exports);

// What readVector answered for `array`, when installed and when the answer is a Float32Array
// of `length` values (a reader is JavaScript and is trusted for nothing).
std::optional<Napi::TypedArrayOf<float>> fastReadVector(Napi::Env env, const Napi::Value& array,
                                                        std::size_t length);

// What readRows answered from row `first` on, when installed and when the answer is a
// Float32Array of whole rows of `columns` values (possibly none).
std::optional<Napi::TypedArrayOf<float>> fastReadRows(Napi::Env env, const Napi::Value& array,
                                                      std::size_t columns, std::size_t first);

// What numbersAsFloat64Array answered for an array or a Set, when installed and when the
// answer is a Float64Array.
std::optional<Napi::Float64Array> fastNumberList(Napi::Env env, const Napi::Value& list);

// toArrays of a typed array of rows x columns elements, when installed; else nothing.
std::optional<Napi::Array> fastToArrays(Napi::Env env, const Napi::TypedArray& values,
                                        std::size_t rows, std::size_t columns);

// toArraysInSlices of a Float64Array of ids and a Float32Array of distances, rows x columns
// each, when installed; else nothing.
std::optional<Napi::Value> fastToArraysInSlices(Napi::Env env, const Napi::Float64Array& ids,
                                                const Napi::Float32Array& distances,
                                                std::size_t rows, std::size_t columns);

}  // namespace quiver
