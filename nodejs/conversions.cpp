/*
 * Converts numbers, labels, vectors and matrices between JavaScript and C++ through two array
 * templates, one per direction, which take the conversion of a single element as a callable.
 * Reading collects converted elements in a std::vector; writing fills a new array from a pointer
 * and a count, and a matrix repeats that for each row. Labels inside lists and matrices pass
 * through the same toLabel and labelToNumber as single ones, so both forms follow one rule.
 */
#include "conversions.h"

#include <algorithm>
#include <cstddef>

namespace quiver {

namespace {

// An array's length says nothing about how many elements it really holds (a sparse array
// of length 2^32 - 1 has none), so the up-front reservation is bounded; a vector that is
// really longer grows as its elements convert.
constexpr std::uint32_t kMaxReservedElements = 1u << 16;

template <typename T, typename Convert>
std::vector<T> readArray(const Napi::Array& array, Convert convert) {
  // The element handles are released when the array is read.
  Napi::HandleScope scope(array.Env());
  std::vector<T> result;
  result.reserve(std::min(array.Length(), kMaxReservedElements));
  for (std::uint32_t i = 0; i < array.Length(); ++i) {
    result.push_back(convert(array.Get(i)));
  }
  return result;
}

template <typename T, typename Convert>
Napi::Array writeArray(Napi::Env env, const T* elements, std::size_t count, Convert convert) {
  // Each convert call makes a new handle. This scope frees them on return, and only the array is
  // escaped to the caller.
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
    // Opened per row, after rows was created outside it: the row's handle can go once Set has
    // stored the row, so 1000 rows never hold 1000 handles at once.
    Napi::HandleScope scope(env);
    rows.Set(static_cast<std::uint32_t>(r),
             writeArray(env, matrix.row(r), static_cast<std::size_t>(matrix.columns()), convert));
  }
  return rows;
}

}  // namespace

bool isObject(const Napi::Value& value) {
  // Node-API reports functions and null as types of their own, so functions must be named here
  // while null drops out.
  const napi_valuetype type = value.Type();
  return type == napi_object || type == napi_function;
}

std::int32_t toInt32(const Napi::Value& value) { return value.As<Napi::Number>().Int32Value(); }

std::uint32_t toUint32(const Napi::Value& value) { return value.As<Napi::Number>().Uint32Value(); }

std::uint8_t toLow8(const Napi::Value& value) {
  // The mask wraps instead of refusing: 300 reads as 44 and -1 as 255.
  return static_cast<std::uint8_t>(toUint32(value) & 0xffu);
}

std::int64_t toInt64(const Napi::Value& value) { return value.As<Napi::Number>().Int64Value(); }

std::uint64_t toLabel(const Napi::Value& value) {
  return static_cast<std::uint64_t>(toInt64(value));
}

Napi::Number labelToNumber(Napi::Env env, std::uint64_t label) {
  // Doubles above 2^53 skip integers, so 2^53 + 1 arrives as 2^53.
  return Napi::Number::New(env, static_cast<double>(label));
}

std::vector<float> jsArrayToVector(const Napi::Array& array) {
  return readArray<float>(array, [](const Napi::Value& element) {
    return static_cast<float>(element.As<Napi::Number>().DoubleValue());
  });
}

Napi::Array vectorToJsArray(Napi::Env env, const std::vector<float>& vector) {
  return writeArray(env, vector.data(), vector.size(),
                    [env](float value) { return Napi::Number::New(env, value); });
}

std::vector<std::uint64_t> jsArrayToLabels(const Napi::Array& array) {
  return readArray<std::uint64_t>(array, toLabel);
}

Napi::Array labelsToJsArray(Napi::Env env, const std::vector<std::uint64_t>& labels) {
  return writeArray(env, labels.data(), labels.size(),
                    [env](std::uint64_t label) { return labelToNumber(env, label); });
}

Napi::Array matrixToJsArrays(Napi::Env env, const Matrix<float>& matrix) {
  return writeMatrix(env, matrix, [env](float value) { return Napi::Number::New(env, value); });
}

Napi::Array matrixToJsArrays(Napi::Env env, const Matrix<std::uint64_t>& matrix) {
  return writeMatrix(env, matrix, [env](std::uint64_t label) { return labelToNumber(env, label); });
}

}  // namespace quiver
