#include "base/e4m3.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "base/e4m3_table.h"

namespace quiver {

float decodeE4M3(std::uint8_t byte) { return detail::kE4M3Table[byte]; }

std::uint8_t encodeE4M3(float x) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  const std::uint32_t exponent = (bits >> 23) & 0xFFu;
  // Most values, 2^-6 <= |x| < 2^8, without a branch on their bits: E = exponent - 120 and M
  // are the fields of one number 8E + M, so rounding M = 7 up carries into the next exponent.
  if (exponent - 121u <= 134u - 121u) {
    const std::uint32_t fraction = bits & 0x7FFFFFu;
    const std::uint32_t code = ((exponent - 120u) << 3) | (fraction >> 20);
    const std::uint32_t halfOrMore = (fraction >> 19) & 1u;
    const std::uint32_t aboveHalfOrOdd = ((fraction & 0x7FFFFu) != 0 ? 1u : 0u) | (code & 1u);
    const std::uint32_t rounded = code + (halfOrMore & aboveHalfOrOdd);
    return static_cast<std::uint8_t>((bits >> 31) + 2 * (rounded >> 3) + 32 * (rounded & 7u));
  }

  if (std::isnan(x) || std::isinf(x)) return 0xFE;
  if (x == 0.0f) return 0x00;
  if (x < -448.0f || x > 448.0f) {
    throw std::domain_error("E4M3 cannot represent values outside of [-448, 448].");
  }

  const std::uint32_t sign = x < 0.0f ? 1u : 0u;
  const std::uint32_t fraction = bits & 0x7FFFFFu;

  std::uint32_t e = 0;
  std::uint32_t m = 0;
  std::uint32_t rest = 0;  // the bits below the mantissa decide the rounding
  if (exponent <= 115) {
    return static_cast<std::uint8_t>(sign);
  } else if (exponent <= 119) {
    rest = (fraction + 0x800000u) >> (120 - exponent);
    m = (rest >> 20) & 7u;
  } else if (exponent == 120) {
    if (fraction >= 0x400000u || (fraction & (1u << 19)) != 0) {
      e = 1;
    } else {
      m = 7;
    }
    return static_cast<std::uint8_t>(sign + 2 * e + 32 * m);
  } else {
    // |x| <= 448 keeps the exponent at or below 135.
    e = exponent - 120;
    m = fraction >> 20;
    rest = fraction;
  }

  const bool halfOrMore = (rest & (1u << 19)) != 0;
  const bool aboveHalf = (rest & 0x7FFFFu) != 0;
  if (halfOrMore && (aboveHalf || (m & 1u) != 0)) {
    if (m < 7) {
      ++m;
    } else {
      m = 0;
      ++e;
    }
  }
  return static_cast<std::uint8_t>(sign + 2 * e + 32 * m);
}

}  // namespace quiver
