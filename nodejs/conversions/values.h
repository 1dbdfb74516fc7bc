// Plain JavaScript values read as native ones: types for messages, numbers, counts and paths.
//
// The number readings go through Node-API, which rejects a value of the wrong type (a
// non-number, or a hole in an array, read as a number) with the number-expected status; that
// failure is thrown as node-addon-api's Napi::Error, whose JavaScript form is a TypeError.
// toUint32, toLow8 and toInt64 test nothing up front and truncate toward zero; the 32-bit one
// keeps the low 32 bits, the 64-bit one gives 0 for NaN and the infinities. The checked
// readings refuse what they cannot represent with a RangeError made here. All functions run
// on the JavaScript thread and keep no state; the values they create live in the caller's
// handle scope.
#pragma once

#include <napi.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quiver {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// An object is an object or a function, never null.
bool isObject(const Napi::Value& value);

// The type of a value for messages: "a string", "an array", "null", ...
std::string describeType(const Napi::Value& value);

// A value as it appears in a message: as JavaScript prints it, BigInts with their "n".
std::string describeValue(const Napi::Value& value);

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

// The same for a parameter named "{member} {name}", e.g. "query()" and "k": the name is built
// only for a message, so that a valid value costs no string.
std::int64_t toIntegerInRange(const Napi::Value& value, const std::string& member, const char* name,
                              std::int64_t min, std::int64_t max);

// A positional count such as numThreads: -1 when the value is not a number, else read by
// toIntegerInRange over the signed 32-bit range as "{member} {name}".
std::int32_t toOptionalCount(const Napi::Value& value, const std::string& member, const char* name);

// A count in an options object, such as options.numThreads: -1 when undefined; else a number
// read by toIntegerInRange over the signed 32-bit range as "{member} options.{name}"; any
// other type throws the TypeError "{member} options.{name} must be a number; got {type}.".
std::int32_t readCountOption(const Napi::Object& options, const char* name,
                             const std::string& member);

// Refuses an options object holding a key it does not know, so that a misspelt option (ef for
// queryEf) fails instead of being ignored: the first own enumerable string key of `options`
// that `known` does not list throws the TypeError "{member} options.{key} is unknown; the
// known options are {known, sorted, comma-separated}.". Inherited keys and symbols are not
// looked at.
void refuseUnknownOptions(const Napi::Object& options, const std::string& member,
                          std::vector<std::string> known);

// A path argument (a string) as UTF-8. A NUL byte would end the path early for the operating
// system, so that another file than the one named would be read or written: such a path
// throws the TypeError "{member} path must not contain a NUL byte; got a path holding one.".
std::string toPath(const Napi::Value& value, const std::string& member);

// The elements of a JavaScript array, each given with its index to convert(element, i),
// which throws to refuse one. The length is read again before each element, so an array
// that a getter shortens ends early.
template <typename T, typename Convert>
std::vector<T> readElements(const Napi::Array& array, Convert convert) {
  // An array's length says nothing about how many elements it really holds (a sparse array
  // of length 2^32 - 1 has none), so the up-front reservation is bounded; a result that is
  // really longer grows as its elements convert.
  constexpr std::uint32_t kMaxReservedElements = 1u << 16;
  // The element handles are released when the array is read.
  Napi::HandleScope scope(array.Env());
  std::vector<T> result;
  result.reserve(std::min(array.Length(), kMaxReservedElements));
  for (std::uint32_t i = 0; i < array.Length(); ++i) {
    result.push_back(convert(array.Get(i), i));
  }
  return result;
}

}  // namespace quiver
