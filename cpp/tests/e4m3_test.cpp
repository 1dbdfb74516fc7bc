/*
 * Pins down an 8-bit float format by comparing the encoder and decoder with values worked out
 * independently. Decoding is checked for all 256 bytes against the bit fields, and encoding is
 * checked by round trips, listed cases and generated midpoints. Two rounding regimes are tested
 * apart: from 2^-6 up, and the small magnitudes below 2^-7. Not-a-number, infinities and finite
 * values out of range each have their own expected outcome.
 */
#include "base/e4m3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace quiver {
namespace {

using test::bitsOf;

// The value of a byte straight from its fields, by a different route than the library's table.
double fieldValue(unsigned byte) {
  // The sign is the lowest bit, the exponent the next four and the mantissa the top three. For
  // example 0xDE is 110 1111 0 in binary, so m = 6, e = 15 and s = 0, giving 1.75 * 2^8 = 448.
  const unsigned s = byte & 1, e = (byte >> 1) & 15, m = byte >> 5;
  // Exponent 0 has no implicit leading one: its values are multiples of 2^-10, so m = 7 gives
  // 0.0068359375. The next value up is e = 1, m = 0, which is 2^-6.
  const double magnitude = e == 0 ? std::ldexp(m, -10) : std::ldexp(1.0 + m / 8.0, int(e) - 7);
  return s != 0 ? -magnitude : magnitude;
}

void expectRangeError(float x) {
  try {
    encodeE4M3(x);
    ADD_FAILURE() << "no error for " << x;
  } catch (const std::domain_error& error) {
    EXPECT_STREQ(error.what(), "E4M3 cannot represent values outside of [-448, 448].");
  }
}

TEST(E4M3, DecodesEveryByteByItsFields) {
  for (unsigned byte = 0; byte < 256; ++byte) {
    const float value = decodeE4M3(static_cast<std::uint8_t>(byte));
    if (byte >= 0xFE) {
      // Compared as bits because a NaN is unequal even to itself.
      EXPECT_EQ(bitsOf(value), 0x7FC00000u) << byte;
    } else if (byte <= 1) {
      // Bits again, since -0.0f == 0.0f would hide a wrong sign; fieldValue(1) itself gives -0.0.
      EXPECT_EQ(bitsOf(value), 0u) << byte;  // +0.0, never -0.0
    } else {
      EXPECT_EQ(static_cast<double>(value), fieldValue(byte)) << byte;
    }
  }
}

TEST(E4M3, ValueSetShape) {
  std::set<float> nonNegative;
  float largest = 0.0f;
  for (unsigned byte = 0; byte < 254; ++byte) {
    const float value = decodeE4M3(static_cast<std::uint8_t>(byte));
    if (value >= 0.0f) nonNegative.insert(value);
    largest = std::max(largest, std::fabs(value));
  }
  // There are 127 even bytes below 254, zero among them. Byte 0x01 also decodes to +0.0 and so
  // adds nothing to the set.
  EXPECT_EQ(nonNegative.size(), 127u);
  EXPECT_EQ(largest, 448.0f);
  EXPECT_EQ(decodeE4M3(0x20), std::ldexp(1.0f, -10));
  EXPECT_EQ(decodeE4M3(0xE0), 0.0068359375f);
  EXPECT_EQ(decodeE4M3(0x02), 0.015625f);
  EXPECT_EQ(decodeE4M3(0xDE), 448.0f);
  EXPECT_EQ(decodeE4M3(0xDF), -448.0f);
}

TEST(E4M3, EveryByteRoundTrips) {
  for (unsigned byte = 0; byte < 256; ++byte) {
    // These three cannot come back as themselves: 0x01 decodes to +0.0, whose byte is 0x00, and
    // both NaN bytes encode to 0xFE.
    if (byte == 0x01 || byte == 0xFE || byte == 0xFF) continue;
    EXPECT_EQ(encodeE4M3(decodeE4M3(static_cast<std::uint8_t>(byte))), byte) << byte;
  }
  EXPECT_EQ(encodeE4M3(decodeE4M3(0x01)), 0x00);
  EXPECT_EQ(encodeE4M3(decodeE4M3(0xFE)), 0xFE);
  EXPECT_EQ(encodeE4M3(decodeE4M3(0xFF)), 0xFE);
}

TEST(E4M3, ListedEncodings) {
  struct Case {
    float x;
    float expected;
  };
  // These two are adjacent in the value set, with nothing representable between them.
  const float twoToMinus6 = 0.015625f;
  const float sevenTwoToMinus10 = 0.0068359375f;
  // The first two are exact midpoints: 1.0625 lies between mantissas 0 and 1 and goes down to 1.0,
  // while 1.1875 lies between mantissas 1 and 2 and goes up to 1.25.
  const Case cases[] = {
      {1.0625f, 1.0f},
      {1.1875f, 1.25f},
      {100.0f, 96.0f},
      {300.0f, 288.0f},
      {447.0f, 448.0f},
      {0.3f, 0.3125f},
      {std::ldexp(1.0f, -10), std::ldexp(1.0f, -10)},
      {std::ldexp(1.0f, -11), 0.0f},
      {1.5f * std::ldexp(1.0f, -11), std::ldexp(1.0f, -10)},
      {0.00732421875f, twoToMinus6},
      {std::nextafter(std::ldexp(1.0f, -7), 0.0f), twoToMinus6},
      {std::ldexp(1.0f, -7), sevenTwoToMinus10},
      {0.01f, sevenTwoToMinus10},
      {0.012f, twoToMinus6},
      {std::nextafter(0.00732421875f, 0.0f), sevenTwoToMinus10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeE4M3(encodeE4M3(c.x)), c.expected) << c.x;
    EXPECT_EQ(decodeE4M3(encodeE4M3(-c.x)), c.expected == 0.0f ? 0.0f : -c.expected) << -c.x;
  }
  EXPECT_EQ(encodeE4M3(1.0f), 0x0E);
  EXPECT_EQ(encodeE4M3(-1.0f), 0x0F);
  EXPECT_EQ(encodeE4M3(0.5f), 0x0C);
  EXPECT_EQ(encodeE4M3(448.0f), 0xDE);
  EXPECT_EQ(encodeE4M3(-448.0f), 0xDF);
  EXPECT_EQ(encodeE4M3(0.0f), 0x00);
  EXPECT_EQ(encodeE4M3(-0.0f), 0x00);
  // The sign bit survives when a nonzero negative value rounds to zero, unlike the input -0.0f
  // above, yet the byte still decodes to +0.0.
  EXPECT_EQ(encodeE4M3(-std::ldexp(1.0f, -12)), 0x01);
  EXPECT_EQ(bitsOf(decodeE4M3(0x01)), 0u);
}

TEST(E4M3, NotANumberAndInfinities) {
  EXPECT_EQ(encodeE4M3(std::numeric_limits<float>::quiet_NaN()), 0xFE);
  EXPECT_EQ(encodeE4M3(-std::numeric_limits<float>::quiet_NaN()), 0xFE);
  // Infinities become the NaN byte and do not throw, although they lie outside the range that
  // finite values are held to.
  EXPECT_EQ(encodeE4M3(std::numeric_limits<float>::infinity()), 0xFE);
  EXPECT_EQ(encodeE4M3(-std::numeric_limits<float>::infinity()), 0xFE);
  EXPECT_TRUE(std::isnan(decodeE4M3(0xFE)));
  EXPECT_TRUE(std::isnan(decodeE4M3(0xFF)));
}

TEST(E4M3, RangeErrors) {
  // The limit is exact: even the closest float above 448 is refused, not rounded back to it.
  expectRangeError(std::nextafter(448.0f, 1000.0f));
  expectRangeError(std::nextafter(-448.0f, -1000.0f));
  expectRangeError(1e10f);
  expectRangeError(-std::numeric_limits<float>::max());
}

// From 2^-6 up, values round to the nearer neighbour and an exact midpoint to the even
// mantissa, within an exponent and across exponents.
TEST(E4M3, RoundsToNearestWithTiesToEven) {
  std::vector<unsigned> positive;  // bytes of the positive values, in increasing order
  // Even bytes have a clear sign bit; 0xFE is left out because a NaN would break the sort's
  // ordering.
  for (unsigned byte = 0; byte < 254; byte += 2) positive.push_back(byte);
  // Byte order is not value order, as the mantissa sits in the high bits: 0x20 is 2^-10 but 0x02
  // is 2^-6.
  std::sort(positive.begin(), positive.end(),
            [](unsigned a, unsigned b) { return decodeE4M3(a) < decodeE4M3(b); });
  int checked = 0;
  for (std::size_t i = 0; i + 1 < positive.size(); ++i) {
    const float low = decodeE4M3(positive[i]);
    const float high = decodeE4M3(positive[i + 1]);
    if (low < 0.015625f) continue;
    const float middle = (low + high) / 2.0f;
    // Bit 5 is the lowest mantissa bit, and exactly one of two neighbours has it clear. Across
    // exponents, 1.875 has mantissa 7 and 2.0 has mantissa 0, so their midpoint 1.9375 goes to
    // 2.0.
    const unsigned even = ((positive[i] >> 5) & 1) == 0 ? positive[i] : positive[i + 1];
    // A negative value carries the sign bit even when it rounds to zero (byte 0x01).
    for (unsigned signBit : {0u, 1u}) {
      const float sign = signBit != 0 ? -1.0f : 1.0f;
      EXPECT_EQ(encodeE4M3(sign * middle), even + signBit) << sign * middle;
      EXPECT_EQ(encodeE4M3(sign * std::nextafter(middle, high)), positive[i + 1] + signBit)
          << sign * middle;
      EXPECT_EQ(encodeE4M3(sign * std::nextafter(middle, low)), positive[i] + signBit)
          << sign * middle;
    }
    ++checked;
  }
  // Exponents 1 to 14 give 8 values each and exponent 15 gives 7, so 119 values form 118
  // neighbouring pairs. The count shows that the skip above did not drop too many.
  EXPECT_EQ(checked, 118);
}

// Below 2^-7 the significand is shifted right before rounding and the bits shifted out are
// dropped, so only the bits that remain decide a tie.
TEST(E4M3, RoundsSmallMagnitudesOnTheShiftedSignificand) {
  const float step = std::ldexp(1.0f, -10);
  struct Case {
    float x;
    float expected;
  };
  // Ties go to the even multiple of step, so 2.5 gives 2 and 3.5 gives 4. The float just above 6.5
  // steps differs only in a dropped bit, so it is still a tie and gives 6; 6.5625 steps keeps its
  // extra bit and gives 7.
  const Case cases[] = {
      {0.5f * step, 0.0f},
      {1.5f * step, 2.0f * step},
      {2.5f * step, 2.0f * step},
      {3.5f * step, 4.0f * step},
      {6.5f * step, 6.0f * step},
      {std::nextafter(0.5f * step, 1.0f), 0.0f},  // the set bit is shifted out
      {(0.5f + 0.0625f) * step, step},            // a remaining bit below the half
      {std::nextafter(6.5f * step, 1.0f), 6.0f * step},
      {(6.5f + 0.0625f) * step, 7.0f * step},
      {std::nextafter(0.5f * step, 0.0f), 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeE4M3(encodeE4M3(c.x)), c.expected) << c.x;
  }
}

}  // namespace
}  // namespace quiver
