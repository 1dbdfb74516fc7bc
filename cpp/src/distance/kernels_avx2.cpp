// Compiled with -mavx2 (and without fused multiply-add): everything but the two factories has
// internal linkage, so no AVX2 copy of a shared function can reach the rest of the library.
#include "distance/kernels_avx2.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "distance/kernel_terms.h"

namespace quiver {
namespace {

// Vectors per register group and per pass: two groups keep two chains of additions in flight.
constexpr std::size_t kGroupLanes = 8;
constexpr std::size_t kPassLanes = 16;

inline __m256 termVector(SquaredDifference, __m256 q, __m256 v) {
  const __m256 d = _mm256_sub_ps(q, v);
  return _mm256_mul_ps(d, d);
}
inline __m256 termVector(Product, __m256 q, __m256 v) { return _mm256_mul_ps(q, v); }

inline __m256 broadcastValue(const float* query, std::uint64_t i) {
  return _mm256_broadcast_ss(query + i);
}
inline __m256 broadcastValue(const std::int8_t* query, std::uint64_t i) {
  return _mm256_set1_ps(static_cast<float>(query[i]));
}
inline __m256 broadcastValue(const E4M3* query, std::uint64_t i) {
  return _mm256_broadcast_ss(kE4M3Values + query[i].bits);
}

// Component i of eight vectors, one per lane.
inline __m256 column(const float* const* v, std::uint64_t i) {
  return _mm256_setr_ps(elementAt(v[0], i), elementAt(v[1], i), elementAt(v[2], i),
                        elementAt(v[3], i), elementAt(v[4], i), elementAt(v[5], i),
                        elementAt(v[6], i), elementAt(v[7], i));
}
inline __m256 column(const std::int8_t* const* v, std::uint64_t i) {
  return _mm256_cvtepi32_ps(
      _mm256_setr_epi32(v[0][i], v[1][i], v[2][i], v[3][i], v[4][i], v[5][i], v[6][i], v[7][i]));
}
inline __m256 column(const E4M3* const* v, std::uint64_t i) {
  const float* t = kE4M3Values;
  return _mm256_setr_ps(t[v[0][i].bits], t[v[1][i].bits], t[v[2][i].bits], t[v[3][i].bits],
                        t[v[4][i].bits], t[v[5][i].bits], t[v[6][i].bits], t[v[7][i].bits]);
}

// Components i .. i + 7 of eight float vectors: the terms are formed along each vector and
// then transposed, so that the k-th term added to a lane is term i + k of that lane's vector.
template <typename Term>
inline __m256 addEightFloats(__m256 acc, __m256 q, const float* const* v, std::uint64_t i) {
  const __m256 r0 = termVector(Term{}, q, _mm256_loadu_ps(v[0] + i));
  const __m256 r1 = termVector(Term{}, q, _mm256_loadu_ps(v[1] + i));
  const __m256 r2 = termVector(Term{}, q, _mm256_loadu_ps(v[2] + i));
  const __m256 r3 = termVector(Term{}, q, _mm256_loadu_ps(v[3] + i));
  const __m256 r4 = termVector(Term{}, q, _mm256_loadu_ps(v[4] + i));
  const __m256 r5 = termVector(Term{}, q, _mm256_loadu_ps(v[5] + i));
  const __m256 r6 = termVector(Term{}, q, _mm256_loadu_ps(v[6] + i));
  const __m256 r7 = termVector(Term{}, q, _mm256_loadu_ps(v[7] + i));
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
  const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  // s_k holds terms k and k + 4 of rows 0-3 (or 4-7 for s_{k+4}).
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(s0, s4, 0x20));
  acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(s1, s5, 0x20));
  acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(s2, s6, 0x20));
  acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(s3, s7, 0x20));
  acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(s0, s4, 0x31));
  acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(s1, s5, 0x31));
  acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(s2, s6, 0x31));
  return _mm256_add_ps(acc, _mm256_permute2f128_ps(s3, s7, 0x31));
}

// E4M3 decoding in registers. A byte b = s + 2E + 32M decodes to a float whose low 16 bits
// are zero; its high byte H and the byte L below it come from table lookups on the two
// nibbles of b, lo = s + 2(E mod 8) and hi = E div 8 + 2M: for E >= 1, H = s·128 + (E + 120)
// div 2 = hLow[lo] + hHigh[hi] and L = (E mod 2)·128 + 16M = lLow[lo] | lHigh[hi]. For E = 0
// (lo < 2, hi even) the value M·2^-10 needs a correction that depends on M alone, and the
// bytes 0xFE and 0xFF are NaN, 0x7FC00000. Byte 0x01 decodes to -0.0 rather than +0.0, which
// no sum can tell apart: every sum starts at +0.0 and x + (-0.0) = x, 0 - (-0.0) = +0.0.
struct ByteTable {
  std::uint8_t bytes[32];
};

template <typename Entry>
constexpr ByteTable makeByteTable(Entry entry) {
  ByteTable table{};
  for (unsigned i = 0; i < 32; ++i) table.bytes[i] = static_cast<std::uint8_t>(entry(i % 16));
  return table;
}

// High and low byte of the float M·2^-10, M in 1..7: exponent 117 + floor(log2 M).
constexpr unsigned subnormalLog2(unsigned m) { return m >= 4 ? 2 : m >= 2 ? 1 : 0; }
constexpr unsigned subnormalHigh(unsigned m) { return m == 0 ? 0 : (117 + subnormalLog2(m)) >> 1; }
constexpr unsigned subnormalLow(unsigned m) {
  if (m == 0) return 0;
  const unsigned e = subnormalLog2(m);
  return (((117 + e) & 1) << 7) | (((m - (1u << e)) << (3 - e)) << 4);
}

constexpr ByteTable kHighFromLow =
    makeByteTable([](unsigned lo) { return ((lo & 1) << 7) | (60 + (lo >> 2)); });
constexpr ByteTable kHighFromHigh = makeByteTable([](unsigned hi) { return (hi & 1) << 2; });
constexpr ByteTable kLowFromLow = makeByteTable([](unsigned lo) { return ((lo >> 1) & 1) << 7; });
constexpr ByteTable kLowFromHigh = makeByteTable([](unsigned hi) { return (hi >> 1) << 4; });
constexpr ByteTable kZeroExponent = makeByteTable([](unsigned lo) { return lo < 2 ? 0xFF : 0; });
// What E = 0 adds to the bytes the normal formula gives (s·128 + 60 and 16M), modulo 256.
constexpr ByteTable kSubnormalHigh = makeByteTable(
    [](unsigned hi) { return (hi & 1) != 0 ? 0 : (subnormalHigh(hi >> 1) + 256 - 60) & 0xFF; });
constexpr ByteTable kSubnormalLow = makeByteTable([](unsigned hi) {
  return (hi & 1) != 0 ? 0 : (subnormalLow(hi >> 1) + 256 - ((hi >> 1) << 4)) & 0xFF;
});

struct Decoder {
  __m256i highFromLow, highFromHigh, lowFromLow, lowFromHigh, zeroExponent, subnormalHigh,
      subnormalLow;

  static __m256i load(const ByteTable& table) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table.bytes));
  }
  Decoder()
      : highFromLow(load(kHighFromLow)),
        highFromHigh(load(kHighFromHigh)),
        lowFromLow(load(kLowFromLow)),
        lowFromHigh(load(kLowFromHigh)),
        zeroExponent(load(kZeroExponent)),
        subnormalHigh(load(kSubnormalHigh)),
        subnormalLow(load(kSubnormalLow)) {}

  // The high and low bytes of the 32 floats that the 32 bytes of b stand for.
  void decode(__m256i b, __m256i& high, __m256i& low) const {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i lo = _mm256_and_si256(b, nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(b, 4), nibble);
    high = _mm256_add_epi8(_mm256_shuffle_epi8(highFromLow, lo),
                           _mm256_shuffle_epi8(highFromHigh, hi));
    low =
        _mm256_or_si256(_mm256_shuffle_epi8(lowFromLow, lo), _mm256_shuffle_epi8(lowFromHigh, hi));
    const __m256i zero = _mm256_shuffle_epi8(zeroExponent, lo);
    high = _mm256_add_epi8(high, _mm256_and_si256(zero, _mm256_shuffle_epi8(subnormalHigh, hi)));
    low = _mm256_add_epi8(low, _mm256_and_si256(zero, _mm256_shuffle_epi8(subnormalLow, hi)));
    const __m256i nan =
        _mm256_cmpeq_epi8(_mm256_or_si256(b, _mm256_set1_epi8(1)), _mm256_set1_epi8(-1));
    high = _mm256_blendv_epi8(high, _mm256_set1_epi8(0x7F), nan);
    low = _mm256_blendv_epi8(low, _mm256_set1_epi8(static_cast<char>(0xC0)), nan);
  }
};

inline __m256i loadTwo(const E4M3* lowHalf, const E4M3* highHalf) {
  return _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(highHalf)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(lowHalf)));
}

// Components i .. i + 15 of sixteen E4M3 vectors, acc[0] holding lanes v[0..7] and acc[1]
// lanes v[8..15]. Row r of the byte transpose holds vector A_r in its low half and B_r in its
// high half, chosen so that the unpacking below lands every vector in its own lane.
template <typename Term>
inline void addSixteenE4M3(__m256 (&acc)[2], const E4M3* query, const E4M3* const* v,
                           std::uint64_t i, const Decoder& decoder) {
  __m256i r[8];
  for (std::size_t k = 0; k < 4; ++k) {
    r[k] = loadTwo(v[k] + i, v[4 + k] + i);
    r[4 + k] = loadTwo(v[8 + k] + i, v[12 + k] + i);
  }
  const __m256i a0 = _mm256_unpacklo_epi8(r[0], r[1]), a1 = _mm256_unpackhi_epi8(r[0], r[1]);
  const __m256i a2 = _mm256_unpacklo_epi8(r[2], r[3]), a3 = _mm256_unpackhi_epi8(r[2], r[3]);
  const __m256i a4 = _mm256_unpacklo_epi8(r[4], r[5]), a5 = _mm256_unpackhi_epi8(r[4], r[5]);
  const __m256i a6 = _mm256_unpacklo_epi8(r[6], r[7]), a7 = _mm256_unpackhi_epi8(r[6], r[7]);
  const __m256i b0 = _mm256_unpacklo_epi16(a0, a2), b1 = _mm256_unpackhi_epi16(a0, a2);
  const __m256i b2 = _mm256_unpacklo_epi16(a1, a3), b3 = _mm256_unpackhi_epi16(a1, a3);
  const __m256i b4 = _mm256_unpacklo_epi16(a4, a6), b5 = _mm256_unpackhi_epi16(a4, a6);
  const __m256i b6 = _mm256_unpacklo_epi16(a5, a7), b7 = _mm256_unpackhi_epi16(a5, a7);
  // columns[m] holds components 2m and 2m + 1 of the eight rows, per half.
  const __m256i columns[8] = {
      _mm256_unpacklo_epi32(b0, b4), _mm256_unpackhi_epi32(b0, b4), _mm256_unpacklo_epi32(b1, b5),
      _mm256_unpackhi_epi32(b1, b5), _mm256_unpacklo_epi32(b2, b6), _mm256_unpackhi_epi32(b2, b6),
      _mm256_unpacklo_epi32(b3, b7), _mm256_unpackhi_epi32(b3, b7),
  };
  const __m256i zero = _mm256_setzero_si256();
  for (std::uint64_t m = 0; m < 8; ++m) {
    __m256i high, low;
    decoder.decode(columns[m], high, low);
    const __m256i words[2] = {_mm256_unpacklo_epi8(low, high), _mm256_unpackhi_epi8(low, high)};
    for (std::uint64_t k = 0; k < 2; ++k) {
      const __m256 q = broadcastValue(query, i + 2 * m + k);
      const __m256 first = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, words[k]));
      const __m256 second = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, words[k]));
      acc[0] = _mm256_add_ps(acc[0], termVector(Term{}, q, first));
      acc[1] = _mm256_add_ps(acc[1], termVector(Term{}, q, second));
    }
  }
}

// Components i .. i + 15 of eight E4M3 vectors, one per lane of acc: the same byte transpose
// on half as many rows, row k holding v[k] in its low half and v[4 + k] in its high half.
template <typename Term>
inline __m256 addSixteenE4M3(__m256 acc, const E4M3* query, const E4M3* const* v, std::uint64_t i,
                             const Decoder& decoder) {
  __m256i r[4];
  for (std::size_t k = 0; k < 4; ++k) r[k] = loadTwo(v[k] + i, v[4 + k] + i);
  const __m256i a0 = _mm256_unpacklo_epi8(r[0], r[1]), a1 = _mm256_unpackhi_epi8(r[0], r[1]);
  const __m256i a2 = _mm256_unpacklo_epi8(r[2], r[3]), a3 = _mm256_unpackhi_epi8(r[2], r[3]);
  // columns[m] holds components 4m .. 4m + 3 of the eight rows, four rows per half.
  const __m256i columns[4] = {_mm256_unpacklo_epi16(a0, a2), _mm256_unpackhi_epi16(a0, a2),
                              _mm256_unpacklo_epi16(a1, a3), _mm256_unpackhi_epi16(a1, a3)};
  const __m256i zero = _mm256_setzero_si256();
  for (std::uint64_t m = 0; m < 4; ++m) {
    __m256i high, low;
    decoder.decode(columns[m], high, low);
    const __m256i words[2] = {_mm256_unpacklo_epi8(low, high), _mm256_unpackhi_epi8(low, high)};
    for (std::uint64_t k = 0; k < 2; ++k) {
      const std::uint64_t c = i + 4 * m + 2 * k;
      const __m256 first = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, words[k]));
      const __m256 second = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, words[k]));
      acc = _mm256_add_ps(acc, termVector(Term{}, broadcastValue(query, c), first));
      acc = _mm256_add_ps(acc, termVector(Term{}, broadcastValue(query, c + 1), second));
    }
  }
  return acc;
}

// A search requests only the first lines of each vector before the call; the rest of an
// E4M3 vector is requested this far ahead of the sums.
constexpr std::uint64_t kCacheLine = 64;
constexpr std::uint64_t kPrefetchAhead = 2 * kCacheLine;

// sums[l] = the in-order sum of the terms of query against v[l] over [begin, end), for
// 8 * G vectors; every lane keeps its own accumulator.
template <typename Term, std::size_t G, typename T>
void laneSums(const T* query, const T* const* v, std::uint64_t begin, std::uint64_t end,
              float* sums) {
  __m256 acc[G];
  for (std::size_t g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
  std::uint64_t i = begin;
  if constexpr (std::is_same_v<T, float>) {
    for (; end - i >= 8; i += 8) {
      const __m256 q = _mm256_loadu_ps(query + i);
      for (std::size_t g = 0; g < G; ++g)
        acc[g] = addEightFloats<Term>(acc[g], q, v + kGroupLanes * g, i);
    }
  } else if constexpr (std::is_same_v<T, E4M3>) {
    if (end - i >= 16) {
      const Decoder decoder;
      for (; end - i >= 16; i += 16) {
        if (i % kCacheLine == 0 && end - i > kPrefetchAhead) {
          for (std::size_t l = 0; l < kGroupLanes * G; ++l)
            _mm_prefetch(reinterpret_cast<const char*>(v[l] + i + kPrefetchAhead), _MM_HINT_T0);
        }
        if constexpr (G == 2) {
          addSixteenE4M3<Term>(acc, query, v, i, decoder);
        } else {
          acc[0] = addSixteenE4M3<Term>(acc[0], query, v, i, decoder);
        }
      }
    }
  }
  for (; i < end; ++i) {
    const __m256 q = broadcastValue(query, i);
    for (std::size_t g = 0; g < G; ++g)
      acc[g] = _mm256_add_ps(acc[g], termVector(Term{}, q, column(v + kGroupLanes * g, i)));
  }
  for (std::size_t g = 0; g < G; ++g) _mm256_storeu_ps(sums + kGroupLanes * g, acc[g]);
}

// The distances of 8 * G vectors; K is 0 for one sum, else the prefix of a split kernel.
template <typename Space, std::uint64_t K, std::size_t G>
void laneDistances(const typename Space::Element* query, const typename Space::Element* const* v,
                   std::uint64_t count, float* out) {
  using Term = typename Space::Term;
  if constexpr (K == 0) {
    laneSums<Term, G>(query, v, 0, count, out);
    for (std::size_t l = 0; l < kGroupLanes * G; ++l) out[l] = Space::finish(out[l]);
  } else {
    float tails[kGroupLanes * G];
    laneSums<Term, G>(query, v, K, count, tails);
    laneSums<Term, G>(query, v, 0, K, out);
    for (std::size_t l = 0; l < kGroupLanes * G; ++l) out[l] = Space::combine(out[l], tails[l]);
  }
}

template <typename Space, std::uint64_t K>
float inOrderDistance(const typename Space::Element* a, const typename Space::Element* b,
                      std::uint64_t count) {
  using Term = typename Space::Term;
  if constexpr (K == 0) {
    return Space::finish(inOrderSum<Term>(a, b, 0, count));
  } else {
    const float tail = inOrderSum<Term>(a, b, K, count);
    return Space::combine(inOrderSum<Term>(a, b, 0, K), tail);
  }
}

template <typename Space, std::uint64_t K>
float singleKernel(const void* a, const void* b, std::uint64_t count) {
  using T = typename Space::Element;
  return inOrderDistance<Space, K>(static_cast<const T*>(a), static_cast<const T*>(b), count);
}

template <typename Space, std::uint64_t K>
void laneBatch(const typename Space::Element* query, const void* const* vectors, std::size_t n,
               std::uint64_t count, float* out) {
  using T = typename Space::Element;
  const T* lanes[kPassLanes];
  std::size_t j = 0;
  for (; n - j >= kPassLanes; j += kPassLanes) {
    for (std::size_t l = 0; l < kPassLanes; ++l) lanes[l] = static_cast<const T*>(vectors[j + l]);
    laneDistances<Space, K, 2>(query, lanes, count, out + j);
  }
  const std::size_t rest = n - j;
  if (rest == 0) return;
  if (rest == 1) {
    out[j] = inOrderDistance<Space, K>(query, static_cast<const T*>(vectors[j]), count);
    return;
  }
  // One pass with the spare lanes filled by the last vector; only the first `rest` count.
  for (std::size_t l = 0; l < kPassLanes; ++l) {
    lanes[l] = static_cast<const T*>(vectors[j + (l < rest ? l : rest - 1)]);
  }
  float sums[kPassLanes];
  if (rest <= kGroupLanes) {
    laneDistances<Space, K, 1>(query, lanes, count, sums);
  } else {
    laneDistances<Space, K, 2>(query, lanes, count, sums);
  }
  for (std::size_t l = 0; l < rest; ++l) out[j + l] = sums[l];
}

template <typename Space, std::uint64_t K>
void batchKernel(const void* query, const void* const* vectors, std::size_t n, std::uint64_t count,
                 float* out) {
  laneBatch<Space, K>(static_cast<const typename Space::Element*>(query), vectors, n, count, out);
}

// Float8 by integers. A float sum of integer terms is exact, and so equals the integer sum,
// while every partial sum lies within 2^24 in magnitude: squared differences are at most
// 255^2 and non-negative, so a Euclidean sum is exact when its total is at most 2^24; a
// product is at most 2^14 in magnitude, so an inner-product sum is exact when the count is at
// most 1024, or else when the sum of the products' magnitudes is at most 2^24.
constexpr std::int32_t kExactLimit = 1 << 24;
// Counts whose integer sums cannot overflow 32 bits: 255^2 and 2^14 per term.
constexpr std::uint64_t kEuclideanIntegerCount = 33025;
constexpr std::uint64_t kProductIntegerCount = 131071;
constexpr std::uint64_t kProductUncheckedCount = 1024;

inline __m256i widenSixteen(const std::int8_t* p) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline std::int32_t horizontalSum(__m256i x) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// One exact integer sum and the bound that proves a float sum of the same terms exact.
struct IntegerSum {
  std::int32_t value = 0;
  std::int32_t bound = 0;  // the largest magnitude any partial sum can reach
};

// The integer sums of the terms of query against v[0 .. N - 1] over [begin, end). With
// kMagnitude the bound of a product sum is the sum of the products' magnitudes, else unused.
template <typename Term, bool kMagnitude, std::size_t N>
void integerSums(const std::int8_t* query, const std::int8_t* const* v, std::uint64_t begin,
                 std::uint64_t end, IntegerSum* sums) {
  constexpr bool kSquares = std::is_same_v<Term, SquaredDifference>;
  __m256i acc[N], magnitude[N];
  for (std::size_t k = 0; k < N; ++k) acc[k] = magnitude[k] = _mm256_setzero_si256();
  std::uint64_t i = begin;
  for (; end - i >= 16; i += 16) {
    const __m256i x = widenSixteen(query + i);
    for (std::size_t k = 0; k < N; ++k) {
      const __m256i y = widenSixteen(v[k] + i);
      if constexpr (kSquares) {
        const __m256i d = _mm256_sub_epi16(x, y);
        acc[k] = _mm256_add_epi32(acc[k], _mm256_madd_epi16(d, d));
      } else {
        acc[k] = _mm256_add_epi32(acc[k], _mm256_madd_epi16(x, y));
        if constexpr (kMagnitude) {
          magnitude[k] = _mm256_add_epi32(
              magnitude[k], _mm256_madd_epi16(_mm256_abs_epi16(x), _mm256_abs_epi16(y)));
        }
      }
    }
  }
  for (std::size_t k = 0; k < N; ++k) {
    std::int32_t value = horizontalSum(acc[k]);
    std::int32_t bound = kMagnitude ? horizontalSum(magnitude[k]) : 0;
    for (std::uint64_t r = i; r < end; ++r) {
      const std::int32_t a = query[r], b = v[k][r];
      if constexpr (kSquares) {
        value += (a - b) * (a - b);
      } else {
        value += a * b;
        bound += a * b < 0 ? -(a * b) : a * b;
      }
    }
    sums[k] = {value, kSquares ? value : bound};
  }
}

template <typename Space, bool kMagnitude>
constexpr bool provenExact(const IntegerSum& sum) {
  return std::is_same_v<typename Space::Term, SquaredDifference> || kMagnitude
             ? sum.bound <= kExactLimit
             : true;
}

// The distances of N Float8 vectors, each marked exact or not.
template <typename Space, std::uint64_t K, bool kMagnitude, std::size_t N>
void integerDistances(const std::int8_t* query, const std::int8_t* const* v, std::uint64_t count,
                      float* out, bool* exact) {
  using Term = typename Space::Term;
  IntegerSum whole[N];
  if constexpr (K == 0) {
    integerSums<Term, kMagnitude, N>(query, v, 0, count, whole);
    for (std::size_t k = 0; k < N; ++k) {
      exact[k] = provenExact<Space, kMagnitude>(whole[k]);
      out[k] = Space::finish(static_cast<float>(whole[k].value));
    }
  } else {
    IntegerSum tail[N];
    integerSums<Term, kMagnitude, N>(query, v, 0, K, whole);
    integerSums<Term, kMagnitude, N>(query, v, K, count, tail);
    for (std::size_t k = 0; k < N; ++k) {
      exact[k] =
          provenExact<Space, kMagnitude>(whole[k]) && provenExact<Space, kMagnitude>(tail[k]);
      out[k] =
          Space::combine(static_cast<float>(whole[k].value), static_cast<float>(tail[k].value));
    }
  }
}

template <typename Space, std::uint64_t K, bool kMagnitude>
float float8Single(const void* a, const void* b, std::uint64_t count) {
  const auto* x = static_cast<const std::int8_t*>(a);
  const auto* y = static_cast<const std::int8_t*>(b);
  float out;
  bool exact;
  integerDistances<Space, K, kMagnitude, 1>(x, &y, count, &out, &exact);
  return exact ? out : inOrderDistance<Space, K>(x, y, count);
}

template <typename Space, std::uint64_t K, bool kMagnitude>
void float8Batch(const void* query, const void* const* vectors, std::size_t n, std::uint64_t count,
                 float* out) {
  constexpr std::size_t kGroup = 4;
  const auto* q = static_cast<const std::int8_t*>(query);
  for (std::size_t j = 0; j < n; j += kPassLanes) {
    const std::size_t chunk = n - j < kPassLanes ? n - j : kPassLanes;
    const std::int8_t* v[kPassLanes];
    for (std::size_t l = 0; l < chunk; ++l) v[l] = static_cast<const std::int8_t*>(vectors[j + l]);
    bool exact[kPassLanes];
    std::size_t l = 0;
    for (; chunk - l >= kGroup; l += kGroup)
      integerDistances<Space, K, kMagnitude, kGroup>(q, v + l, count, out + j + l, exact + l);
    for (; l < chunk; ++l)
      integerDistances<Space, K, kMagnitude, 1>(q, v + l, count, out + j + l, exact + l);

    // The sums that integers could not prove exact are summed again in order.
    const void* inexact[kPassLanes];
    std::size_t position[kPassLanes];
    std::size_t inexactCount = 0;
    for (l = 0; l < chunk; ++l) {
      if (!exact[l]) {
        inexact[inexactCount] = v[l];
        position[inexactCount++] = l;
      }
    }
    if (inexactCount == 0) continue;
    float redone[kPassLanes];
    laneBatch<Space, K>(q, inexact, inexactCount, count, redone);
    for (l = 0; l < inexactCount; ++l) out[j + position[l]] = redone[l];
  }
}

template <typename Space, std::uint64_t K>
DistanceFunction<typename Space::Element> kernelPair(std::uint64_t count) {
  DistanceFunction<typename Space::Element> function;
  if constexpr (std::is_same_v<typename Space::Element, std::int8_t>) {
    constexpr bool kSquares = std::is_same_v<typename Space::Term, SquaredDifference>;
    if (kSquares ? count <= kEuclideanIntegerCount : count <= kProductUncheckedCount) {
      function.single = &float8Single<Space, K, false>;
      function.batch = &float8Batch<Space, K, false>;
      return function;
    }
    if (!kSquares && count <= kProductIntegerCount) {
      function.single = &float8Single<Space, K, true>;
      function.batch = &float8Batch<Space, K, true>;
      return function;
    }
  }
  function.single = &singleKernel<Space, K>;
  function.batch = &batchKernel<Space, K>;
  return function;
}

template <typename Space>
DistanceFunction<typename Space::Element> selectKernel(std::uint64_t count, std::uint64_t split) {
  if constexpr (std::is_same_v<typename Space::Element, float>) return kernelPair<Space, 0>(count);
  switch (split) {
    case 128:
      return kernelPair<Space, 128>(count);
    case 64:
      return kernelPair<Space, 64>(count);
    case 32:
      return kernelPair<Space, 32>(count);
    case 16:
      return kernelPair<Space, 16>(count);
    case 8:
      return kernelPair<Space, 8>(count);
    case 4:
      return kernelPair<Space, 4>(count);
    default:
      return kernelPair<Space, 0>(count);
  }
}

}  // namespace

namespace avx2 {

template <typename T>
DistanceFunction<T> euclideanDistance(std::uint64_t count, std::uint64_t split) {
  return selectKernel<Euclidean<T>>(count, split);
}

template <typename T>
DistanceFunction<T> innerProductDistance(std::uint64_t count, std::uint64_t split) {
  return selectKernel<InnerProduct<T>>(count, split);
}

template DistanceFunction<float> euclideanDistance<float>(std::uint64_t, std::uint64_t);
template DistanceFunction<std::int8_t> euclideanDistance<std::int8_t>(std::uint64_t, std::uint64_t);
template DistanceFunction<E4M3> euclideanDistance<E4M3>(std::uint64_t, std::uint64_t);
template DistanceFunction<float> innerProductDistance<float>(std::uint64_t, std::uint64_t);
template DistanceFunction<std::int8_t> innerProductDistance<std::int8_t>(std::uint64_t,
                                                                         std::uint64_t);
template DistanceFunction<E4M3> innerProductDistance<E4M3>(std::uint64_t, std::uint64_t);

}  // namespace avx2
}  // namespace quiver
