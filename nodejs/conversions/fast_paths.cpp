/*
 * Lets the native code hand bulk number copies to JavaScript functions kept per environment in the
 * instance data. The installer checks an object of functions and stores them as persistent
 * references; until then the references are empty and the callers below return nullopt. Once
 * installed, a caller invokes its function and checks the type of the answer, and the readers of
 * rows and vectors also check its length. Nullopt therefore means "take the slower route", not an
 * error. An exception thrown inside a JavaScript function is not turned into nullopt.
 */
#include "conversions/fast_paths.h"

#include <string>

#include "addon_data.h"

namespace quiver {

namespace {

// Reads the instance data without a null check, so AddonData must be set on env before any
// function here runs.
FastPaths& fastPathsOf(Napi::Env env) { return env.GetInstanceData<AddonData>()->fastPaths; }

Napi::Value installFastPaths(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  FastPaths& paths = fastPathsOf(env);
  // Ties a property name to the reference it fills, so the lookup, the error message and the store
  // below cannot drift apart.
  const std::pair<const char*, Napi::FunctionReference*> slots[] = {
      {"readVector", &paths.readVector},
      {"readRows", &paths.readRows},
      {"numbersAsFloat64Array", &paths.numbersAsFloat64Array},
      {"toArrays", &paths.toArrays},
      {"toArraysInSlices", &paths.toArraysInSlices},
  };
  if (!info[0].IsObject()) {
    throw Napi::TypeError::New(env,
                               "installFastPaths() expects { readVector, readRows, "
                               "numbersAsFloat64Array, toArrays, toArraysInSlices }");
  }
  const Napi::Object given = info[0].As<Napi::Object>();
  Napi::Function functions[std::size(slots)];
  for (std::size_t i = 0; i < std::size(slots); ++i) {
    const Napi::Value value = given.Get(slots[i].first);
    if (!value.IsFunction()) {
      throw Napi::TypeError::New(
          env, std::string("installFastPaths() ") + slots[i].first + " must be a function");
    }
    // Kept as a local handle for now: if a later property is no function, the throw leaves the
    // references as they were.
    functions[i] = value.As<Napi::Function>();
  }
  // All or none: nothing is installed until every function has been found.
  for (std::size_t i = 0; i < std::size(slots); ++i) {
    *slots[i].second = Napi::Persistent(functions[i]);
  }
  return env.Undefined();
}

std::optional<Napi::TypedArrayOf<float>> asFloat32Array(const Napi::Value& answer) {
  if (!answer.IsTypedArray() ||
      answer.As<Napi::TypedArray>().TypedArrayType() != napi_float32_array) {
    return std::nullopt;
  }
  return answer.As<Napi::TypedArrayOf<float>>();
}

Napi::Number count(Napi::Env env, std::size_t value) {
  return Napi::Number::New(env, static_cast<double>(value));
}

}  // namespace

void defineFastPathInstaller(Napi::Env env, Napi::Object exports) {
  // Symbol::For uses the global symbol registry, so JavaScript reaches the same key through
  // Symbol.for with this string.
  const Napi::Value key = Napi::Symbol::For(env, "quiver-node.installFastPaths");
  exports.DefineProperty(Napi::PropertyDescriptor::Value(
      key.As<Napi::Name>(), Napi::Function::New(env, installFastPaths, "installFastPaths"),
      napi_configurable));
}

std::optional<Napi::TypedArrayOf<float>> fastReadVector(Napi::Env env, const Napi::Value& array,
                                                        std::size_t length) {
  const Napi::FunctionReference& reader = fastPathsOf(env).readVector;
  if (reader.IsEmpty()) return std::nullopt;
  auto values = asFloat32Array(reader.Call({array, count(env, length)}));
  // A shorter or longer answer is refused, so a caller may read exactly length values from Data().
  // For length 3, an answer of 2 values gives nullopt.
  if (!values || values->ElementLength() != length) return std::nullopt;
  return values;
}

std::optional<Napi::TypedArrayOf<float>> fastReadRows(Napi::Env env, const Napi::Value& array,
                                                      std::size_t columns, std::size_t first) {
  const Napi::FunctionReference& reader = fastPathsOf(env).readRows;
  // Zero columns must be turned away here, since the check below divides by columns.
  if (reader.IsEmpty() || columns == 0) return std::nullopt;
  auto values = asFloat32Array(reader.Call({array, count(env, columns), count(env, first)}));
  // With 4 columns, 8 values pass as two rows and 10 are refused. An empty answer passes too, as 0
  // % 4 is 0, and tells the caller that no row is left.
  if (!values || values->ElementLength() % columns != 0) return std::nullopt;
  return values;
}

std::optional<Napi::Float64Array> fastNumberList(Napi::Env env, const Napi::Value& list) {
  const Napi::FunctionReference& reader = fastPathsOf(env).numbersAsFloat64Array;
  if (reader.IsEmpty()) return std::nullopt;
  const Napi::Value numbers = reader.Call({list});
  if (!numbers.IsTypedArray() ||
      numbers.As<Napi::TypedArray>().TypedArrayType() != napi_float64_array) {
    return std::nullopt;
  }
  // This is a view of the function's own memory, which its next call may overwrite, so use the
  // values before calling again.
  return numbers.As<Napi::Float64Array>();
}

std::optional<Napi::Array> fastToArrays(Napi::Env env, const Napi::TypedArray& values,
                                        std::size_t rows, std::size_t columns) {
  const Napi::FunctionReference& writer = fastPathsOf(env).toArrays;
  if (writer.IsEmpty()) return std::nullopt;
  const Napi::Value answer = writer.Call({values, count(env, rows), count(env, columns)});
  if (!answer.IsArray()) return std::nullopt;
  return answer.As<Napi::Array>();
}

std::optional<Napi::Value> fastToArraysInSlices(Napi::Env env, const Napi::Float64Array& ids,
                                                const Napi::Float32Array& distances,
                                                std::size_t rows, std::size_t columns) {
  const Napi::FunctionReference& writer = fastPathsOf(env).toArraysInSlices;
  if (writer.IsEmpty()) return std::nullopt;
  const Napi::Value answer = writer.Call({ids, distances, count(env, rows), count(env, columns)});
  // Only the kind of answer is checked; the Promise is returned still pending or settled, without
  // waiting for it.
  if (!answer.IsPromise()) return std::nullopt;
  return answer;
}

}  // namespace quiver
