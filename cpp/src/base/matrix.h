// Matrix<T>: the row-major batch type of the index (float rows for vectors and distances,
// 64-bit rows for ids). A new matrix of a given shape is zero-filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quiver {

template <typename T>
class Matrix {
 public:
  Matrix() = default;

  // Throws std::length_error when a count is negative or the element count cannot be
  // represented; std::bad_alloc when it cannot be allocated.
  Matrix(std::int64_t rows, std::int64_t columns)
      : rows_(checkedCount(rows)), columns_(checkedCount(columns)) {
    const auto r = static_cast<std::size_t>(rows_);
    const auto c = static_cast<std::size_t>(columns_);
    if (c != 0 && r > std::numeric_limits<std::size_t>::max() / sizeof(T) / c) {
      throw std::length_error("Matrix of " + std::to_string(rows) + " x " +
                              std::to_string(columns) + " elements is too large.");
    }
    data_.assign(r * c, T{});
  }

  // A matrix over `data`, which must hold exactly rows x columns elements (else
  // std::length_error, as for impossible shapes). The elements are moved, not copied.
  static Matrix adopt(std::int64_t rows, std::int64_t columns, std::vector<T> data) {
    Matrix matrix;
    matrix.rows_ = checkedCount(rows);
    matrix.columns_ = checkedCount(columns);
    const auto r = static_cast<std::size_t>(matrix.rows_);
    const auto c = static_cast<std::size_t>(matrix.columns_);
    if ((c != 0 && r > data.size() / c) || r * c != data.size()) {
      throw std::length_error("Matrix of " + std::to_string(rows) + " x " +
                              std::to_string(columns) + " elements cannot hold " +
                              std::to_string(data.size()) + " elements.");
    }
    matrix.data_ = std::move(data);
    return matrix;
  }

  std::int32_t rows() const { return rows_; }
  std::int32_t columns() const { return columns_; }
  // Elements from the start of one row to the next: always columns (a column's is 1).
  std::int32_t rowStride() const { return columns_; }

  T* row(std::int64_t r) {
    return data_.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(columns_);
  }
  const T* row(std::int64_t r) const {
    return data_.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(columns_);
  }
  T& at(std::int64_t r, std::int64_t c) { return row(r)[c]; }
  const T& at(std::int64_t r, std::int64_t c) const { return row(r)[c]; }

  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }

  // n as a row or column count: throws std::length_error "Matrix dimension out of range: {n}"
  // when it is negative or above the largest 32-bit count.
  static std::int32_t checkedCount(std::int64_t n) {
    if (n < 0 || n > std::numeric_limits<std::int32_t>::max()) {
      throw std::length_error("Matrix dimension out of range: " + std::to_string(n));
    }
    return static_cast<std::int32_t>(n);
  }

 private:
  std::int32_t rows_ = 0;
  std::int32_t columns_ = 0;
  std::vector<T> data_;
};

// Copies a list of equally long vectors into a matrix. An empty list gives 0 x 0. Throws
// std::invalid_argument "All vectors must be of the same size, but received vectors of size:
// {first} and {other}." for the first vector whose length differs from the first one's.
Matrix<float> rowsToMatrix(const std::vector<std::vector<float>>& rows);

// Throws the std::invalid_argument of rowsToMatrix for rows of the lengths `first` and `other`.
[[noreturn]] void throwUnequalRows(std::size_t first, std::size_t other);

}  // namespace quiver
