/*
 * Checks the conversion of float vectors to Float32, Float8 and E4M3, both as given and scaled to
 * unit length, and then the same work through StorageTraits. The plain Float8 and E4M3 conversions
 * refuse finite values out of range before writing output, while the normalizing ones take finite
 * input of any magnitude. Expected values are bit patterns, worked numbers or reference formulas
 * kept in the test. Many comparisons are on bits, because stored vectors must not shift with a
 * change in the arithmetic.
 */
#include "base/storage_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/e4m3.h"
#include "test_support.h"

namespace quiver {
namespace {

using test::bitsOf;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInfinity = std::numeric_limits<float>::infinity();

// Widens the bytes to int, so that they compare with plain int lists and print as numbers in a
// failure.
std::vector<int> toFloat8Values(const std::vector<float>& in) {
  std::vector<std::int8_t> out(in.size());
  toFloat8(in.data(), in.size(), out.data());
  return std::vector<int>(out.begin(), out.end());
}

std::vector<int> normalizedFloat8Values(const std::vector<float>& in) {
  std::vector<std::int8_t> out(in.size());
  normalizedToFloat8(in.data(), in.size(), out.data());
  return std::vector<int>(out.begin(), out.end());
}

// Returns the encoded bytes and not decoded values, because a decoded NaN would compare equal to
// nothing.
std::vector<int> normalizedE4M3Bytes(const std::vector<float>& in) {
  std::vector<E4M3> out(in.size());
  normalizedToE4M3(in.data(), in.size(), out.data());
  std::vector<int> bytes;
  for (E4M3 b : out) bytes.push_back(b.bits);
  return bytes;
}

TEST(StorageConversion, Float8Bounds) {
  EXPECT_EQ(bitsOf(kFloat8Lower), 0xBF810204u);
  EXPECT_EQ(kFloat8Upper, 1.0f);
  EXPECT_EQ(bitsOf(kNormalizationEpsilon), 0x0DA24260u);
  // Decoding divides by 127, so -128 gives -128/127 = -1.007874. That is why the accepted range
  // reaches a little below -1 but ends at 1 exactly.
  EXPECT_EQ(bitsOf(decodeFloat8(-128)), 0xBF810204u);
  EXPECT_EQ(decodeFloat8(127), 1.0f);
  EXPECT_EQ(decodeFloat8(0), 0.0f);
  EXPECT_EQ(decodeFloat8(-63), -63.0f / 127.0f);
}

TEST(StorageConversion, ToFloat8Truncates) {
  // Values are multiplied by 127 and cut toward zero: 0.999 gives 126.87 and is stored as 126, and
  // -0.5 gives -63.5 and is stored as -63.
  EXPECT_EQ(toFloat8Values({1.0f, -1.0f, 0.999f, -0.5f}), (std::vector<int>{127, -127, 126, -63}));
  EXPECT_EQ(toFloat8Values({kFloat8Lower}), (std::vector<int>{-128}));
  // One step is 1/127, about 0.00787, so 0.0078 gives 0.99 and is cut to 0 on either side of zero.
  EXPECT_EQ(toFloat8Values({0.0f, -0.0f, 0.0078f, -0.0078f}), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(toFloat8Values({}), (std::vector<int>{}));
}

TEST(StorageConversion, ToFloat8StoresNaNAsZero) {
  // NaN is no range error, and the values around it are converted as usual.
  EXPECT_EQ(toFloat8Values({0.5f, kNaN, -kNaN, 1.0f}), (std::vector<int>{63, 0, 0, 127}));
}

TEST(StorageConversion, ToFloat8RangeErrors) {
  struct Case {
    std::vector<float> in;
    std::string message;
  };
  const std::string prefix =
      "One or more vectors contain values outside of [-1.007874, 1.000000]. ";
  // The message names the first offending value, not the worst: the third case reports index 2
  // although 7.0 follows it. Six decimals cannot show a single float step, so a value just past a
  // bound prints the same as the bound.
  const Case cases[] = {
      {{0.5f, 1.5f}, prefix + "Index: 1, invalid value: 1.500000"},
      {{-1.01f}, prefix + "Index: 0, invalid value: -1.010000"},
      {{0.0f, 0.0f, std::nextafter(1.0f, 2.0f), 7.0f},
       prefix + "Index: 2, invalid value: 1.000000"},
      {{std::nextafter(kFloat8Lower, -2.0f)}, prefix + "Index: 0, invalid value: -1.007874"},
      {{kInfinity}, prefix + "Index: 0, invalid value: inf"},
      {{1e20f}, prefix + "Index: 0, invalid value: 100000002004087734272.000000"},
  };
  for (const Case& c : cases) {
    // The fill of 42 shows whether anything was stored before the error. In the first case 0.5 is
    // valid and comes before the bad value, so converting while checking would overwrite it.
    std::vector<std::int8_t> out(c.in.size(), 42);
    try {
      toFloat8(c.in.data(), c.in.size(), out.data());
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::domain_error& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    EXPECT_EQ(out, std::vector<std::int8_t>(c.in.size(), 42)) << "output written before the error";
  }
}

TEST(StorageConversion, NormalizedToFloat8) {
  // The norm is 5, so the components are 0.6 * 127 = 76.2 and 0.8 * 127 = 101.6, both cut toward
  // zero.
  EXPECT_EQ(normalizedFloat8Values({3.0f, 4.0f}), (std::vector<int>{76, 101}));
  // A zero vector has no direction to keep and stays zero.
  EXPECT_EQ(normalizedFloat8Values({0.0f, 0.0f}), (std::vector<int>{0, 0}));
  EXPECT_EQ(normalizedFloat8Values({-2.0f, 0.0f, 0.0f}), (std::vector<int>{-127, 0, 0}));
  EXPECT_EQ(normalizedFloat8Values({1000.0f, 0.0f}), (std::vector<int>{127, 0}));
}

// Across tiny magnitudes, where the single-precision sum of squares underflows (for [1e-20, 0]
// the old formula scaled the component to 133), the result stays a unit vector.
TEST(StorageConversion, NormalizedToFloat8OfTinyVectorsIsUnitLength) {
  EXPECT_EQ(normalizedFloat8Values({1e-20f, 0.0f}), (std::vector<int>{127, 0}));
  EXPECT_EQ(normalizedFloat8Values({-1e-20f, 0.0f}), (std::vector<int>{-127, 0}));
  // The range starts where the square, 1e-60, is zero in float and ends where it is an ordinary
  // number, 1e-30, so it also passes through the subnormal sums between them.
  for (float x = 1e-30f; x < 1e-15f; x *= 1.5f) {
    const std::vector<int> single = normalizedFloat8Values({x, 0.0f});
    EXPECT_GE(single[0], 126) << x;  // truncation may lose the last step
    EXPECT_EQ(single[1], 0) << x;
    const std::vector<int> pair = normalizedFloat8Values({-x, x});  // 127 / sqrt(2) = 89.8
    EXPECT_TRUE(pair[0] >= -89 && pair[0] <= -88) << x << ": " << pair[0];
    EXPECT_TRUE(pair[1] >= 88 && pair[1] <= 89) << x << ": " << pair[1];
  }
}

TEST(StorageConversion, NormalizedToFloat8StoresNaNAsZero) {
  // One NaN or infinite component spoils the norm, so the ordinary 1 beside it is stored as 0 too.
  EXPECT_EQ(normalizedFloat8Values({kNaN, 1.0f}), (std::vector<int>{0, 0}));
  EXPECT_EQ(normalizedFloat8Values({kInfinity, 1.0f}), (std::vector<int>{0, 0}));
}

TEST(StorageConversion, NormalizeFloat32) {
  // The fill of 7 shows that zeros are really written for a zero vector, not that the output is
  // left alone.
  std::vector<float> out(3, 7.0f);
  const std::vector<float> zero{0.0f, 0.0f, 0.0f};
  normalizeFloat32(zero.data(), zero.size(), out.data());
  EXPECT_EQ(out, zero);

  const std::vector<float> in{3.0f, 4.0f};
  std::vector<float> unit(2);
  normalizeFloat32(in.data(), in.size(), unit.data());
  // The expected values repeat the formula in float; 0.6f and 0.8f could differ from it in the
  // last bit.
  const float inv = 1.0f / (5.0f + 1e-30f);
  EXPECT_EQ(bitsOf(unit[0]), bitsOf(inv * 3.0f));
  EXPECT_EQ(bitsOf(unit[1]), bitsOf(inv * 4.0f));
  EXPECT_EQ(in, (std::vector<float>{3.0f, 4.0f}));

  // Input and output may be the same array, which requires the norm to be complete before the
  // first component is overwritten.
  std::vector<float> inPlace = in;
  normalizeFloat32(inPlace.data(), inPlace.size(), inPlace.data());
  EXPECT_EQ(inPlace, unit);
}

TEST(StorageConversion, ToE4M3) {
  const std::vector<float> in{1.0f, -1.0f, 448.0f, -448.0f, 0.3f, kNaN, kInfinity, -kInfinity};
  std::vector<E4M3> out(in.size());
  toE4M3(in.data(), in.size(), out.data());
  // Infinities are no range error here, unlike in toFloat8(): they share the byte 0xFE with NaN.
  // The pairs for 1 and 448 show the sign in the lowest bit.
  const std::vector<int> expected{0x0E, 0x0F, 0xDE, 0xDF, encodeE4M3(0.3f), 0xFE, 0xFE, 0xFE};
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i].bits, expected[i]) << i;
}

TEST(StorageConversion, ToE4M3RangeErrorWritesNothing) {
  // The bad value comes last, so an encoder that wrote as it checked would already have replaced
  // the first two fill bytes.
  const std::vector<float> in{1.0f, 2.0f, 449.0f};
  std::vector<E4M3> out(in.size(), E4M3{0x55});
  try {
    toE4M3(in.data(), in.size(), out.data());
    ADD_FAILURE() << "no error";
  } catch (const std::domain_error& error) {
    EXPECT_STREQ(error.what(), "E4M3 cannot represent values outside of [-448, 448].");
  }
  for (E4M3 b : out) EXPECT_EQ(b.bits, 0x55);
}

TEST(StorageConversion, NormalizedToE4M3OneNonZeroComponent) {
  // A lone component becomes 1 or -1 whatever its magnitude. The square of 1e-23 is 1e-46, which
  // is zero in float, and 1e6 lies beyond the 448 that a plain conversion accepts.
  for (float c : {1e-23f, 1e-6f, 0.001f, 1.0f, 3.0f, 447.0f, 1e6f}) {
    for (std::size_t position = 0; position < 3; ++position) {
      std::vector<float> in(3, 0.0f);
      in[position] = c;
      std::vector<int> expected(3, 0);
      expected[position] = 0x0E;
      EXPECT_EQ(normalizedE4M3Bytes(in), expected) << c << " at " << position;
      in[position] = -c;
      expected[position] = 0x0F;
      EXPECT_EQ(normalizedE4M3Bytes(in), expected) << -c << " at " << position;
    }
  }
}

// The single-precision formula would scale [1e-23, 1e-23] to about 1e7 per component, beyond
// the encoder's range; the unit vector is encoded instead.
TEST(StorageConversion, NormalizedToE4M3NeverThrows) {
  const int half = encodeE4M3(0.70710678f);
  EXPECT_EQ(normalizedE4M3Bytes({1e-23f, 1e-23f}), (std::vector<int>{half, half}));
  EXPECT_EQ(normalizedE4M3Bytes({0.0f, 0.0f}), (std::vector<int>{0x00, 0x00}));
  // NaN spreads to the whole vector as it does for Float8, but E4M3 can hold it and stores 0xFE
  // where Float8 stores 0.
  EXPECT_EQ(normalizedE4M3Bytes({kNaN, 1.0f}), (std::vector<int>{0xFE, 0xFE}));
  const float inv = 1.0f / (5.0f + 1e-30f);
  EXPECT_EQ(normalizedE4M3Bytes({3.0f, -4.0f}),
            (std::vector<int>{encodeE4M3(inv * 3.0f), encodeE4M3(inv * -4.0f)}));
}

// The single-precision unit-length formulas as they always were: one float accumulator,
// inv = 1 / (sqrt(sum) + 1e-30), each component scaled by inv.
struct SinglePrecisionFormulas {
  // For a sum of 0 this gives 1e30 and not infinity, so zero components stay 0 when scaled and do
  // not turn into NaN.
  static float inverse(float sum) { return 1.0f / (std::sqrt(sum) + 1e-30f); }
  static float sumOfSquares(const std::vector<float>& x) {
    float sum = 0.0f;
    for (float v : x) sum += v * v;
    return sum;
  }
  // Float8 divides by 127 before squaring, which makes this sum smaller than sumOfSquares() by a
  // factor of 16129. One sum can therefore be normal when the other is not, and the test below
  // checks each by itself.
  static float float8Sum(const std::vector<float>& x) {
    float sum = 0.0f;
    for (float v : x) sum += (v / 127.0f) * (v / 127.0f);
    return sum;
  }
};

// Wherever the single-precision sum of squares is a normal, finite number, the stored forms
// keep their bits, so existing files and answers do not change.
TEST(StorageConversion, NormalisationKeepsTheSinglePrecisionBitsOfOrdinaryVectors) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // At most 300 squares of up to 1e34 add up to 3e36, short of the float limit of 3.4e38, so a sum
  // can leave the normal range only at the low end.
  std::uniform_real_distribution<float> exponent(-17.0f, 17.0f);
  std::uniform_int_distribution<std::size_t> length(1, 300);
  std::size_t compared = 0;
  for (int v = 0; v < 3000; ++v) {
    const float scale = std::pow(10.0f, exponent(rng));
    std::vector<float> x(length(rng));
    // About one component in eight is exactly zero. A vector of nothing else has sum 0, which
    // isnormal() leaves out.
    for (float& c : x) c = (rng() % 8 == 0) ? 0.0f : unit(rng) * scale;
    const float sum = SinglePrecisionFormulas::sumOfSquares(x);
    const float sum8 = SinglePrecisionFormulas::float8Sum(x);
    if (std::isnormal(sum)) {
      ++compared;
      const float inv = SinglePrecisionFormulas::inverse(sum);
      std::vector<float> unitLength(x.size());
      normalizeFloat32(x.data(), x.size(), unitLength.data());
      const std::vector<int> bytes = normalizedE4M3Bytes(x);
      for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(bitsOf(unitLength[i]), bitsOf(inv * x[i])) << v << ", " << i;
        ASSERT_EQ(bytes[i], encodeE4M3(inv * x[i])) << v << ", " << i;
      }
    }
    if (std::isnormal(sum8)) {
      const float inv = SinglePrecisionFormulas::inverse(sum8);
      const std::vector<int> bytes = normalizedFloat8Values(x);
      for (std::size_t i = 0; i < x.size(); ++i) {
        // The order of the steps matters: each one rounds, and cancelling the two factors of 127
        // could move a product across an integer and change the stored value.
        const int expected = static_cast<int>(((x[i] / 127.0f) * inv) * 127.0f);
        ASSERT_EQ(bytes[i], expected) << v << ", " << i;
      }
    }
  }
  // Without this, the test would still pass if hardly any vector reached the comparison.
  EXPECT_GT(compared, 2500u);
}

// Vectors whose single-precision sum of squares underflows or overflows become unit vectors
// in every storage form: Float32 has norm 1 to float precision, E4M3 encodes that unit vector,
// and Float8 holds each of its components to within one step of 1/127.
TEST(StorageConversion, ExtremeVectorsBecomeUnitVectors) {
  const float largest = std::numeric_limits<float>::max();
  const float tiniest = std::numeric_limits<float>::denorm_min();
  // The squares overflow for components such as 1e20 and vanish for those such as 1e-23. In the
  // vector of 1000 times 1e-22, each square is a subnormal 1e-44, and even their sum of 1e-41
  // stays subnormal.
  const std::vector<std::vector<float>> cases = {
      {1e20f, 0.0f},
      {-3e19f, 4e19f},
      {largest, largest},
      {largest, -largest, largest, 1.0f},
      {1e-23f, 1e-23f, 1e-23f, 1e-23f},
      {1e-20f, 0.0f},
      {tiniest, 0.0f},
      {tiniest, -tiniest, 0.0f},
      {1e-30f, -1e-25f, 0.0f},
      {1e-40f, 3e-41f},
      std::vector<float>(1000, 1e-22f),
      std::vector<float>(1000, -1e37f),
  };
  for (const std::vector<float>& x : cases) {
    SCOPED_TRACE(testing::PrintToString(x));
    std::vector<float> y(x.size());
    normalizeFloat32(x.data(), x.size(), y.data());
    // Summing in double keeps the rounding of up to 1000 additions out of the check.
    double norm = 0.0;
    for (float c : y) norm += static_cast<double>(c) * c;
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-6);
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(std::signbit(y[i]), std::signbit(x[i])) << i;
      // No nonzero component may be lost: the 1 beside three of the largest floats becomes about
      // 1.7e-39, a subnormal that must not turn into 0.
      EXPECT_EQ(y[i] == 0.0f, x[i] == 0.0f) << i;
    }
    const std::vector<int> e4m3 = normalizedE4M3Bytes(x);
    const std::vector<int> float8 = normalizedFloat8Values(x);
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(e4m3[i], encodeE4M3(y[i])) << i;
      // The cut toward zero loses less than one step, hence the strict bound.
      EXPECT_LT(std::fabs(decodeFloat8(static_cast<std::int8_t>(float8[i])) - y[i]), 1.0f / 127)
          << i;
    }
  }
}

TEST(StorageTraits, TypesAndNames) {
  EXPECT_EQ(StorageTraits<float>::type, StorageDataType::Float32);
  EXPECT_EQ(StorageTraits<std::int8_t>::type, StorageDataType::Float8);
  EXPECT_EQ(StorageTraits<E4M3>::type, StorageDataType::E4M3);
  EXPECT_STREQ(StorageTraits<float>::name, "Float32");
  EXPECT_STREQ(StorageTraits<std::int8_t>::name, "Float8");
  EXPECT_STREQ(StorageTraits<E4M3>::name, "E4M3");
}

TEST(StorageTraits, ConvertAndDecode) {
  const std::vector<float> in{0.25f, -1.0f, 0.999f};

  std::vector<float> copied(in.size());
  StorageTraits<float>::convert(in.data(), in.size(), copied.data());
  EXPECT_EQ(copied, in);
  EXPECT_EQ(StorageTraits<float>::decode(-0.75f), -0.75f);

  std::vector<std::int8_t> bytes(in.size());
  StorageTraits<std::int8_t>::convert(in.data(), in.size(), bytes.data());
  // 0.25 gives 31.75 and is cut to 31, just as toFloat8() would store it.
  EXPECT_EQ(bytes, (std::vector<std::int8_t>{31, -127, 126}));
  EXPECT_EQ(StorageTraits<std::int8_t>::decode(-127), -1.0f);
  const float outOfRange[] = {2.0f};
  EXPECT_THROW(StorageTraits<std::int8_t>::convert(outOfRange, 1, bytes.data()), std::domain_error);

  std::vector<E4M3> small(in.size());
  StorageTraits<E4M3>::convert(in.data(), in.size(), small.data());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(small[i].bits, encodeE4M3(in[i]));
    EXPECT_EQ(StorageTraits<E4M3>::decode(small[i]), decodeE4M3(small[i].bits));
  }
  const float tooLarge[] = {500.0f};
  EXPECT_THROW(StorageTraits<E4M3>::convert(tooLarge, 1, small.data()), std::domain_error);
}

TEST(StorageTraits, NormalizeAndConvertUseTheUnitLengthForms) {
  const std::vector<float> in{3.0f, 4.0f};
  std::vector<float> unit(2), expectedUnit(2);
  StorageTraits<float>::normalizeAndConvert(in.data(), 2, unit.data());
  normalizeFloat32(in.data(), 2, expectedUnit.data());
  EXPECT_EQ(unit, expectedUnit);

  std::vector<std::int8_t> bytes(2);
  StorageTraits<std::int8_t>::normalizeAndConvert(in.data(), 2, bytes.data());
  EXPECT_EQ(bytes, (std::vector<std::int8_t>{76, 101}));

  std::vector<E4M3> small(2);
  StorageTraits<E4M3>::normalizeAndConvert(in.data(), 2, small.data());
  // E4M3 encodes the Float32 unit vector, so the components computed above give the expected
  // bytes.
  EXPECT_EQ(small[0].bits, encodeE4M3(unit[0]));
  EXPECT_EQ(small[1].bits, encodeE4M3(unit[1]));
}

TEST(StorageTraits, Norms) {
  const std::vector<float> in{3.0f, 4.0f, 0.5f};
  // The volatile sum makes the compiler store each partial result as a float, in order, so it
  // cannot vectorize this reference loop or carry extra precision from one step to the next.
  volatile float sum = 0.0f;
  for (float x : in) sum = sum + x * x;
  EXPECT_EQ(bitsOf(StorageTraits<float>::norm(in.data(), in.size())), bitsOf(std::sqrt(sum)));
  EXPECT_EQ(bitsOf(StorageTraits<E4M3>::norm(in.data(), in.size())), bitsOf(std::sqrt(sum)));

  // E4M3 shares the Float32 norm of the original values, but the Float8 norm is taken over
  // components divided by 127.
  volatile float scaled = 0.0f;
  for (float x : in) {
    const float t = x / 127.0f;
    scaled = scaled + t * t;
  }
  EXPECT_EQ(bitsOf(StorageTraits<std::int8_t>::norm(in.data(), in.size())),
            bitsOf(std::sqrt(scaled)));
  // 9 + 16 = 25 is exact in float, so plain equality holds here. A length of 0 gives norm 0.
  EXPECT_EQ(StorageTraits<float>::norm(in.data(), 2), 5.0f);
  EXPECT_EQ(StorageTraits<float>::norm(in.data(), 0), 0.0f);
}

}  // namespace
}  // namespace quiver
