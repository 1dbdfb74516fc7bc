/*
 * Turns native query results into JavaScript values in the form the caller asked for. Typed forms
 * go through one flat builder shared by single and batch results, while the array form uses the
 * array helpers. The Promise variant hands large array batches to the JavaScript slicing function
 * and otherwise falls back to the ordinary batch result. Values are copied into JavaScript memory
 * for the typed arrays, so these do not depend on the native result afterwards.
 */
#include "conversions/query_output.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "conversions/arrays_out.h"
#include "conversions/fast_paths.h"
#include "conversions/ids.h"
#include "conversions/values.h"

namespace quiver {

namespace {

Napi::Float32Array toFloat32Array(Napi::Env env, const float* values, std::size_t count) {
  Napi::Float32Array array = Napi::Float32Array::New(env, count);
  std::copy(values, values + count, array.Data());
  return array;
}

Napi::TypedArray idsToTypedArray(Napi::Env env, const std::uint64_t* ids, std::size_t count,
                                 ResultForm form) {
  if (form == ResultForm::BigUint64Ids) {
    Napi::BigUint64Array array = Napi::BigUint64Array::New(env, count);
    std::copy(ids, ids + count, array.Data());
    return array;
  }
  Napi::Float64Array array = Napi::Float64Array::New(env, count);
  for (std::size_t i = 0; i < count; ++i) {
    // Above 2^53 - 1 two ids can share a double: 9007199254740993 would become 9007199254740992.
    // One such id fails the whole result.
    if (ids[i] > kMaxNumberId) {
      throw Napi::RangeError::New(env, "query() found id " + std::to_string(ids[i]) +
                                           ", which a Float64Array cannot hold exactly; use "
                                           "typedResults: 'BigUint64Array'.");
    }
    array.Data()[i] = static_cast<double>(ids[i]);
  }
  return array;
}

// The same count is used for both buffers, so distances must hold at least as many values as ids.
Napi::Object typedResult(Napi::Env env, const std::uint64_t* ids, const float* distances,
                         std::size_t count, ResultForm form) {
  Napi::Object result = Napi::Object::New(env);
  result.Set("neighbors", idsToTypedArray(env, ids, count, form));
  result.Set("distances", toFloat32Array(env, distances, count));
  return result;
}

}  // namespace

ResultForm toResultForm(const Napi::Value& typedResults, const std::string& what) {
  if (typedResults.IsUndefined()) return ResultForm::Arrays;
  if (typedResults.IsString()) {
    const std::string name = typedResults.As<Napi::String>().Utf8Value();
    if (name == "Float64Array") return ResultForm::Float64Ids;
    if (name == "BigUint64Array") return ResultForm::BigUint64Ids;
  }
  // A wrong string is shown quoted, as in 'Int8Array', while a value of another type, null
  // included, is shown by its type.
  const std::string shown = typedResults.IsString()
                                ? "'" + typedResults.As<Napi::String>().Utf8Value() + "'"
                                : describeType(typedResults);
  throw Napi::TypeError::New(typedResults.Env(), what +
                                                     " must be 'Float64Array' or "
                                                     "'BigUint64Array'; got " +
                                                     shown + ".");
}

Napi::Value singleResult(Napi::Env env, const QueryResult& result, ResultForm form) {
  if (form != ResultForm::Arrays) {
    return typedResult(env, result.ids.data(), result.distances.data(), result.ids.size(), form);
  }
  // An array of length 0 whose results are named properties, so indexing or iterating it yields
  // nothing.
  Napi::Array single = Napi::Array::New(env);
  single.Set("neighbors", idsToJsArray(env, result.ids));
  single.Set("distances", vectorToJsArray(env, result.distances));
  return single;
}

Napi::Value batchResult(Napi::Env env, const BatchQueryResult& result, ResultForm form) {
  if (form != ResultForm::Arrays) {
    // Both factors are widened before multiplying, so the product is computed in size_t.
    const auto count = static_cast<std::size_t>(result.ids.rows()) *
                       static_cast<std::size_t>(result.ids.columns());
    return typedResult(env, result.ids.data(), result.distances.data(), count, form);
  }
  Napi::Object batch = Napi::Object::New(env);
  batch.Set("neighbors", matrixToJsArrays(env, result.ids));
  batch.Set("distances", matrixToJsArrays(env, result.distances));
  return batch;
}

namespace {

// Below this many values a result is built at once: slicing would only add turns.
constexpr std::size_t kMinSlicedValues = 1 << 16;

}  // namespace

Napi::Value batchResultForPromise(Napi::Env env, const BatchQueryResult& result, ResultForm form) {
  const auto count =
      static_cast<std::size_t>(result.ids.rows()) * static_cast<std::size_t>(result.ids.columns());
  const std::uint64_t* ids = result.ids.data();
  // Slicing needs the array form, at least 65536 values and ids that fit a double exactly. With k
  // = 10, 6553 queries (65530 values) are built at once and 6554 (65540) may be sliced. One larger
  // id sends the batch to batchResult, because the Float64Array below could not carry it.
  if (form != ResultForm::Arrays || count < kMinSlicedValues ||
      std::any_of(ids, ids + count, [](std::uint64_t id) { return id > kMaxNumberId; })) {
    return batchResult(env, result, form);
  }
  Napi::Float64Array idValues = Napi::Float64Array::New(env, count);
  // The conversion to double is exact only because the test above has ruled out larger ids.
  std::copy(ids, ids + count, idValues.Data());
  const std::optional<Napi::Value> sliced = fastToArraysInSlices(
      env, idValues, toFloat32Array(env, result.distances.data(), count),
      static_cast<std::size_t>(result.ids.rows()), static_cast<std::size_t>(result.ids.columns()));
  // Without an installed function, or when its answer is no Promise, the result is built in one go
  // from the untouched native data.
  return sliced ? *sliced : batchResult(env, result, form);
}

}  // namespace quiver
