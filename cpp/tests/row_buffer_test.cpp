/*
 * Checks that RowBuffer collects rows one at a time or in blocks, hands them over as one Matrix
 * through take, and reports unequal row lengths only at that point.
 */
#include "base/row_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "test_support.h"

namespace quiver {
namespace {

using test::messageOf;

TEST(RowBuffer, GathersRowsIntoOneMatrixAndIsEmptyAfterwards) {
  RowBuffer rows;
  rows.reserve(1000000000, 3);  // a promise of rows that never come reserves a bounded amount
  const float first[] = {1, 2, 3};
  // appendRow returns the place where the caller writes the new row's values.
  std::copy(first, first + 3, rows.appendRow(3));
  const std::vector<float> more = {4, 5, 6, 7, 8, 9};
  rows.appendRows(more.data(), 2, 3);
  EXPECT_EQ(rows.rows(), 3u);
  const Matrix<float> m = rows.take();
  ASSERT_EQ(m.rows(), 3);
  ASSERT_EQ(m.columns(), 3);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(m.data()[i], static_cast<float>(i + 1));
  EXPECT_EQ(rows.rows(), 0u);
  // The earlier take also cleared the column count, so the result is 0 by 0 and not 0 by 3.
  const Matrix<float> none = rows.take();
  EXPECT_EQ(none.rows(), 0);
  EXPECT_EQ(none.columns(), 0);
}

TEST(RowBuffer, NoRowsTakeTheDeclaredColumnCount) {
  RowBuffer rows;
  // With no rows there is no length to derive the width from.
  rows.setColumnsWhenEmpty(4);
  const Matrix<float> m = rows.take();
  EXPECT_EQ(m.rows(), 0);
  EXPECT_EQ(m.columns(), 4);
}

TEST(RowBuffer, RowsOfUnequalLengthsAreRefusedWhenTakenAsRowsToMatrixRefusesThem) {
  RowBuffer rows;
  rows.appendRow(2);
  rows.appendRow(2);
  rows.appendRow(5);
  rows.appendRow(1);  // only the first differing length is reported
  EXPECT_EQ(rows.rows(), 4u);
  EXPECT_EQ(messageOf([&] { rows.take(); }),
            "All vectors must be of the same size, but received vectors of size: 2 and 5.");
  // Throwing again shows that a refused take leaves the rows in the buffer.
  EXPECT_THROW(rows.take(), std::invalid_argument);
}

}  // namespace
}  // namespace quiver
