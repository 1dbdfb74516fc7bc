/*
 * Checks that all rows share the first one's length, then copies them into a single row-major
 * block.
 */
#include "base/matrix.h"

#include <algorithm>

namespace quiver {

Matrix<float> rowsToMatrix(const std::vector<std::vector<float>>& rows) {
  const std::size_t columns = rows.empty() ? 0 : rows.front().size();
  // Checking before allocating matters: the copy below writes each row's full length, so a longer
  // row would run past its slot.
  for (const auto& row : rows) {
    if (row.size() != columns) throwUnequalRows(columns, row.size());
  }
  Matrix<float> matrix(static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(columns));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::copy(rows[r].begin(), rows[r].end(), matrix.row(static_cast<std::int64_t>(r)));
  }
  return matrix;
}

void throwUnequalRows(std::size_t first, std::size_t other) {
  throw std::invalid_argument(
      "All vectors must be of the same size, but received vectors of size: " +
      std::to_string(first) + " and " + std::to_string(other) + ".");
}

}  // namespace quiver
