/*
 * Checks the shape limits, row-major layout and zero filling of Matrix, and the two ways of
 * building one from existing values: rowsToMatrix, which copies rows, and adopt, which takes a
 * flat list of elements.
 */
#include "base/matrix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "test_support.h"

namespace quiver {
namespace {

using test::messageOf;

TEST(Matrix, NewMatricesAreZeroFilledRowMajorAndRefuseImpossibleShapes) {
  Matrix<float> m(2, 3);
  EXPECT_EQ(m.rowStride(), 3);
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(m.at(r, c), 0.0f);
  }
  m.at(1, 2) = 7.0f;
  // Row 1, column 2 with a stride of 3 lies at 1 * 3 + 2 = 5.
  EXPECT_EQ(m.data()[5], 7.0f);
  EXPECT_EQ(m.row(1), m.data() + 3);

  EXPECT_EQ(messageOf([] { Matrix<float>(-1, 2); }), "Matrix dimension out of range: -1");
  EXPECT_THROW(Matrix<float>(2, std::int64_t{1} << 31), std::length_error);
  // Each dimension fits in 32 bits, but about 2^62 elements of 8 bytes need about 2^65 bytes, more
  // than 64 bits can count.
  const std::int64_t most = std::numeric_limits<std::int32_t>::max();
  EXPECT_THROW((Matrix<std::uint64_t>(most, most)), std::length_error);
}

TEST(RowsToMatrix, CopiesRowsAndRejectsRaggedOnes) {
  const Matrix<float> m = rowsToMatrix({{1, 2}, {3, 4}, {5, 6}});
  EXPECT_EQ(m.rows(), 3);
  EXPECT_EQ(m.columns(), 2);
  EXPECT_EQ(m.at(2, 1), 6.0f);
  const Matrix<float> empty = rowsToMatrix({});
  EXPECT_EQ(empty.rows(), 0);
  EXPECT_EQ(empty.columns(), 0);
  EXPECT_EQ(messageOf([] {
              rowsToMatrix({{1, 2}, {3}});
            }),
            "All vectors must be of the same size, but received vectors of size: 2 and 1.");
}

TEST(Matrix, AdoptsExactlyFittingElements) {
  const Matrix<float> m = Matrix<float>::adopt(2, 2, {1, 2, 3, 4});
  EXPECT_EQ(m.at(1, 0), 3.0f);
  // Three elements cannot fill the four cells of a 2 by 2 shape.
  EXPECT_THROW(Matrix<float>::adopt(2, 2, {1, 2, 3}), std::length_error);
  EXPECT_THROW(Matrix<float>::adopt(-1, 2, {}), std::length_error);
}

}  // namespace
}  // namespace quiver
