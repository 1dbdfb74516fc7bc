/*
 * Builds JavaScript arrays from ids, vectors and matrices by one of two routes. The public
 * functions first try the fast one, which copies the values into a single typed array and has
 * fastToArrays turn it into rows. An empty optional means that route does not apply, and the
 * element-by-element writers take over, so these must cope with every input, including empty ones
 * and ids too large for a number.
 */
#include "conversions/arrays_out.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "conversions/fast_paths.h"
#include "conversions/ids.h"

namespace quiver {

namespace {

template <typename T, typename Convert>
Napi::Array writeArray(Napi::Env env, const T* elements, std::size_t count, Convert convert) {
  // Frees the handles of the converted elements on return; only the finished array outlives the
  // scope.
  Napi::EscapableHandleScope scope(env);
  Napi::Array result = Napi::Array::New(env, count);
  for (std::size_t i = 0; i < count; ++i) {
    result.Set(static_cast<std::uint32_t>(i), convert(elements[i]));
  }
  return scope.Escape(result).As<Napi::Array>();
}

template <typename T, typename Convert>
Napi::Array writeMatrix(Napi::Env env, const Matrix<T>& matrix, Convert convert) {
  Napi::Array rows = Napi::Array::New(env, static_cast<std::size_t>(matrix.rows()));
  for (std::int32_t r = 0; r < matrix.rows(); ++r) {
    // One scope per row keeps the number of live handles independent of the row count; rows itself
    // lies outside, so it stays valid for the return.
    Napi::HandleScope scope(env);
    rows.Set(static_cast<std::uint32_t>(r),
             writeArray(env, matrix.row(r), static_cast<std::size_t>(matrix.columns()), convert));
  }
  return rows;
}

// Below this many values the typed array and the JavaScript call cost more than the Node-API
// writes they save.
constexpr std::size_t kMinFastValues = 64;

// `rows` arrays of `columns` values through the fast path, when it is installed and worth it.
std::optional<Napi::Array> fastArrays(Napi::Env env, const float* values, std::size_t rows,
                                      std::size_t columns) {
  // A matrix of 8 by 8 values goes on, one of 7 by 9 does not. An empty result counts 0 and leaves
  // here too, before its pointer is used.
  if (rows * columns < kMinFastValues) return std::nullopt;
  Napi::Float32Array typed = Napi::Float32Array::New(env, rows * columns);
  std::copy(values, values + rows * columns, typed.Data());
  return fastToArrays(env, typed, rows, columns);
}

// The same for ids, which go as doubles only when every one of them is exact as a number.
std::optional<Napi::Array> fastArrays(Napi::Env env, const std::uint64_t* ids, std::size_t rows,
                                      std::size_t columns) {
  const std::size_t count = rows * columns;
  // A single id above the limit sends the whole list to the slow route, where idToJs can give that
  // one a BigInt; a Float64Array could only round it. The size is tested first, which spares short
  // lists the scan.
  if (count < kMinFastValues ||
      std::any_of(ids, ids + count, [](std::uint64_t id) { return id > kMaxNumberId; })) {
    return std::nullopt;
  }
  Napi::Float64Array typed = Napi::Float64Array::New(env, count);
  std::copy(ids, ids + count, typed.Data());
  return fastToArrays(env, typed, rows, columns);
}

template <typename T>
std::optional<Napi::Array> fastArray(Napi::Env env, const T* values, std::size_t count) {
  // A plain list travels as a matrix of one row. Only that row escapes; the handles of the typed
  // array and the outer array end with this scope.
  Napi::EscapableHandleScope scope(env);
  const std::optional<Napi::Array> rows = fastArrays(env, values, 1, count);
  if (!rows) return std::nullopt;
  const Napi::Value row = rows->Get(0u);
  if (!row.IsArray()) return std::nullopt;
  return scope.Escape(row).As<Napi::Array>();
}

template <typename T>
std::optional<Napi::Array> fastMatrix(Napi::Env env, const Matrix<T>& matrix) {
  // The values are copied as one run, so the matrix must store its rows back to back: with 3
  // columns, row 2 starts at value 6.
  return fastArrays(env, matrix.data(), static_cast<std::size_t>(matrix.rows()),
                    static_cast<std::size_t>(matrix.columns()));
}

}  // namespace

Napi::Array idsToJsArray(Napi::Env env, const std::vector<std::uint64_t>& ids) {
  if (auto fast = fastArray(env, ids.data(), ids.size())) return *fast;
  return writeArray(env, ids.data(), ids.size(),
                    [env](std::uint64_t id) { return idToJs(env, id); });
}

Napi::Array vectorToJsArray(Napi::Env env, const std::vector<float>& vector) {
  if (auto fast = fastArray(env, vector.data(), vector.size())) return *fast;
  return writeArray(env, vector.data(), vector.size(),
                    [env](float value) { return Napi::Number::New(env, value); });
}

Napi::Array matrixToJsArrays(Napi::Env env, const Matrix<float>& matrix) {
  if (auto fast = fastMatrix(env, matrix)) return *fast;
  return writeMatrix(env, matrix, [env](float value) { return Napi::Number::New(env, value); });
}

// The element type selects the fastArrays overload, so ids get the range scan that floats do not
// need.
Napi::Array matrixToJsArrays(Napi::Env env, const Matrix<std::uint64_t>& ids) {
  if (auto fast = fastMatrix(env, ids)) return *fast;
  return writeMatrix(env, ids, [env](std::uint64_t id) { return idToJs(env, id); });
}

}  // namespace quiver
