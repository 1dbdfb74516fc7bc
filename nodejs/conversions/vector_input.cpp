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

namespace {

std::size_t columnsOf(std::int32_t dimensions) {
  return dimensions > 0 ? static_cast<std::size_t>(dimensions) : 0;
}

// The row count of a flat typed array of `length` values; throws the RangeError of toRows
// unless they are whole rows.
std::size_t wholeRows(Napi::Env env, std::size_t length, std::int32_t dimensions,
                      const std::string& member) {
  const std::size_t columns = columnsOf(dimensions);
  if (columns == 0 || length % columns != 0) {
    throw Napi::RangeError::New(
        env, member + " expected a Float32Array or Float64Array of rows of " +
                 std::to_string(dimensions) + " values each; got " + std::to_string(length) +
                 " values, which is not a multiple of " + std::to_string(dimensions) + ".");
  }
  return length / columns;
}

// Appends array element `element` to rows as its next row: a typed array's values, or an
// array's numbers read through Node-API; anything else throws the TypeError `notARow`.
void appendElement(Napi::Env env, const Napi::Value& element, RowBuffer& rows,
                   const std::string& notARow) {
  if (isFloatTypedArray(element)) {
    appendTypedRow(element.As<Napi::TypedArray>(), rows);
    return;
  }
  if (!element.IsArray()) throw Napi::TypeError::New(env, notARow);
  const std::vector<float> row = jsArrayToVector(element.As<Napi::Array>());
  std::copy(row.begin(), row.end(), rows.appendRow(row.size()));
}

// Elements [first, length) of the array `outer`, appended one by one.
void appendElements(Napi::Env env, const Napi::Array& outer, std::uint32_t first, RowBuffer& rows,
                    const std::string& notARow) {
  for (std::uint32_t i = first; i < outer.Length(); ++i) {
    Napi::HandleScope scope(env);
    appendElement(env, outer.Get(i), rows, notARow);
  }
}

RowBuffer flatRows(const Napi::TypedArray& flat, std::int32_t dimensions,
                   const std::string& member) {
  const std::size_t columns = columnsOf(dimensions);
  const std::size_t count = wholeRows(flat.Env(), flat.ElementLength(), dimensions, member);
  RowBuffer rows;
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

// A Float32Array whose values may stay in place for the length of a synchronous call: not
// over a SharedArrayBuffer (napi_is_arraybuffer says no to those), which another thread may
// write meanwhile.
bool isUnsharedFloat32Array(const Napi::Value& value) {
  if (!value.IsTypedArray()) return false;
  const auto array = value.As<Napi::TypedArray>();
  return array.TypedArrayType() == napi_float32_array && array.ArrayBuffer().IsArrayBuffer();
}

}  // namespace

RowBuffer toRows(const Napi::Value& value, std::int32_t dimensions, const std::string& member,
                 const std::string& notARow) {
  const Napi::Env env = value.Env();
  if (isFloatTypedArray(value)) return flatRows(value.As<Napi::TypedArray>(), dimensions, member);
  RowBuffer rows;
  if (readRowsFast(env, value, columnsOf(dimensions), rows)) return rows;
  rows = RowBuffer();
  const auto outer = value.As<Napi::Array>();
  rows.reserve(outer.Length(), columnsOf(dimensions));
  appendElements(env, outer, 0, rows, notARow);
  return rows;
}

BatchRows toBatchRows(const Napi::Value& value, std::int32_t dimensions, const std::string& member,
                      const std::string& notARow) {
  const Napi::Env env = value.Env();
  BatchRows batch;
  batch.dimensions_ = dimensions;
  batch.member_ = member;
  if (isUnsharedFloat32Array(value)) {
    wholeRows(env, value.As<Napi::TypedArray>().ElementLength(), dimensions, member);
    batch.flat_ = value;
    return batch;
  }
  if (isFloatTypedArray(value)) {
    batch.copied_ = flatRows(value.As<Napi::TypedArray>(), dimensions, member);
    return batch;
  }
  RowBuffer& rows = batch.copied_;
  if (readRowsFast(env, value, columnsOf(dimensions), rows)) return batch;
  rows = RowBuffer();
  // Float32Array rows are kept in place for as long as they come; the first row of another
  // kind has them copied and the rest read as toRows reads them.
  const auto outer = value.As<Napi::Array>();
  for (std::uint32_t i = 0; i < outer.Length(); ++i) {
    const Napi::Value element = outer.Get(i);
    if (isUnsharedFloat32Array(element)) {
      batch.inPlace_.push_back(element);
      continue;
    }
    rows.reserve(outer.Length(), columnsOf(dimensions));
    for (const napi_value row : batch.inPlace_) {
      appendTypedRow(Napi::TypedArray(env, row), rows);
    }
    batch.inPlace_.clear();
    appendElement(env, element, rows, notARow);
    appendElements(env, outer, i + 1, rows, notARow);
    break;
  }
  return batch;
}

void BatchRows::bind(Napi::Env env) {
  if (flat_ != nullptr) {
    const Napi::TypedArrayOf<float> flat(env, flat_);
    rows_ = Matrix<float>::checkedCount(
        static_cast<std::int64_t>(wholeRows(env, flat.ElementLength(), dimensions_, member_)));
    columns_ = dimensions_;
    flatData_ = flat.Data();
    return;
  }
  if (inPlace_.empty()) {
    taken_ = copied_.take();
    return;
  }
  rowData_.resize(inPlace_.size());
  std::size_t columns = 0;
  for (std::size_t r = 0; r < inPlace_.size(); ++r) {
    const Napi::TypedArrayOf<float> row(env, inPlace_[r]);
    if (r == 0) columns = row.ElementLength();
    if (row.ElementLength() != columns) throwUnequalRows(columns, row.ElementLength());
    rowData_[r] = row.Data();
  }
  rows_ = Matrix<float>::checkedCount(static_cast<std::int64_t>(rowData_.size()));
  columns_ = Matrix<float>::checkedCount(static_cast<std::int64_t>(columns));
}

RowView BatchRows::view() const {
  if (flat_ != nullptr) return RowView::contiguous(flatData_, rows_, columns_);
  if (!inPlace_.empty()) return RowView::scattered(rowData_.data(), rows_, columns_);
  return taken_;
}

}  // namespace quiver
