// Small helpers shared by the C++ tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <random>
#include <string>

#include "base/matrix.h"
#include "test_streams.h"

namespace quiver::test {

// rows x columns values, uniform in [-1, 1).
inline Matrix<float> randomMatrix(std::size_t rows, std::int32_t columns, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  Matrix<float> matrix(static_cast<std::int64_t>(rows), columns);
  for (std::size_t i = 0; i < rows * static_cast<std::size_t>(columns); ++i) {
    matrix.data()[i] = value(rng);
  }
  return matrix;
}

// The bit pattern of a float, for exact comparisons.
inline std::uint32_t bitsOf(float x) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

// The message of the exception fn throws, or "" when it throws none.
template <typename Fn>
std::string messageOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// Expects fn to throw E with exactly the given message.
template <typename E, typename Fn>
void expectThrowWithMessage(Fn fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "expected an exception: " << message;
  } catch (const E& error) {
    EXPECT_EQ(error.what(), message);
  }
}

}  // namespace quiver::test
