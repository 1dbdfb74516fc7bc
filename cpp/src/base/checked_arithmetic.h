// Size arithmetic that reports overflow instead of wrapping, for every byte count computed
// before an allocation or a copy.
#pragma once

#include <cstdint>
#include <optional>

namespace quiver {

// a * b, or nothing when the product does not fit in 64 bits.
inline std::optional<std::uint64_t> checkedProduct(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// a + b, or nothing when the sum does not fit in 64 bits.
inline std::optional<std::uint64_t> checkedSum(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

}  // namespace quiver
