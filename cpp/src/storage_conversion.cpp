/*
 * Converts float vectors to the stored element forms (float, int8 and E4M3), with or without
 * scaling them to unit length, and computes norms. The plain conversions to int8 and E4M3 check
 * the whole input before they write, so a throw leaves the output untouched. The normalizing
 * functions take one pass for the sum of squares and a second to apply the factor derived from it.
 */
#include "storage_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quiver {
namespace {

std::string sixDecimals(float x) {
  // The widest float in "%f" form, -3.4e38 with six decimals, takes 47 characters.
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(x));
  return text;
}

float sumOfSquares(const float* in, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += in[i] * in[i];
  return sum;
}

// For an all-zero vector the divisor is kNormalizationEpsilon alone, so there is no division by
// zero.
float inverseNorm(float sumSquares) {
  return 1.0f / (std::sqrt(sumSquares) + kNormalizationEpsilon);
}

// Truncation toward zero of a value already known to be a number within [-128, 127].
std::int8_t truncateToInt8(float x) { return static_cast<std::int8_t>(static_cast<int>(x)); }

}  // namespace

void toFloat8(const float* in, std::size_t n, std::int8_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const float x = in[i];
    // Both comparisons are false for NaN, which therefore passes here and is stored as 0 below.
    if (x > kFloat8Upper || x < kFloat8Lower) {
      throw std::domain_error("One or more vectors contain values outside of [" +
                              sixDecimals(kFloat8Lower) + ", " + sixDecimals(kFloat8Upper) +
                              "]. Index: " + std::to_string(i) +
                              ", invalid value: " + sixDecimals(x));
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float x = in[i];
    // Truncates rather than rounds: 0.5 gives 63.5 and is stored as 63, -0.5 as -63. NaN is caught
    // first because converting it to int is undefined.
    out[i] = std::isnan(x) ? std::int8_t{0} : truncateToInt8(x * 127.0f);
  }
}

void normalizedToFloat8(const float* in, std::size_t n, std::int8_t* out) {
  // The input is on the int8 scale, with 127 for 1.0. For {3, 4} the results are about 76.2 and
  // 101.6, stored as 76 and 101.
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float t = in[i] / 127.0f;
    sum += t * t;
  }
  const float inv = inverseNorm(sum);
  for (std::size_t i = 0; i < n; ++i) {
    const float q = ((in[i] / 127.0f) * inv) * 127.0f;
    // A single NaN makes the sum and so every q NaN, and the whole vector becomes 0.
    out[i] = std::isnan(q) ? std::int8_t{0} : truncateToInt8(std::clamp(q, -127.0f, 127.0f));
  }
}

void toE4M3(const float* in, std::size_t n, E4M3* out) {
  for (std::size_t i = 0; i < n; ++i) {
    if (in[i] < -448.0f || in[i] > 448.0f) {
      // Infinities are let through to encodeE4M3, as is NaN, for which both comparisons above are
      // false.
      if (!std::isinf(in[i])) {
        throw std::domain_error("E4M3 cannot represent values outside of [-448, 448].");
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) out[i].bits = encodeE4M3(in[i]);
}

void normalizedToE4M3(const float* in, std::size_t n, E4M3* out) {
  const float inv = inverseNorm(sumOfSquares(in, n));
  for (std::size_t i = 0; i < n; ++i) {
    // std::clamp passes a NaN through, and encodeE4M3 turns it into the NaN byte.
    out[i].bits = encodeE4M3(std::clamp(inv * in[i], -1.0f, 1.0f));
  }
}

void normalizeFloat32(const float* in, std::size_t n, float* out) {
  const float inv = inverseNorm(sumOfSquares(in, n));
  for (std::size_t i = 0; i < n; ++i) out[i] = inv * in[i];
}

float euclideanNorm(const float* in, std::size_t n) { return std::sqrt(sumOfSquares(in, n)); }

void StorageTraits<float>::convert(const float* in, std::size_t n, float* out) {
  // memmove allows the ranges to overlap.
  if (n != 0 && in != out) std::memmove(out, in, n * sizeof(float));
}

float StorageTraits<std::int8_t>::norm(const float* in, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float t = in[i] / 127.0f;
    sum += t * t;
  }
  return std::sqrt(sum);
}

}  // namespace quiver
