#include "conversions/vector_input.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "conversions/fast_paths.h"
#include "conversions/values.h"

namespace quiver {

namespace {

// Copies `count` values of a Float32Array or Float64Array, from element `first` on.
void copyValues(const Napi::TypedArray& values, std::size_t first, std::size_t count, float* out) {
  if (values.TypedArrayType() == napi_float32_array) {
    const float* in = values.As<Napi::TypedArrayOf<float>>().Data() + first;
    std::copy(in, in + count, out);
  } else {
    const double* in = values.As<Napi::TypedArrayOf<double>>().Data() + first;
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]);
  }
}

void appendTypedRow(const Napi::TypedArray& row, RowBuffer& rows) {
  const std::size_t length = row.ElementLength();
  copyValues(row, 0, length, rows.appendRow(length));
}

}  // namespace

bool isFloatTypedArray(const Napi::Value& value) {
  if (!value.IsTypedArray()) return false;
  const napi_typedarray_type type = value.As<Napi::TypedArray>().TypedArrayType();
  return type == napi_float32_array || type == napi_float64_array;
}

bool isVectorInput(const Napi::Value& value) { return value.IsArray() || isFloatTypedArray(value); }

bool isSingleVector(const Napi::Value& value, std::int32_t dimensions) {
  if (isFloatTypedArray(value)) {
    return dimensions >= 0 &&
           value.As<Napi::TypedArray>().ElementLength() == static_cast<std::size_t>(dimensions);
  }
  const auto array = value.As<Napi::Array>();
  return array.Length() > 0 && array.Get(0u).IsNumber();
}

namespace {

// Reads the rows of an array through the fast path, chunk after chunk; false (with some rows
// read) when the fast path is not installed or declines a row, and for no rows at all.
bool readRowsFast(Napi::Env env, const Napi::Value& array, std::size_t columns, RowBuffer& rows) {
  for (;;) {
    Napi::HandleScope scope(env);
    const auto chunk = fastReadRows(env, array, columns, rows.rows());
    if (!chunk) return false;
    const std::size_t count = chunk->ElementLength() / columns;
    if (count == 0) return rows.rows() > 0;
    // Rows that really came make the array's length worth believing (up to 256 MiB).
    if (rows.rows() == 0) {
      rows.reserve(array.As<Napi::Array>().Length(), columns, std::size_t{1} << 26);
    }
    rows.appendRows(chunk->Data(), count, columns);
  }
}

}  // namespace

std::vector<float> jsArrayToVector(const Napi::Array& array) {
  return readElements<float>(array, [](const Napi::Value& element, std::uint32_t) {
    return static_cast<float>(element.As<Napi::Number>().DoubleValue());
  });
}

std::vector<float> toVector(const Napi::Value& value, std::int32_t dimensions) {
  if (isFloatTypedArray(value)) {
    const auto values = value.As<Napi::TypedArray>();
    std::vector<float> vector(values.ElementLength());
    copyValues(values, 0, vector.size(), vector.data());
    return vector;
  }
  if (dimensions > 0) {
    if (const auto fast =
            fastReadVector(value.Env(), value, static_cast<std::size_t>(dimensions))) {
      return std::vector<float>(fast->Data(), fast->Data() + fast->ElementLength());
    }
  }
  return jsArrayToVector(value.As<Napi::Array>());
}

RowBuffer toRows(const Napi::Value& value, std::int32_t dimensions, const std::string& member,
                 const std::string& notARow) {
  const Napi::Env env = value.Env();
  const std::size_t columns = dimensions > 0 ? static_cast<std::size_t>(dimensions) : 0;
  RowBuffer rows;
  if (isFloatTypedArray(value)) {
    const auto flat = value.As<Napi::TypedArray>();
    const std::size_t length = flat.ElementLength();
    if (columns == 0 || length % columns != 0) {
      throw Napi::RangeError::New(
          env, member + " expected a Float32Array or Float64Array of rows of " +
                   std::to_string(dimensions) + " values each; got " + std::to_string(length) +
                   " values, which is not a multiple of " + std::to_string(dimensions) + ".");
    }
    const std::size_t count = length / columns;
    rows.reserve(count, columns);
    rows.setColumnsWhenEmpty(columns);
    if (flat.TypedArrayType() == napi_float32_array) {
      rows.appendRows(flat.As<Napi::TypedArrayOf<float>>().Data(), count, columns);
    } else {
      for (std::size_t r = 0; r < count; ++r) {
        copyValues(flat, r * columns, columns, rows.appendRow(columns));
      }
    }
    return rows;
  }
  if (readRowsFast(env, value, columns, rows)) return rows;
  rows = RowBuffer();
  const auto outer = value.As<Napi::Array>();
  rows.reserve(outer.Length(), columns);
  for (std::uint32_t i = 0; i < outer.Length(); ++i) {
    Napi::HandleScope scope(env);
    const Napi::Value element = outer.Get(i);
    if (isFloatTypedArray(element)) {
      appendTypedRow(element.As<Napi::TypedArray>(), rows);
      continue;
    }
    if (!element.IsArray()) throw Napi::TypeError::New(env, notARow);
    const std::vector<float> row = jsArrayToVector(element.As<Napi::Array>());
    std::copy(row.begin(), row.end(), rows.appendRow(row.size()));
  }
  return rows;
}

}  // namespace quiver
