// The checks a caller's vector passes before the index stores or searches it: every
// component a finite number and, for an inner-product space, a norm whose square single
// precision can hold, so that no stored form, augmentation component or distance of an
// admitted vector is NaN. Each check throws ValueRangeError (index_errors.h) with a message
// naming the member and the vector; the message builders live here alone.
//
// The functions are pure and may be called concurrently.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quiver {

// Which vector of which call a message names: "addItem() vector" for a single-vector member,
// "addItems() row 3" for a row of a batch.
struct VectorOrigin {
  const char* member;  // the member's name, without parentheses
  bool batch;          // whether the vector is a row of a batch
  std::uint64_t row;   // the row, for a batch
};

// Throws ValueRangeError "{origin} component {i} is NaN; only finite numbers can be stored or
// searched." (Infinity and -Infinity likewise) for the first component that is not finite.
void requireFiniteComponents(const float* values, std::size_t n, const VectorOrigin& origin);

// Throws ValueRangeError "{origin} has a norm of {norm} whose square is beyond the float range;
// an InnerProduct index takes only vectors whose squared norm is a finite float." unless
// norm * norm is finite in single precision.
void requireSquarableNorm(float norm, const VectorOrigin& origin);

// Throws ValueRangeError "{origin} cannot be stored: its augmentation component against the
// index's largest norm {largestNorm} is not finite." unless `component` is finite (which fails
// only for a largest norm read from a file that no check of this kind guarded).
void requireFiniteAugmentation(float component, float largestNorm, const VectorOrigin& origin);

}  // namespace quiver
