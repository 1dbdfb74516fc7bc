// Conversions between JavaScript values and the native values of the Index interface:
// numbers, ids, vectors, id lists and result matrices.
//
// Every reading function goes through Node-API, which rejects a value of the wrong type
// (a non-number, or a hole in an array, read as a number) with the number-expected status;
// that failure is thrown as node-addon-api's Napi::Error, whose JavaScript form is a
// TypeError. The plain number readings (toUint32, toLow8, toInt64) test nothing up
// front and truncate toward zero; the 32-bit one keeps the low 32 bits, the 64-bit one gives 0
// for NaN and the infinities. The checked readings (ids, toIntegerInRange) refuse what they
// cannot represent with a RangeError made here. All functions run on the JavaScript thread
// and keep no state; the values they create live in the caller's handle scope.
#pragma once

#include <napi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/matrix.h"
#include "index/index.h"

namespace quiver {

// The argument tests of the members. An object is an object or a function, never null.
bool isObject(const Napi::Value& value);

// The type of a value for messages: "a string", "an array", "null", ...
std::string describeType(const Napi::Value& value);

std::uint32_t toUint32(const Napi::Value& value);
// The low 8 bits of the unsigned 32-bit reading: how space and storage type values are read.
std::uint8_t toLow8(const Napi::Value& value);
std::int64_t toInt64(const Napi::Value& value);

// A number parameter read as an integer: the fraction is dropped, and a value whose integer
// part lies outside [min, max] (NaN and the infinities included) throws the RangeError
// "{what} must be an integer from {min} to {max}; got {value}.". `what` names the parameter
// as the caller sees it, e.g. "query() k". A value that is not a number fails the Node-API
// conversion.
std::int64_t toIntegerInRange(const Napi::Value& value, const std::string& what, std::int64_t min,
                              std::int64_t max);

// Ids. A number id is an integer from 0 to kMaxNumberId, the range in which every number
// names exactly one id; a BigInt id is any value from 0 to 2^64 - 1.
constexpr std::uint64_t kMaxNumberId = (std::uint64_t{1} << 53) - 1;

// Whether value can be an id: a number or a BigInt.
bool isIdValue(const Napi::Value& value);

// Reads one id; `what` names it in messages, e.g. "getVector() id". A number that is not an
// integer from 0 to 2^53 - 1 (fractions, negatives, NaN, infinities) or a BigInt outside
// [0, 2^64 - 1] throws a RangeError stating both ranges; any other type throws the TypeError
// "{what} must be a number or a BigInt; got {type}.".
std::uint64_t toId(const Napi::Value& value, const std::string& what);

// Whether value is a list of ids: an array (of numbers and BigInts), a BigUint64Array or a
// Float64Array.
bool isIdList(const Napi::Value& value);

// Reads a list of ids (isIdList must hold). Array elements are read as by toId and named
// "{member} ids[{i}]" in messages; Float64Array elements follow the number rule; the
// elements of a BigUint64Array are taken as they are. An array's length is read again before
// each element.
std::vector<std::uint64_t> toIdList(const Napi::Value& value, const char* member);

// Reads the allow-list of a filtered query: an id list (isIdList) read as toIdList reads it,
// or a Set whose values are read as by toId, in iteration order. Element i is named
// "{what}[{i}]" in messages, e.g. "query() options.filter[3]". Any other value throws the
// TypeError "{what} must be an array, a Float64Array, a BigUint64Array or a Set of ids; got
// {type}.". Ids need not be in the index: the query never matches the others.
IdFilter toIdFilter(const Napi::Value& value, const std::string& what);

// An id towards JavaScript: a number when it is at most 2^53 - 1, else a BigInt, so that
// every id comes back exactly and an index holding only small ids never shows a BigInt.
Napi::Value idToJs(Napi::Env env, std::uint64_t id);

// A new JavaScript array of ids, each converted by idToJs.
Napi::Array idsToJsArray(Napi::Env env, const std::vector<std::uint64_t>& ids);

// The elements of a JavaScript array as 32-bit floats (each double rounded to the nearest
// float). The length is read again before each element, so an array that a getter shortens
// ends the vector early.
std::vector<float> jsArrayToVector(const Napi::Array& array);

// A new JavaScript array of the vector's elements, widened to numbers.
Napi::Array vectorToJsArray(Napi::Env env, const std::vector<float>& vector);

// A new array with one new inner array per matrix row, holding the row's elements: floats
// widened to numbers, ids converted by idToJs. The writers of arrays go through the
// JavaScript fast path when it is installed (fast_paths.h): the arrays are the same.
Napi::Array matrixToJsArrays(Napi::Env env, const Matrix<float>& matrix);
Napi::Array matrixToJsArrays(Napi::Env env, const Matrix<std::uint64_t>& ids);

}  // namespace quiver
