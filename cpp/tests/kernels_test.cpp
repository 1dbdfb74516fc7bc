/*
 * Checks the distance kernels against a slow scalar reference, for float, signed 8-bit and E4M3
 * components. chooseKernel says how a count is split, referenceDistance computes the expected
 * value with that split, and kernelFor fetches the kernel under test for one path. Most checks
 * compare bit patterns rather than values, since the kernels are held to the exact order of
 * roundings and not to a tolerance. Tests that draw random data seed their own generator with a
 * fixed number, but it runs on through the loops, so adding a path, count or trial changes the
 * data that later iterations see.
 */
#include "distance/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "base/e4m3.h"
#include "distance/distance_space.h"
#include "test_support.h"

namespace quiver {
namespace {

using test::bitsOf;

// Copies the bytes with memcpy, since reading an integer through a float pointer would break the
// aliasing rules.
float fromBits(std::uint32_t bits) {
  float x = 0.0f;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// The reference has its own scales, spelled as bit patterns, so a changed constant in the kernel
// header cannot shift the expected values with it. KernelConstants pins the header's constants to
// the same bits.
const float kScale = fromBits(0x3C010204);         // 1/127
const float kProductScale = fromBits(0x38820610);  // 1/16129

// Per-type helpers for the reference: the value of a component and random components.
float valueOf(float x) { return x; }
// The raw integer, unscaled: the division by 127 or 16129 happens once per sum in finish, not per
// component.
float valueOf(std::int8_t x) { return static_cast<float>(x); }
float valueOf(E4M3 x) { return decodeE4M3(x.bits); }

// Declared without a body, so using a component type that has no specialisation fails to compile.
template <typename T>
struct Components;

template <>
struct Components<float> {
  // Mostly ordinary values; now and then a signed zero, a subnormal, a tiny normal or a
  // magnitude whose square or product overflows.
  static float random(std::mt19937& rng) {
    // Six of the forty equally likely picks are special, so about 85 percent of components are
    // ordinary.
    const int pick = std::uniform_int_distribution<int>(0, 39)(rng);
    const float sign = std::bernoulli_distribution(0.5)(rng) ? -1.0f : 1.0f;
    std::uniform_real_distribution<float> unit(1.0f, 2.0f);
    switch (pick) {
      case 0:
        return -0.0f;
      case 1:
        return 0.0f;
      case 2:
        // Evaluated from the left, so the first product already rounds to one or two smallest
        // subnormals and the result is 1000 or 2000 of them, well below the smallest normal number
        // at 2^23 of them.
        return sign * unit(rng) * std::numeric_limits<float>::denorm_min() * 1000.0f;
      case 3:
        return sign * unit(rng) * std::numeric_limits<float>::min();
      case 4:
        // The square, about 1e60, is beyond the float maximum of about 3.4e38 and becomes
        // infinite.
        return sign * unit(rng) * 1e30f;
      case 5:
        // The square is at most about 4e36 and still fits, but a product with a component of the
        // 1e30 case overflows.
        return sign * unit(rng) * 1e18f;
      default:
        return std::normal_distribution<float>(0.0f, 10.0f)(rng);
    }
  }
  static float nan() { return std::numeric_limits<float>::quiet_NaN(); }
};

template <>
struct Components<std::int8_t> {
  // Includes -128, one beyond the scale of 127, so differences reach 255 and products 16384.
  static std::int8_t random(std::mt19937& rng) {
    return static_cast<std::int8_t>(std::uniform_int_distribution<int>(-128, 127)(rng));
  }
};

template <>
struct Components<E4M3> {
  // Stops at 0xFD because 0xFE and 0xFF are the NaN bytes. Random vectors are therefore free of
  // NaN, which the tests that plant one NaN rely on.
  static E4M3 random(std::mt19937& rng) {
    return E4M3{static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 0xFD)(rng))};
  }
  static E4M3 nan() { return E4M3{0xFE}; }
};

// Failure messages print this as a number: 0 for Euclidean, 1 for InnerProduct.
enum class Kind { Euclidean, InnerProduct };

// The in-order sum of the terms of components [begin, end), one component at a time.
template <typename T>
float referenceSum(Kind kind, const T* a, const T* b, std::uint64_t begin, std::uint64_t end) {
  // Volatile makes each intermediate a stored single-precision value. Without it the compiler
  // could fuse the multiplication with the addition, or keep extra precision, and the result would
  // lack one of the roundings the kernels are compared on.
  volatile float sum = 0.0f;
  for (std::uint64_t i = begin; i < end; ++i) {
    const float x = valueOf(a[i]);
    const float y = valueOf(b[i]);
    volatile float term = 0.0f;
    if (kind == Kind::Euclidean) {
      const volatile float d = x - y;
      term = d * d;
    } else {
      term = x * y;
    }
    sum = sum + term;
  }
  return sum;
}

// Turns a raw sum into a distance. Only 8-bit sums are scaled: the Euclidean one by 1/127 twice,
// with a rounding after each step, the inner product by 1/16129 once. The two ways can differ in
// the last bit, so they must not be swapped. Example: 127 against -127 sums to 254^2 = 64516,
// which scales to 4.
template <typename T>
float finish(Kind kind, float sum) {
  if (kind == Kind::Euclidean) {
    if (std::is_same_v<T, std::int8_t>) {
      const volatile float once = sum * kScale;
      return once * kScale;
    }
    return sum;
  }
  if (std::is_same_v<T, std::int8_t>) {
    // Stored before the subtraction so that the two cannot be fused into one operation with a
    // single rounding.
    const volatile float scaled = sum * kProductScale;
    return 1.0f - scaled;
  }
  return 1.0f - sum;
}

// The distance as the kernel description gives it; prefix is K for a prefix-and-tail kernel
// and 0 for a single sum.
template <typename T>
float referenceDistance(Kind kind, const T* a, const T* b, std::uint64_t count,
                        std::uint64_t prefix) {
  // A prefix of 0 means one running sum, not an empty prefix followed by a tail.
  if (prefix == 0) return finish<T>(kind, referenceSum(kind, a, b, 0, count));
  const float p = referenceSum(kind, a, b, 0, prefix);
  const float t = referenceSum(kind, a, b, prefix, count);
  if (kind == Kind::Euclidean) {
    // 8-bit Euclidean halves are each scaled before they are added, whereas the inner product
    // below adds the raw halves and scales once. The order decides which roundings occur, so it is
    // part of the expected result.
    if (std::is_same_v<T, std::int8_t>) {
      const volatile float left = finish<T>(kind, p);
      const volatile float right = finish<T>(kind, t);
      return left + right;
    }
    return p + t;
  }
  const volatile float sum = p + t;
  return finish<T>(kind, sum);
}

// Both factories take the count because the kernel depends on it; the returned function must then
// be called with that same count.
template <typename T>
DistanceFunction<T> kernelFor(Kind kind, std::uint64_t count, KernelPath path) {
  return kind == Kind::Euclidean ? euclideanDistance<T>(count, path)
                                 : innerProductDistance<T>(count, path);
}

// Every kernel path this processor can run: the portable one always, AVX2 and AVX-512 where
// available.
std::vector<KernelPath> kernelPaths() {
  // The portable path goes in without an availability check, so the list is never empty and the
  // loops over it run at least once.
  std::vector<KernelPath> paths = {KernelPath::Portable};
  for (KernelPath path : {KernelPath::Avx2, KernelPath::Avx512}) {
    if (kernelPathAvailable(path)) paths.push_back(path);
  }
  return paths;
}

// Used only in failure messages; the default branch covers the portable path.
std::string pathName(KernelPath path) {
  switch (path) {
    case KernelPath::Avx2:
      return "avx2";
    case KernelPath::Avx512:
      return "avx512";
    default:
      return "portable";
  }
}

// Counts with the prefix K their 8-bit kernel uses (0: one sum over everything).
struct CountCase {
  std::uint64_t count;
  std::uint64_t prefix;
};
// The prefix is exactly K components and the tail is all the rest, however long: 1001 splits into
// 128 and 873, not into 896 and 105. KernelChoice.Table checks these numbers against chooseKernel,
// so a new row must agree with it.
const CountCase kCountCases[] = {{0, 0},   {1, 0},    {2, 0},      {3, 0},     {4, 0},     {5, 4},
                                 {6, 4},   {7, 4},    {8, 0},      {9, 8},     {10, 8},    {15, 8},
                                 {16, 0},  {17, 16},  {18, 16},    {33, 32},   {63, 32},   {64, 0},
                                 {65, 64}, {127, 64}, {128, 0},    {129, 128}, {131, 128}, {192, 0},
                                 {200, 0}, {784, 0},  {1001, 128}, {4096, 0},  {4099, 128}};

// A random vector, or (correlated) a copy of `like` with about one component in ten redrawn,
// so that dot products grow large enough for rounding to matter.
template <typename T>
std::vector<T> randomVector(std::mt19937& rng, std::uint64_t count, const std::vector<T>* like) {
  std::vector<T> v(count);
  std::bernoulli_distribution redraw(0.1);
  for (std::uint64_t i = 0; i < count; ++i) {
    // The redraw is only drawn when `like` is given, and `like` must hold at least `count`
    // components.
    v[i] = like != nullptr && !redraw(rng) ? (*like)[i] : Components<T>::random(rng);
  }
  return v;
}

TEST(KernelChoice, Table) {
  struct Row {
    std::uint64_t count;
    KernelChoice expected;
  };
  // In these rows a block is the largest power of two from 4 to 128 that divides the count: 12
  // gives 4 and 784 = 16 * 49 gives 16. A count above 4 that 4 does not divide takes the largest
  // power of two below it as prefix, capped at 128. Zero is divisible by everything and gets 128,
  // while 1 to 3 are too short for either.
  const KernelKind B = KernelKind::Block, P = KernelKind::PrefixTail, L = KernelKind::Plain;
  const Row rows[] = {
      {0, {B, 128}},   {1, {L, 0}},     {2, {L, 0}},      {3, {L, 0}},         {4, {B, 4}},
      {5, {P, 4}},     {6, {P, 4}},     {7, {P, 4}},      {8, {B, 8}},         {9, {P, 8}},
      {12, {B, 4}},    {15, {P, 8}},    {16, {B, 16}},    {17, {P, 16}},       {24, {B, 8}},
      {32, {B, 32}},   {33, {P, 32}},   {48, {B, 16}},    {64, {B, 64}},       {65, {P, 64}},
      {96, {B, 32}},   {128, {B, 128}}, {129, {P, 128}},  {192, {B, 64}},      {200, {B, 8}},
      {256, {B, 128}}, {784, {B, 16}},  {1001, {P, 128}}, {1 << 20, {B, 128}},
  };
  for (const Row& row : rows) {
    const KernelChoice choice = chooseKernel(row.count);
    EXPECT_EQ(choice, row.expected) << row.count;
  }
  // Ties the hand-written prefixes of kCountCases to the real choice, as the tests below build
  // their expected values from them.
  for (const CountCase& c : kCountCases) {
    const KernelChoice choice = chooseKernel(c.count);
    EXPECT_EQ(choice.kind == KernelKind::PrefixTail ? choice.blockSize : 0, c.prefix) << c.count;
  }
}

TEST(KernelConstants, BitPatterns) {
  EXPECT_EQ(bitsOf(kFloat8Scale), 0x3C010204u);
  EXPECT_EQ(bitsOf(kFloat8ProductScale), 0x38820610u);
  // The squared scale has the same bits as the product scale, yet scaling a sum twice still rounds
  // twice, which is why finish keeps the two cases apart.
  EXPECT_EQ(bitsOf(kFloat8Scale * kFloat8Scale), 0x38820610u);
  EXPECT_EQ(kFloat8Scale, 1.0f / 127.0f);
  EXPECT_EQ(kFloat8ProductScale, 1.0f / 16129.0f);
}

// Empty fixture that only carries the component type; each TYPED_TEST runs once per entry of
// StoredTypes.
template <typename T>
class KernelTest : public ::testing::Test {};

// Gives the typed tests readable suffixes instead of the type's index; GoogleTest calls GetName
// with that index, which is not needed here.
struct StoredTypeName {
  template <typename T>
  static std::string GetName(int) {
    if (std::is_same_v<T, float>) return "Float32";
    if (std::is_same_v<T, std::int8_t>) return "Float8";
    return "E4M3";
  }
};

using StoredTypes = ::testing::Types<float, std::int8_t, E4M3>;
TYPED_TEST_SUITE(KernelTest, StoredTypes, StoredTypeName);

TYPED_TEST(KernelTest, MatchesTheReferenceBitForBit) {
  using T = TypeParam;
  std::mt19937 rng(1234);
  for (KernelPath path : kernelPaths()) {
    for (const CountCase& c : kCountCases) {
      // Float kernels are held to one running sum at every count; only the 8-bit types split into
      // prefix and tail.
      const std::uint64_t prefix = std::is_same_v<T, float> ? 0 : c.prefix;
      for (Kind kind : {Kind::Euclidean, Kind::InnerProduct}) {
        const DistanceFunction<T> distance = kernelFor<T>(kind, c.count, path);
        for (int trial = 0; trial < 4; ++trial) {
          const std::vector<T> a = randomVector<T>(rng, c.count, nullptr);
          // Even trials use independent vectors, odd ones a copy of `a` with about a tenth
          // redrawn.
          const std::vector<T> b = randomVector<T>(rng, c.count, trial % 2 == 0 ? nullptr : &a);
          const float expected = referenceDistance(kind, a.data(), b.data(), c.count, prefix);
          // Comparing bits tells -0 from +0 and lets a NaN match an identical NaN, neither of
          // which a float comparison does.
          EXPECT_EQ(bitsOf(distance(a.data(), b.data(), c.count)), bitsOf(expected))
              << pathName(path) << " count " << c.count << " kind " << static_cast<int>(kind)
              << " trial " << trial;
        }
      }
    }
  }
}

// Every batch size from 1 to 40 (whole passes and every tail) over the lengths that start
// and end the kernels' steps, each distance against the reference, on every path.
TYPED_TEST(KernelTest, BatchesMatchTheReferenceBitForBit) {
  using T = TypeParam;
  const std::uint64_t lengths[] = {0,  1,  2,  3,   7,   8,   9,   15,  16,
                                   17, 31, 64, 127, 128, 129, 255, 784, 1000};
  constexpr std::size_t kSlots = 40;
  std::mt19937 rng(99);
  for (KernelPath path : kernelPaths()) {
    for (const std::uint64_t count : lengths) {
      const KernelChoice choice = chooseKernel(count);
      const std::uint64_t prefix =
          !std::is_same_v<T, float> && choice.kind == KernelKind::PrefixTail ? choice.blockSize : 0;
      // Slot j starts j % 7 bytes past a multiple of 8, so loads are neither aligned to a
      // vector register nor, for floats, to a component: the records of a view lie in its
      // file at such addresses. Every other slot is correlated with the query.
      const std::vector<T> query = randomVector<T>(rng, count, nullptr);
      // Leaves at least 8 spare bytes after each vector, so a shift of up to 6 stays inside the
      // slot. Three floats take 12 bytes and get a stride of 24: slot 6 runs from byte 150 to 162,
      // before slot 7's region at 168.
      const std::size_t stride = (count * sizeof(T) + 15) / 8 * 8;
      std::vector<unsigned char> pool(stride * kSlots + 8);
      std::vector<std::vector<T>> copies;
      std::vector<const void*> slots;
      for (std::size_t j = 0; j < kSlots; ++j) {
        // The copies stay properly aligned for the reference, which reads them as T, while the
        // kernels get the shifted bytes in the pool.
        copies.push_back(randomVector<T>(rng, count, j % 2 == 0 ? nullptr : &query));
        unsigned char* start = pool.data() + j * stride + j % 7;
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (count > 0) std::memcpy(start, copies.back().data(), count * sizeof(T));
        slots.push_back(start);
      }
      for (Kind kind : {Kind::Euclidean, Kind::InnerProduct}) {
        const DistanceFunction<T> distance = kernelFor<T>(kind, count, path);
        std::vector<float> expected(kSlots);
        for (std::size_t j = 0; j < kSlots; ++j) {
          expected[j] = referenceDistance(kind, query.data(), copies[j].data(), count, prefix);
          // The single form is checked on the same shifted addresses, so a batch mismatch below
          // with no failure here points to the batch code.
          EXPECT_EQ(bitsOf(distance.single(query.data(), slots[j], count)), bitsOf(expected[j]))
              << pathName(path) << " count " << count << " slot " << j;
        }
        for (std::size_t n = 1; n <= kSlots; ++n) {
          // A fresh order each time, so that every slot meets every lane.
          std::vector<std::size_t> order(kSlots);
          for (std::size_t j = 0; j < kSlots; ++j) order[j] = j;
          std::shuffle(order.begin(), order.end(), rng);
          std::vector<const void*> vectors(n);
          for (std::size_t i = 0; i < n; ++i) vectors[i] = slots[order[i]];
          // One extra element with a value no distance is expected to take; it must survive the
          // call, which shows that the batch wrote no more than n results.
          std::vector<float> out(n + 1, -42.0f);
          distance.batch(query.data(), vectors.data(), n, count, out.data());
          for (std::size_t i = 0; i < n; ++i) {
            // Stops this test at the first mismatch, since a broken lane would otherwise repeat
            // the failure across many batch sizes.
            ASSERT_EQ(bitsOf(out[i]), bitsOf(expected[order[i]]))
                << pathName(path) << " count " << count << " kind " << static_cast<int>(kind)
                << " n " << n << " i " << i;
          }
          EXPECT_EQ(out[n], -42.0f) << "wrote past the end";
        }
      }
    }
  }
}

TYPED_TEST(KernelTest, CountZero) {
  using T = TypeParam;
  // One element although the count is 0, so the kernels get valid pointers.
  const T a[1] = {};
  const void* vectors[5] = {a, a, a, a, a};
  float out[5];
  const DistanceFunction<T> euclidean = euclideanDistance<T>(0);
  const DistanceFunction<T> inner = innerProductDistance<T>(0);
  EXPECT_EQ(euclidean(a, a, 0), 0.0f);
  // An empty sum is 0, and the inner-product distance is 1 minus the sum.
  EXPECT_EQ(inner(a, a, 0), 1.0f);
  euclidean.batch(a, vectors, 5, 0, out);
  for (float x : out) EXPECT_EQ(x, 0.0f);
  inner.batch(a, vectors, 5, 0, out);
  for (float x : out) EXPECT_EQ(x, 1.0f);
}

TYPED_TEST(KernelTest, DistanceToItselfIsZero) {
  using T = TypeParam;
  std::mt19937 rng(7);
  for (const CountCase& c : kCountCases) {
    std::vector<T> a(c.count);
    for (auto& x : a) x = Components<T>::random(rng);
    const DistanceFunction<T> euclidean = euclideanDistance<T>(c.count);
    // Each difference is +0 before it is squared, so even components around 1e30 cannot overflow
    // here and the result must be +0 with all bits clear.
    EXPECT_EQ(bitsOf(euclidean(a.data(), a.data(), c.count)), 0u) << c.count;
    const void* vectors[9] = {a.data(), a.data(), a.data(), a.data(), a.data(),
                              a.data(), a.data(), a.data(), a.data()};
    float out[9];
    euclidean.batch(a.data(), vectors, 9, c.count, out);
    for (float x : out) EXPECT_EQ(bitsOf(x), 0u) << c.count;
  }
}

// Expects a NaN in `a` and none needed in `b`. Both argument orders are tried, and the second
// batch vector is `a` itself, so one lane meets NaN on both sides. Only isnan is checked, not the
// bits.
template <typename T>
void expectNaNEverywhere(const DistanceFunction<T>& distance, const std::vector<T>& a,
                         const std::vector<T>& b, std::uint64_t count) {
  EXPECT_TRUE(std::isnan(distance(a.data(), b.data(), count))) << count;
  EXPECT_TRUE(std::isnan(distance(b.data(), a.data(), count))) << count;
  const void* vectors[9] = {b.data(), a.data(), b.data(), b.data(), b.data(),
                            b.data(), b.data(), b.data(), b.data()};
  // A short batch and a longer one: the kernels run passes of different widths.
  for (std::size_t n : {5, 9}) {
    float out[9];
    distance.batch(a.data(), vectors, n, count, out);
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(std::isnan(out[i])) << count << " n " << n;
  }
}

TEST(KernelEdgeCases, NaNComponentsMakeTheDistanceNaN) {
  std::mt19937 rng(5);
  for (KernelPath path : kernelPaths()) {
    // With 17 and 129 components the last one is the whole tail; with 1 all three positions
    // coincide.
    for (std::uint64_t count : {1, 3, 4, 7, 16, 17, 129, 192}) {
      // NaN in the first, a middle and the last component: prefix and tail both see it.
      for (std::uint64_t position : {std::uint64_t{0}, count / 2, count - 1}) {
        for (std::uint8_t nanByte : {0xFE, 0xFF}) {
          std::vector<E4M3> a(count), b(count);
          for (auto& x : a) x = Components<E4M3>::random(rng);
          for (auto& x : b) x = Components<E4M3>::random(rng);
          a[position].bits = nanByte;
          expectNaNEverywhere(euclideanDistance<E4M3>(count, path), a, b, count);
          expectNaNEverywhere(innerProductDistance<E4M3>(count, path), a, b, count);
        }
        // Finite constants, so a NaN result can only come from the planted component.
        std::vector<float> a(count, 0.5f), b(count, 0.25f);
        a[position] = std::numeric_limits<float>::quiet_NaN();
        expectNaNEverywhere(euclideanDistance<float>(count, path), a, b, count);
        expectNaNEverywhere(innerProductDistance<float>(count, path), a, b, count);
      }
    }
  }
}

// Every one of the 256 bytes, NaN bytes included, in every lane of every pass width and at
// positions on both sides of each kernel step: the batch gives the reference's bits, so a NaN
// byte gives the quiet NaN of the table, 0x7FC00000, and never one with its sign bit set.
TEST(KernelEdgeCases, EveryE4M3ByteGivesTheReferenceBits) {
  std::mt19937 rng(256);
  for (KernelPath path : kernelPaths()) {
    for (std::uint64_t count : {16, 37, 784}) {
      const std::uint64_t prefix =
          chooseKernel(count).kind == KernelKind::PrefixTail ? chooseKernel(count).blockSize : 0;
      const std::vector<E4M3> query = randomVector<E4M3>(rng, count, nullptr);
      for (Kind kind : {Kind::Euclidean, Kind::InnerProduct}) {
        const DistanceFunction<E4M3> distance = kernelFor<E4M3>(kind, count, path);
        // The counter is wider than a byte: an 8-bit one would wrap from 255 to 0 and the loop
        // would never end.
        for (unsigned byte = 0; byte < 256; ++byte) {
          constexpr std::size_t kVectors = 17;
          // Created at full size before any address is taken, so the pointers in `vectors` stay
          // valid.
          std::vector<std::vector<E4M3>> copies(kVectors, query);
          std::vector<const void*> vectors;
          for (std::size_t j = 0; j < kVectors; ++j) {
            // The step of 5 shares no factor with 16, so at count 16 the first 16 vectors put the
            // byte in 16 different positions. At 784 the highest position reached is 255 + 5 * 16
            // = 335.
            copies[j][(byte + 5 * j) % count].bits = static_cast<std::uint8_t>(byte);
            vectors.push_back(copies[j].data());
          }
          for (std::size_t n : {std::size_t{5}, kVectors}) {
            std::vector<float> out(n);
            distance.batch(query.data(), vectors.data(), n, count, out.data());
            for (std::size_t j = 0; j < n; ++j) {
              const float expected =
                  referenceDistance(kind, query.data(), copies[j].data(), count, prefix);
              ASSERT_EQ(bitsOf(out[j]), bitsOf(expected))
                  << pathName(path) << " count " << count << " byte " << byte << " n " << n
                  << " vector " << j;
            }
          }
        }
      }
    }
  }
}

// Float8 sums whose partial sums pass 2^24 round in single precision, so they must not be
// taken from exact integer arithmetic; sums that stay within it are exact either way.
TEST(KernelEdgeCases, Float8SumsBeyondTwoToTheTwentyFourRoundAsFloats) {
  struct Case {
    Kind kind;
    std::uint64_t count;
    std::int8_t a, b;
    bool rounds;  // whether the float sum differs from the exact one
  };
  // In the first case each term is 65025. After 258 terms the sum is 16776450, still below 2^24 =
  // 16777216. The 259th makes 16841475, an odd number where floats are 2 apart, so it rounds to
  // 16841476 and the running sum leaves the exact one.
  const Case cases[] = {
      {Kind::Euclidean, 784, 127, -128, true},        // 784 * 255^2
      {Kind::Euclidean, 258, 127, -128, false},       // 258 * 255^2 < 2^24
      {Kind::Euclidean, 1000, 127, -128, true},       // prefix-and-tail: 128 + 872 components
      {Kind::InnerProduct, 2000, 127, 127, true},     // 2000 * 127^2, prefix-and-tail
      {Kind::InnerProduct, 2048, 127, 127, true},     // one sum, beyond the unchecked count
      {Kind::InnerProduct, 2048, 127, -127, true},    // the same, negative
      {Kind::InnerProduct, 1024, -128, -128, false},  // exactly 2^24
  };
  std::mt19937 rng(3);
  for (KernelPath path : kernelPaths()) {
    for (const Case& c : cases) {
      const KernelChoice choice = chooseKernel(c.count);
      const std::uint64_t prefix = choice.kind == KernelKind::PrefixTail ? choice.blockSize : 0;
      const std::vector<std::int8_t> a(c.count, c.a), big(c.count, c.b);
      const std::vector<std::int8_t> small = randomVector<std::int8_t>(rng, c.count, nullptr);
      const float expected = referenceDistance(c.kind, a.data(), big.data(), c.count, prefix);
      // The exact sum, through one rounding at the end.
      const double term =
          c.kind == Kind::Euclidean ? (double(c.a) - c.b) * (double(c.a) - c.b) : double(c.a) * c.b;
      // The double product of these integers is exact, so the conversion to float is the only
      // rounding in this sum.
      const float exactSum = static_cast<float>(term * static_cast<double>(c.count));
      const float exact = prefix == 0 ? finish<std::int8_t>(c.kind, exactSum) : expected;
      // With a prefix, `exact` is just a copy of `expected`, so the `rounds` flag is only checked
      // for single sums. The check proves that the case really separates float summation from
      // integer summation.
      if (prefix == 0) {
        EXPECT_EQ(expected != exact, c.rounds) << c.count;
      }

      const DistanceFunction<std::int8_t> distance = kernelFor<std::int8_t>(c.kind, c.count, path);
      EXPECT_EQ(bitsOf(distance(a.data(), big.data(), c.count)), bitsOf(expected))
          << pathName(path) << " count " << c.count;
      // Batches mixing sums that round with sums that do not.
      for (std::size_t n = 1; n <= 20; ++n) {
        std::vector<const void*> vectors(n);
        // Every third vector, starting with the second, is the random one, so neighbouring lanes
        // of a pass carry sums of different size.
        for (std::size_t i = 0; i < n; ++i) vectors[i] = i % 3 == 1 ? small.data() : big.data();
        std::vector<float> out(n);
        distance.batch(a.data(), vectors.data(), n, c.count, out.data());
        const float other = referenceDistance(c.kind, a.data(), small.data(), c.count, prefix);
        for (std::size_t i = 0; i < n; ++i) {
          EXPECT_EQ(bitsOf(out[i]), bitsOf(i % 3 == 1 ? other : expected))
              << pathName(path) << " count " << c.count << " n " << n << " i " << i;
        }
      }
    }
  }
}

TEST(KernelEdgeCases, Float8SingleComponent) {
  const std::int8_t plus[] = {127}, minus[] = {-127}, zero[] = {0};
  // 127 * 127 = 16129 scales to exactly 1, so the distance is +0 with no rounding residue.
  EXPECT_EQ(bitsOf(innerProductDistance<std::int8_t>(1)(plus, plus, 1)), 0u);
  EXPECT_EQ(euclideanDistance<std::int8_t>(1)(plus, minus, 1), 4.0f);
  EXPECT_EQ(euclideanDistance<std::int8_t>(1)(plus, zero, 1), 1.0f);
}

TEST(KernelEdgeCases, E4M3ZeroBytesContributeNothing) {
  const E4M3 one{0x0E};
  // Both bytes must act as zero. The inner product is 0 * 1 + 1 * 1 + 0 * 448 = 1, and the
  // Euclidean sum is 1 + 0 + 448^2, so a zero stays zero even beside a large component.
  for (std::uint8_t zeroByte : {0x00, 0x01}) {
    const E4M3 a[] = {E4M3{zeroByte}, one, E4M3{zeroByte}};
    const E4M3 b[] = {one, one, E4M3{0xDE}};
    EXPECT_EQ(bitsOf(innerProductDistance<E4M3>(3)(a, b, 3)), 0u);  // 1 - 1
    EXPECT_EQ(euclideanDistance<E4M3>(3)(a, b, 3), 1.0f + 448.0f * 448.0f);
  }
}

// The prefix and the tail are rounded apart: with P = 2^24 and two tail terms of 1, the
// prefix-and-tail kernel gives 2^24 + 2, where one running sum would stay at 2^24.
TEST(KernelEdgeCases, PrefixAndTailAreRoundedApart) {
  const std::uint64_t count = 130;
  ASSERT_EQ(chooseKernel(count), (KernelChoice{KernelKind::PrefixTail, 128}));
  std::vector<E4M3> a(count, E4M3{0x00}), b(count, E4M3{0x00});
  for (int i = 0; i < 64; ++i) {
    a[i] = E4M3{encodeE4M3(256.0f)};
    b[i] = E4M3{encodeE4M3(-256.0f)};  // (256 + 256)^2 = 2^18, 64 times
  }
  // Components 128 and 129 are the first two past the prefix of 128; moving them below 128 would
  // put them in the prefix sum, where they vanish.
  a[128] = E4M3{encodeE4M3(1.0f)};
  a[129] = E4M3{encodeE4M3(1.0f)};
  const float expected = 16777216.0f + 2.0f;
  // Shows that the data tells the two methods apart: 2^24 + 1 lies halfway between two floats and
  // rounds back to 2^24, so a running sum loses both ones, while a separate tail adds them to 2
  // first.
  EXPECT_EQ(referenceSum(Kind::Euclidean, a.data(), b.data(), 0, count), 16777216.0f);
  const DistanceFunction<E4M3> distance = euclideanDistance<E4M3>(count);
  EXPECT_EQ(distance(a.data(), b.data(), count), expected);
  const void* vectors[8] = {b.data(), b.data(), b.data(), b.data(),
                            b.data(), b.data(), b.data(), b.data()};
  float out[8];
  distance.batch(a.data(), vectors, 8, count, out);
  for (float x : out) EXPECT_EQ(x, expected);
}

// Checks the sizes a space reports: three floats make 12 bytes, three 8-bit components make 3.
template <typename T>
void expectSpace(const DistanceSpace<T>& space, std::uint64_t count) {
  const std::uint64_t bytesPerComponent = std::is_same_v<T, float> ? 4 : 1;
  EXPECT_EQ(space.vectorByteSize(), bytesPerComponent * count);
  EXPECT_EQ(space.dimensionCount(), count);
}

TYPED_TEST(KernelTest, SpacesInstallTheKernelOfTheirCount) {
  using T = TypeParam;
  for (std::uint64_t count : {0, 1, 5, 16, 129, 192}) {
    const EuclideanDistanceSpace<T> euclidean(count);
    const InnerProductDistanceSpace<T> inner(count);
    expectSpace<T>(euclidean, count);
    expectSpace<T>(inner, count);
    // Compares function pointers, not results, so it holds only if a space picks its kernel with
    // the same count and default path as the free functions.
    EXPECT_EQ(euclidean.distanceFunction().single, euclideanDistance<T>(count).single);
    EXPECT_EQ(euclidean.distanceFunction().batch, euclideanDistance<T>(count).batch);
    EXPECT_EQ(inner.distanceFunction().single, innerProductDistance<T>(count).single);
    EXPECT_EQ(inner.distanceFunction().batch, innerProductDistance<T>(count).batch);
    EXPECT_NE(euclidean.distanceFunction().single, inner.distanceFunction().single);
  }
  // An inner-product space over 129 components (128 plus the augmentation component) runs
  // another kernel than one over 128.
  if (!std::is_same_v<T, float>) {
    EXPECT_NE(InnerProductDistanceSpace<T>(128).distanceFunction().single,
              InnerProductDistanceSpace<T>(129).distanceFunction().single);
  }
}

TEST(DistanceSpaces, UseTheKernelThroughTheBaseInterface) {
  const float a[] = {1.0f, 2.0f, 3.0f};
  const float b[] = {0.5f, -1.0f, 3.0f};
  const EuclideanDistanceSpace<float> euclidean(3);
  const DistanceSpace<float>& space = euclidean;
  const DistanceFunction<float> distance = space.distanceFunction();
  // All values here are exact in binary, so plain equality works: the differences are 0.5, 3 and
  // 0, giving 9.25, and the inner product is 7.5, giving -6.5.
  EXPECT_EQ(distance(a, b, space.dimensionCount()), 0.25f + 9.0f);
  const InnerProductDistanceSpace<float> inner(3);
  EXPECT_EQ(inner.distanceFunction()(a, b, 3), 1.0f - (0.5f - 2.0f + 9.0f));
}

}  // namespace
}  // namespace quiver
