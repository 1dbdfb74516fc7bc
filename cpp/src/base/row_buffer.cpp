/*
 * Gathers rows in one growing vector and hands that vector to a matrix. Appending only records the
 * first mismatched length; take raises it.
 */
#include "base/row_buffer.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace quiver {

void RowBuffer::reserve(std::size_t rows, std::size_t columns, std::size_t most) {
  // Zero columns would divide by zero. With most = 1048576 and 1000 columns, at most 1048 rows are
  // reserved.
  const std::size_t mostRows = columns == 0 ? 0 : most / columns;
  values_.reserve(values_.size() + std::min(rows, mostRows) * columns);
}

float* RowBuffer::appendRow(std::size_t length) {
  if (rows_ == 0) {
    columns_ = length;
  } else if (length != columns_ && !unequalLength_) {
    unequalLength_ = length;
  }
  const std::size_t offset = values_.size();
  // Growing may move the storage, which invalidates pointers returned earlier.
  values_.resize(offset + length, 0.0f);
  ++rows_;
  return values_.data() + offset;
}

void RowBuffer::appendRows(const float* values, std::size_t rows, std::size_t columns) {
  if (rows == 0) return;
  // One row goes through appendRow so that the lengths are noted; the rest share its length.
  std::copy(values, values + columns, appendRow(columns));
  values_.insert(values_.end(), values + columns, values + rows * columns);
  // appendRow already counted the first row.
  rows_ += rows - 1;
}

Matrix<float> RowBuffer::take() {
  // Throws before anything is moved, so the rows stay in the buffer.
  if (unequalLength_) throwUnequalRows(columns_, *unequalLength_);
  const std::size_t columns = rows_ == 0 ? columnsWhenEmpty_ : columns_;
  Matrix<float> matrix = Matrix<float>::adopt(
      static_cast<std::int64_t>(rows_), static_cast<std::int64_t>(columns), std::move(values_));
  values_.clear();
  rows_ = 0;
  columns_ = 0;
  return matrix;
}

}  // namespace quiver
