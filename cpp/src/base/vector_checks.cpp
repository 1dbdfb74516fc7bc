/*
 * Refuses vectors whose values, norm or augmentation component single precision cannot hold. Each
 * check returns silently or throws, and shares the helpers that name the vector and print the
 * number.
 */
#include "base/vector_checks.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "base/index_errors.h"

namespace quiver {
namespace {

std::string describe(const VectorOrigin& origin) {
  std::string text = std::string(origin.member) + "() ";
  return origin.batch ? text + "row " + std::to_string(origin.row) : text + "vector";
}

// A non-finite value as a JavaScript caller writes it.
const char* nonFiniteName(float x) {
  if (std::isnan(x)) return "NaN";
  // NaN has already returned, so the sign alone tells the two infinities apart.
  return x > 0 ? "Infinity" : "-Infinity";
}

std::string sixDecimals(float x) {
  // The largest float prints as 39 digits, a point and six decimals, so 64 bytes also leave room
  // for a sign and the terminator.
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(x));
  return text;
}

}  // namespace

void requireFiniteComponents(const float* values, std::size_t n, const VectorOrigin& origin) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) {
      throw ValueRangeError(describe(origin) + " component " + std::to_string(i) + " is " +
                            nonFiniteName(values[i]) +
                            "; only finite numbers can be stored or searched.");
    }
  }
}

void requireSquarableNorm(float norm, const VectorOrigin& origin) {
  // The product is formed in float: a norm of 2e19 would square to 4e38, past the float maximum of
  // about 3.4e38, and becomes infinity.
  if (!std::isfinite(norm * norm)) {
    throw ValueRangeError(describe(origin) + " has a norm of " + sixDecimals(norm) +
                          " whose square is beyond the float range; an InnerProduct index takes "
                          "only vectors whose squared norm is a finite float.");
  }
}

void requireFiniteAugmentation(float component, float largestNorm, const VectorOrigin& origin) {
  if (!std::isfinite(component)) {
    throw ValueRangeError(describe(origin) +
                          " cannot be stored: its augmentation component against the index's "
                          "largest norm " +
                          sixDecimals(largestNorm) + " is not finite.");
  }
}

}  // namespace quiver
