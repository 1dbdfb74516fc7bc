// RowBuffer: the rows of a batch gathered one after another into one contiguous buffer, for
// callers that read a batch row by row (the binding reads JavaScript rows this way). The rows
// become a Matrix<float> without another copy. Their lengths are judged only when the matrix
// is taken, so that a caller can finish reading (and raise its own reading errors) first.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "base/matrix.h"

namespace quiver {

class RowBuffer {
 public:
  RowBuffer() = default;

  // Reserves room for `rows` rows of `columns` values, at most `most` values: a row count from
  // outside may promise more rows than really come.
  void reserve(std::size_t rows, std::size_t columns, std::size_t most = kMaxReservedValues);

  // Room for the next row of `length` values, zero-filled; valid until the next call.
  float* appendRow(std::size_t length);
  // Appends `rows` rows of `columns` values each, stored one after another at `values`.
  void appendRows(const float* values, std::size_t rows, std::size_t columns);

  std::size_t rows() const { return rows_; }

  // The column count of the matrix when no row comes (else that matrix is 0 x 0).
  void setColumnsWhenEmpty(std::size_t columns) { columnsWhenEmpty_ = columns; }

  // The rows as a matrix of rows() x (the first row's length), 0 x setColumnsWhenEmpty()'s
  // count for no rows; the buffer
  // is left empty. Throws std::invalid_argument, with the message of rowsToMatrix, for the
  // first row whose length differs from the first row's, and std::length_error for shapes a
  // matrix cannot hold.
  Matrix<float> take();

  static constexpr std::size_t kMaxReservedValues = std::size_t{1} << 20;

 private:
  std::vector<float> values_;
  std::size_t rows_ = 0;
  std::size_t columns_ = 0;                   // the first row's length
  std::optional<std::size_t> unequalLength_;  // the first length that differs from it
  std::size_t columnsWhenEmpty_ = 0;
};

}  // namespace quiver
