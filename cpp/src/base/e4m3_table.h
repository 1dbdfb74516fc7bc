// The decoding table of E4M3 bytes, built at compile time. The distance kernels read it
// directly so that decoding stays one load per component; everyone else calls decodeE4M3.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

namespace quiver {
namespace detail {

constexpr float e4m3Value(unsigned byte) {
  const unsigned sign = byte & 1u;
  const unsigned exponent = (byte >> 1) & 15u;
  const unsigned mantissa = byte >> 5;
  if (exponent == 15 && mantissa == 7) return std::numeric_limits<float>::quiet_NaN();
  float magnitude = 0.0f;
  if (exponent == 0) {
    magnitude = static_cast<float>(mantissa) / 1024.0f;
  } else {
    // (8 + M) * 2^(E - 10), built from exact powers of two.
    magnitude = static_cast<float>(8 + mantissa) / 1024.0f;
    for (unsigned i = 0; i < exponent; ++i) magnitude *= 2.0f;
  }
  return (sign != 0 && magnitude != 0.0f) ? -magnitude : magnitude;
}

constexpr std::array<float, 256> makeE4M3Table() {
  std::array<float, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) table[byte] = e4m3Value(byte);
  return table;
}

// The float value of every byte: +0.0 at 0x00 and 0x01, quiet NaN at 0xFE and 0xFF.
inline constexpr std::array<float, 256> kE4M3Table = makeE4M3Table();

}  // namespace detail
}  // namespace quiver
