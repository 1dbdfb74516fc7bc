// The one-byte floating-point element of E4M3 storage.
//
// Bit layout from the least significant bit: sign (bit 0), exponent E (bits 1-4), mantissa
// M (bits 5-7); so 1.0 is 0x0E and -1.0 is 0x0F. E = 0 encodes M * 2^-10 (no negative zero);
// E = 15, M = 7 (0xFE, 0xFF) is NaN; finite values span [-448, 448]. There are no infinities.
#pragma once

#include <cstdint>

namespace quiver {

// A stored E4M3 component: exactly one byte, copied as is into records and files.
struct E4M3 {
  std::uint8_t bits = 0;
};
static_assert(sizeof(E4M3) == 1, "E4M3 must occupy exactly one byte");

// The float value of a byte, by table lookup. 0x01 is +0.0; 0xFE and 0xFF are the quiet NaN
// 0x7FC00000.
float decodeE4M3(std::uint8_t byte);

// Rounds x to the nearest E4M3 value (ties to an even mantissa within an exponent). NaN and
// infinities become 0xFE. Throws std::domain_error "E4M3 cannot represent values outside of
// [-448, 448]." for finite values outside that range.
std::uint8_t encodeE4M3(float x);

}  // namespace quiver
