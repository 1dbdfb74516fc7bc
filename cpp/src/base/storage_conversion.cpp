#include "base/storage_conversion.h"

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

// The sum of squares of the values Float8 components stand for, in[i] / 127.
float float8SumOfSquares(const float* in, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float t = in[i] / 127.0f;
    sum += t * t;
  }
  return sum;
}

float inverseNorm(float sumSquares) {
  return 1.0f / (std::sqrt(sumSquares) + kNormalizationEpsilon);
}

// Truncation toward zero of a value already known to be a number within [-128, 127].
std::int8_t truncateToInt8(float x) { return static_cast<std::int8_t>(static_cast<int>(x)); }

// Whether the single-precision formula normalises a vector whose sum of squares is `sum`: a
// normal, finite sum gives a faithful norm, and so does 0 for a vector of zeros (which stays
// zero). A NaN sum comes from NaN components, which no formula mends. Otherwise (a subnormal
// or zero sum of a non-zero vector, or an infinite one) the sum has lost the vector's scale.
bool singlePrecisionNormHolds(float sum, const float* in, std::size_t n) {
  if (std::isnormal(sum) || std::isnan(sum)) return true;
  if (sum != 0.0f) return false;
  return std::all_of(in, in + n, [](float x) { return x == 0.0f; });
}

// The norm in double precision, where the square of every float is a normal, finite number
// and sums of them stay finite.
double normInDouble(const float* in, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(in[i]) * in[i];
  return std::sqrt(sum);
}

}  // namespace

void toFloat8(const float* in, std::size_t n, std::int8_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const float x = in[i];
    if (x > kFloat8Upper || x < kFloat8Lower) {
      throw std::domain_error("One or more vectors contain values outside of [" +
                              sixDecimals(kFloat8Lower) + ", " + sixDecimals(kFloat8Upper) +
                              "]. Index: " + std::to_string(i) +
                              ", invalid value: " + sixDecimals(x));
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float x = in[i];
    out[i] = std::isnan(x) ? std::int8_t{0} : truncateToInt8(x * 127.0f);
  }
}

void normalizedToFloat8(const float* in, std::size_t n, std::int8_t* out) {
  const float sum = float8SumOfSquares(in, n);
  const bool single = singlePrecisionNormHolds(sum, in, n);
  const float inv = single ? inverseNorm(sum) : 0.0f;
  const double norm = single ? 0.0 : normInDouble(in, n);
  for (std::size_t i = 0; i < n; ++i) {
    const float q =
        single ? ((in[i] / 127.0f) * inv) * 127.0f : static_cast<float>(in[i] / norm * 127.0);
    out[i] = std::isnan(q) ? std::int8_t{0} : truncateToInt8(q);
  }
}

void toE4M3(const float* in, std::size_t n, E4M3* out) {
  for (std::size_t i = 0; i < n; ++i) {
    if (in[i] < -448.0f || in[i] > 448.0f) {
      if (!std::isinf(in[i])) {
        throw std::domain_error("E4M3 cannot represent values outside of [-448, 448].");
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) out[i].bits = encodeE4M3(in[i]);
}

void normalizedToE4M3(const float* in, std::size_t n, E4M3* out) {
  const float sum = sumOfSquares(in, n);
  if (!singlePrecisionNormHolds(sum, in, n)) {
    const double norm = normInDouble(in, n);
    for (std::size_t i = 0; i < n; ++i) out[i].bits = encodeE4M3(static_cast<float>(in[i] / norm));
    return;
  }
  const float inv = inverseNorm(sum);
  for (std::size_t i = 0; i < n; ++i) out[i].bits = encodeE4M3(inv * in[i]);
}

void normalizeFloat32(const float* in, std::size_t n, float* out) {
  const float sum = sumOfSquares(in, n);
  if (!singlePrecisionNormHolds(sum, in, n)) {
    const double norm = normInDouble(in, n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i] / norm);
    return;
  }
  const float inv = inverseNorm(sum);
  for (std::size_t i = 0; i < n; ++i) out[i] = inv * in[i];
}

float euclideanNorm(const float* in, std::size_t n) { return std::sqrt(sumOfSquares(in, n)); }

void StorageTraits<float>::convert(const float* in, std::size_t n, float* out) {
  if (n != 0 && in != out) std::memmove(out, in, n * sizeof(float));
}

float StorageTraits<std::int8_t>::norm(const float* in, std::size_t n) {
  return std::sqrt(float8SumOfSquares(in, n));
}

}  // namespace quiver
