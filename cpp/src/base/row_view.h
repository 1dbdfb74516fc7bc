// RowView: the rows of a batch as the index reads them, without copying them: rows() rows of
// columns() floats, row r at row(r). The rows lie one after another in one block (a matrix, a
// caller's flat buffer) or each wherever it is (a list of row pointers). A view owns nothing:
// whoever makes it keeps the rows alive and unchanged for as long as the view is read, and a
// view made of a list of pointers also keeps that list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/matrix.h"

namespace quiver {

class RowView {
 public:
  // No rows and no columns.
  RowView() = default;
  // The rows of `matrix` (every matrix is a view of itself; the conversion is implicit).
  RowView(const Matrix<float>& matrix)  // NOLINT(google-explicit-constructor)
      : data_(matrix.data()), rows_(matrix.rows()), columns_(matrix.columns()) {}

  // `rows` rows of `columns` floats stored one after another from `data`.
  static RowView contiguous(const float* data, std::int32_t rows, std::int32_t columns) {
    RowView view;
    view.data_ = data;
    view.rows_ = rows;
    view.columns_ = columns;
    return view;
  }
  // rows[0 .. count - 1], each of `columns` floats.
  static RowView scattered(const float* const* rows, std::int32_t count, std::int32_t columns) {
    RowView view;
    view.pointers_ = rows;
    view.rows_ = count;
    view.columns_ = columns;
    return view;
  }

  std::int32_t rows() const { return rows_; }
  std::int32_t columns() const { return columns_; }
  const float* row(std::int64_t r) const {
    if (pointers_ != nullptr) return pointers_[r];
    return data_ + static_cast<std::size_t>(r) * static_cast<std::size_t>(columns_);
  }

 private:
  const float* data_ = nullptr;
  const float* const* pointers_ = nullptr;
  std::int32_t rows_ = 0;
  std::int32_t columns_ = 0;
};

}  // namespace quiver
