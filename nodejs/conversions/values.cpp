/*
 * Turns JavaScript values into native integers and strings and words the errors for those it
 * refuses. Checked counts all pass through the toIntegerInRange overloads: toOptionalCount hands
 * over member and name apart, while readCountOption has already joined them. Range errors quote
 * the value through describeValue, and readCountOption's type error names the type through
 * describeType.
 */
#include "conversions/values.h"

#include <algorithm>
#include <cmath>

namespace quiver {

bool isObject(const Napi::Value& value) {
  const napi_valuetype type = value.Type();
  // Node-API reports functions and null as types of their own, so functions are named here and
  // null drops out.
  return type == napi_object || type == napi_function;
}

std::string describeType(const Napi::Value& value) {
  switch (value.Type()) {
    case napi_undefined:
      return "undefined";
    case napi_null:
      return "null";
    case napi_boolean:
      return "a boolean";
    case napi_number:
      return "a number";
    case napi_string:
      return "a string";
    case napi_symbol:
      return "a symbol";
    case napi_function:
      return "a function";
    case napi_external:
      return "an external value";
    case napi_bigint:
      return "a BigInt";
    case napi_object:
      // Arrays and typed arrays also report napi_object, so they are told apart before the general
      // answer.
      if (value.IsArray()) return "an array";
      if (value.IsTypedArray()) return "a typed array";
      return "an object";
  }
  return "a value of unknown type";
}

std::string describeValue(const Napi::Value& value) {
  const std::string text = value.ToString().Utf8Value();
  // Converting a BigInt to a string drops its suffix: 10n gives "10", and the "n" is put back
  // here.
  return value.IsBigInt() ? text + "n" : text;
}

std::uint32_t toUint32(const Napi::Value& value) { return value.As<Napi::Number>().Uint32Value(); }

std::uint8_t toLow8(const Napi::Value& value) {
  // 257 reads as 1, and -1, whose low 32 bits are all set, reads as 255.
  return static_cast<std::uint8_t>(toUint32(value) & 0xffu);
}

std::int64_t toInt64(const Napi::Value& value) { return value.As<Napi::Number>().Int64Value(); }

std::int64_t toIntegerInRange(const Napi::Value& value, const std::string& what, std::int64_t min,
                              std::int64_t max) {
  // Truncation comes before the range test: with 1 to 10 allowed, 10.9 passes as 10, while 0.5
  // becomes 0 and is refused, the message still showing 0.5.
  const double whole = std::trunc(value.As<Napi::Number>().DoubleValue());
  // Written so that NaN fails too.
  if (!(whole >= static_cast<double>(min) && whole <= static_cast<double>(max))) {
    throw Napi::RangeError::New(value.Env(),
                                what + " must be an integer from " + std::to_string(min) + " to " +
                                    std::to_string(max) + "; got " + describeValue(value) + ".");
  }
  return static_cast<std::int64_t>(whole);
}

std::int64_t toIntegerInRange(const Napi::Value& value, const std::string& member, const char* name,
                              std::int64_t min, std::int64_t max) {
  const double whole = std::trunc(value.As<Napi::Number>().DoubleValue());
  if (whole >= static_cast<double>(min) && whole <= static_cast<double>(max)) {
    return static_cast<std::int64_t>(whole);
  }
  // The value failed the test above, NaN included, so the other overload fails it again and
  // throws.
  return toIntegerInRange(value, member + " " + name, min, max);
}

std::int32_t toOptionalCount(const Napi::Value& value, const std::string& member,
                             const char* name) {
  // An explicit -1 passes the range check too, so the result does not tell it from an absent
  // count.
  if (!value.IsNumber()) return -1;
  return static_cast<std::int32_t>(toIntegerInRange(value, member, name, kInt32Min, kInt32Max));
}

std::int32_t readCountOption(const Napi::Object& options, const char* name,
                             const std::string& member) {
  const Napi::Value value = options.Get(name);
  const std::string what = member + " options." + name;
  // A missing key and one set to undefined both end here; null goes on to the TypeError.
  if (value.IsUndefined()) return -1;
  if (!value.IsNumber()) {
    throw Napi::TypeError::New(options.Env(),
                               what + " must be a number; got " + describeType(value) + ".");
  }
  return static_cast<std::int32_t>(toIntegerInRange(value, what, kInt32Min, kInt32Max));
}

void refuseUnknownOptions(const Napi::Object& options, const std::string& member,
                          std::vector<std::string> known) {
  const Napi::Env env = options.Env();
  napi_value names = nullptr;
  // Index keys are requested as strings, so the string reading of each key below holds for them
  // too.
  const napi_status status = napi_get_all_property_names(
      env, options, napi_key_own_only,
      static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
      napi_key_numbers_to_strings, &names);
  if (status != napi_ok) throw Napi::Error::New(env);
  const Napi::Array keys(env, names);
  for (std::uint32_t i = 0; i < keys.Length(); ++i) {
    const std::string key = keys.Get(i).As<Napi::String>().Utf8Value();
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    // Sorting reorders only this function's own copy, and only once a throw is certain: "k", "ef"
    // is listed as "ef, k".
    std::sort(known.begin(), known.end());
    std::string list;
    for (const std::string& name : known) list += (list.empty() ? "" : ", ") + name;
    throw Napi::TypeError::New(
        env, member + " options." + key + " is unknown; the known options are " + list + ".");
  }
}

std::string toPath(const Napi::Value& value, const std::string& member) {
  std::string path = value.As<Napi::String>().Utf8Value();
  // The std::string keeps its full length, so the search also sees what follows a NUL.
  if (path.find('\0') != std::string::npos) {
    throw Napi::TypeError::New(
        value.Env(), member + " path must not contain a NUL byte; got a path holding one.");
  }
  return path;
}

}  // namespace quiver
