// Compiled with -mavx512f -mavx512bw -mavx512vl -mavx512vbmi (and without contraction into
// fused multiply-adds): everything but the two factories has internal linkage, so no copy of
// a shared function built for these extensions can reach the rest of the library.
#include "distance/kernels_avx512.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "distance/kernel_terms.h"

namespace quiver {
namespace {

constexpr std::size_t kWideLanes = 16;
constexpr std::size_t kNarrowLanes = 8;

// The two upper bytes of the float that E4M3 byte b stands for, from its fields as e4m3.h
// defines them: sign s (bit 0), exponent E (bits 1-4), mantissa M (bits 5-7). The lower two
// bytes of every such float are zero.
struct UpperBytes {
  std::uint8_t high;
  std::uint8_t low;
};

constexpr UpperBytes upperBytes(unsigned b) {
  const unsigned sign = b & 1u, exponent = (b >> 1) & 15u, mantissa = b >> 5;
  if (exponent == 15 && mantissa == 7) return {0x7F, 0xC0};  // the quiet NaN 0x7FC00000
  unsigned biased = exponent + 120, fraction = mantissa;     // (8 + M) * 2^(E - 10)
  if (exponent == 0) {
    if (mantissa == 0) return {0, 0};  // +0.0, whatever the sign bit says
    // M * 2^-10: the leading bit of M becomes the hidden bit.
    const unsigned lead = mantissa >= 4 ? 2 : mantissa >= 2 ? 1 : 0;
    biased = 117 + lead;
    fraction = (mantissa - (1u << lead)) << (3 - lead);
  }
  return {static_cast<std::uint8_t>((sign << 7) | (biased >> 1)),
          static_cast<std::uint8_t>(((biased & 1) << 7) | (fraction << 4))};
}

// Byte tables and permute indexes, built at compile time and loaded into registers once per
// batch call.
struct Tables {
  alignas(64) std::uint8_t high[256];  // upper byte of the float of every E4M3 byte
  alignas(64) std::uint8_t low[256];   // the byte below it
  // Sixteen-vector passes: wideSpread[j] places component j of a four-component group (four
  // vectors per 128-bit quarter, component-major) into the two upper bytes of each vector's
  // lane, taking low bytes from the first source and high bytes from the second.
  alignas(64) std::uint8_t wideSpread[4][64];
  // Eight-vector passes: gather[h] picks components 8h .. 8h + 7 of eight vectors,
  // component-major, from two registers holding four vectors of sixteen bytes each;
  // narrowSpread[j] places component j of a 32-byte component-major half into the lanes.
  alignas(64) std::uint8_t gather[2][64];
  alignas(32) std::uint8_t narrowSpread[4][32];
};

constexpr Tables makeTables() {
  Tables t{};
  for (unsigned b = 0; b < 256; ++b) {
    t.high[b] = upperBytes(b).high;
    t.low[b] = upperBytes(b).low;
  }
  for (unsigned j = 0; j < 4; ++j) {
    for (unsigned p = 0; p < 64; ++p) {
      const unsigned lane = p / 4, source = 16 * (lane / 4) + 4 * j + lane % 4;
      t.wideSpread[j][p] = static_cast<std::uint8_t>(p % 4 == 2   ? source
                                                     : p % 4 == 3 ? 64 + source
                                                                  : 0);
    }
    for (unsigned p = 0; p < 32; ++p) {
      const unsigned source = 8 * j + p / 4;
      t.narrowSpread[j][p] = static_cast<std::uint8_t>(p % 4 == 2   ? source
                                                       : p % 4 == 3 ? 32 + source
                                                                    : 0);
    }
  }
  for (unsigned h = 0; h < 2; ++h) {
    for (unsigned p = 0; p < 64; ++p) {
      const unsigned component = 8 * h + p / 8, vector = p % 8;
      t.gather[h][p] = static_cast<std::uint8_t>(64 * (vector / 4) + 16 * (vector % 4) + component);
    }
  }
  return t;
}

constexpr Tables kTables = makeTables();

inline __m512i load512(const std::uint8_t* p) { return _mm512_load_si512(p); }
inline __m256i load256(const std::uint8_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

// One 256-entry byte table in four registers of 64 entries.
struct ByteLookup {
  __m512i part[4];

  explicit ByteLookup(const std::uint8_t* table) {
    for (std::size_t k = 0; k < 4; ++k) part[k] = load512(table + 64 * k);
  }
  // table[b] for every byte b; upper is the mask of the bytes at or above 128.
  __m512i operator()(__m512i b, __mmask64 upper) const {
    return _mm512_mask_blend_epi8(upper, _mm512_permutex2var_epi8(part[0], b, part[1]),
                                  _mm512_permutex2var_epi8(part[2], b, part[3]));
  }
};

struct Decoder {
  ByteLookup high{kTables.high};
  ByteLookup low{kTables.low};
  __m512i wideSpread[4];
  __m512i gather[2];
  __m256i narrowSpread[4];

  Decoder() {
    for (std::size_t j = 0; j < 4; ++j) {
      wideSpread[j] = load512(kTables.wideSpread[j]);
      narrowSpread[j] = load256(kTables.narrowSpread[j]);
    }
    for (std::size_t h = 0; h < 2; ++h) gather[h] = load512(kTables.gather[h]);
  }
  // The upper and the lower byte planes of the 64 floats the bytes of b stand for.
  void decode(__m512i b, __m512i& highPlane, __m512i& lowPlane) const {
    const __mmask64 upper = _mm512_movepi8_mask(b);
    highPlane = high(b, upper);
    lowPlane = low(b, upper);
  }
};

constexpr __mmask64 kUpperTwoBytes = 0xCCCCCCCCCCCCCCCCull;
constexpr __mmask32 kUpperTwoBytesNarrow = 0xCCCCCCCCu;

inline __m512 termVector(SquaredDifference, __m512 q, __m512 v) {
  const __m512 d = _mm512_sub_ps(q, v);
  return _mm512_mul_ps(d, d);
}
inline __m512 termVector(Product, __m512 q, __m512 v) { return _mm512_mul_ps(q, v); }
inline __m256 termVector(SquaredDifference, __m256 q, __m256 v) {
  const __m256 d = _mm256_sub_ps(q, v);
  return _mm256_mul_ps(d, d);
}
inline __m256 termVector(Product, __m256 q, __m256 v) { return _mm256_mul_ps(q, v); }

// The halves of a register. The zero-masking forms, with no lane masked, are the plain
// instructions; the unmasked intrinsics start from an undefined register that some compilers
// take for an uninitialised read.
inline __m256i lowerHalf(__m512i x) { return _mm512_maskz_extracti64x4_epi64(0xFF, x, 0); }
inline __m256i upperHalf(__m512i x) { return _mm512_maskz_extracti64x4_epi64(0xFF, x, 1); }

inline __m128i loadSixteen(const E4M3* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Bytes i .. i + 15 of v[first], v[first + 1], v[first + 2] and v[first + 3], one per 128-bit
// quarter.
inline __m512i loadFour(const E4M3* const* v, std::size_t first, std::uint64_t i) {
  __m512i row = _mm512_castsi128_si512(loadSixteen(v[first] + i));
  row = _mm512_inserti32x4(row, loadSixteen(v[first + 1] + i), 1);
  row = _mm512_inserti32x4(row, loadSixteen(v[first + 2] + i), 2);
  return _mm512_inserti32x4(row, loadSixteen(v[first + 3] + i), 3);
}

// Components i .. i + 15 of the sixteen vectors v, one per lane of acc. Register k holds
// v[k], v[4 + k], v[8 + k] and v[12 + k] in its four quarters; two unpacking steps within
// the quarters leave in group m the components 4m .. 4m + 3 of the sixteen vectors, quarter q
// holding those of v[4q .. 4q + 3]. After decoding, one permute per component places each
// vector's two bytes in its own lane, in vector order.
template <typename Term>
inline __m512 addSixteen(__m512 acc, const E4M3* query, const E4M3* const* v, std::uint64_t i,
                         const Decoder& decoder) {
  __m512i rows[4];
  for (std::size_t k = 0; k < 4; ++k) {
    __m512i row = _mm512_castsi128_si512(loadSixteen(v[k] + i));
    row = _mm512_inserti32x4(row, loadSixteen(v[4 + k] + i), 1);
    row = _mm512_inserti32x4(row, loadSixteen(v[8 + k] + i), 2);
    rows[k] = _mm512_inserti32x4(row, loadSixteen(v[12 + k] + i), 3);
  }
  const __m512i a0 = _mm512_unpacklo_epi8(rows[0], rows[1]);
  const __m512i a1 = _mm512_unpackhi_epi8(rows[0], rows[1]);
  const __m512i a2 = _mm512_unpacklo_epi8(rows[2], rows[3]);
  const __m512i a3 = _mm512_unpackhi_epi8(rows[2], rows[3]);
  const __m512i groups[4] = {_mm512_unpacklo_epi16(a0, a2), _mm512_unpackhi_epi16(a0, a2),
                             _mm512_unpacklo_epi16(a1, a3), _mm512_unpackhi_epi16(a1, a3)};
  for (std::uint64_t m = 0; m < 4; ++m) {
    __m512i high, low;
    decoder.decode(groups[m], high, low);
    for (std::uint64_t j = 0; j < 4; ++j) {
      const __m512 values = _mm512_castsi512_ps(
          _mm512_maskz_permutex2var_epi8(kUpperTwoBytes, low, decoder.wideSpread[j], high));
      const __m512 q = _mm512_set1_ps(kE4M3Values[query[i + 4 * m + j].bits]);
      acc = _mm512_add_ps(acc, termVector(Term{}, q, values));
    }
  }
  return acc;
}

// Components i .. i + 15 of the eight vectors v, one per lane of acc. Two registers of four
// vectors each are gathered into two of component-major bytes (components 0-7 and 8-15,
// eight bytes per component); after decoding, one permute per component within a 256-bit
// half places each vector's two bytes in its own lane.
template <typename Term>
inline __m256 addSixteenOfEight(__m256 acc, const E4M3* query, const E4M3* const* v,
                                std::uint64_t i, const Decoder& decoder) {
  const __m512i first = loadFour(v, 0, i), second = loadFour(v, 4, i);
  for (std::size_t h = 0; h < 2; ++h) {
    __m512i high, low;
    decoder.decode(_mm512_permutex2var_epi8(first, decoder.gather[h], second), high, low);
    for (std::size_t half = 0; half < 2; ++half) {
      const __m256i highHalf = half == 0 ? lowerHalf(high) : upperHalf(high);
      const __m256i lowHalf = half == 0 ? lowerHalf(low) : upperHalf(low);
      for (std::size_t j = 0; j < 4; ++j) {
        const __m256 values = _mm256_castsi256_ps(_mm256_maskz_permutex2var_epi8(
            kUpperTwoBytesNarrow, lowHalf, decoder.narrowSpread[j], highHalf));
        const __m256 q = _mm256_set1_ps(kE4M3Values[query[i + 8 * h + 4 * half + j].bits]);
        acc = _mm256_add_ps(acc, termVector(Term{}, q, values));
      }
    }
  }
  return acc;
}

// A search requests only the first lines of each vector before the call; the rest of each
// is requested this far ahead of the sums.
constexpr std::uint64_t kCacheLine = 64;
constexpr std::uint64_t kPrefetchAhead = 2 * kCacheLine;

template <std::size_t L>
inline void prefetchLines(const E4M3* const* v, std::uint64_t i) {
  for (std::size_t l = 0; l < L; ++l)
    _mm_prefetch(reinterpret_cast<const char*>(v[l] + i), _MM_HINT_T0);
}

// sums[l] = the in-order sum of the terms of query against v[l] over [begin, end), for the
// sixteen lanes of one register.
template <typename Term>
void wideSums(const E4M3* query, const E4M3* const* v, std::uint64_t begin, std::uint64_t end,
              const Decoder& decoder, float* sums) {
  __m512 acc = _mm512_setzero_ps();
  std::uint64_t i = begin;
  for (; end - i >= 16; i += 16) {
    if (i % kCacheLine == 0 && end - i > kPrefetchAhead)
      prefetchLines<kWideLanes>(v, i + kPrefetchAhead);
    acc = addSixteen<Term>(acc, query, v, i, decoder);
  }
  for (; i < end; ++i) {
    alignas(64) float column[kWideLanes];
    for (std::size_t l = 0; l < kWideLanes; ++l) column[l] = kE4M3Values[v[l][i].bits];
    const __m512 q = _mm512_set1_ps(kE4M3Values[query[i].bits]);
    acc = _mm512_add_ps(acc, termVector(Term{}, q, _mm512_load_ps(column)));
  }
  _mm512_storeu_ps(sums, acc);
}

// The same for eight lanes.
template <typename Term>
void narrowSums(const E4M3* query, const E4M3* const* v, std::uint64_t begin, std::uint64_t end,
                const Decoder& decoder, float* sums) {
  __m256 acc = _mm256_setzero_ps();
  std::uint64_t i = begin;
  for (; end - i >= 16; i += 16) {
    if (i % kCacheLine == 0 && end - i > kPrefetchAhead)
      prefetchLines<kNarrowLanes>(v, i + kPrefetchAhead);
    acc = addSixteenOfEight<Term>(acc, query, v, i, decoder);
  }
  for (; i < end; ++i) {
    alignas(32) float column[kNarrowLanes];
    for (std::size_t l = 0; l < kNarrowLanes; ++l) column[l] = kE4M3Values[v[l][i].bits];
    const __m256 q = _mm256_set1_ps(kE4M3Values[query[i].bits]);
    acc = _mm256_add_ps(acc, termVector(Term{}, q, _mm256_load_ps(column)));
  }
  _mm256_storeu_ps(sums, acc);
}

// The distances of the L vectors v (L is 16 or 8); K is 0 for one sum, else the prefix of a
// split kernel.
template <typename Space, std::uint64_t K, std::size_t L>
void laneDistances(const E4M3* query, const E4M3* const* v, std::uint64_t count,
                   const Decoder& decoder, float* out) {
  using Term = typename Space::Term;
  const auto sums = [&](std::uint64_t begin, std::uint64_t end, float* into) {
    if constexpr (L == kWideLanes) {
      wideSums<Term>(query, v, begin, end, decoder, into);
    } else {
      narrowSums<Term>(query, v, begin, end, decoder, into);
    }
  };
  if constexpr (K == 0) {
    sums(0, count, out);
    for (std::size_t l = 0; l < L; ++l) out[l] = Space::finish(out[l]);
  } else {
    float tails[L];
    sums(K, count, tails);
    sums(0, K, out);
    for (std::size_t l = 0; l < L; ++l) out[l] = Space::combine(out[l], tails[l]);
  }
}

template <typename Space, std::uint64_t K>
float inOrderDistance(const E4M3* a, const E4M3* b, std::uint64_t count) {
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
  return inOrderDistance<Space, K>(static_cast<const E4M3*>(a), static_cast<const E4M3*>(b), count);
}

// Passes of sixteen vectors, then one last pass of sixteen lanes (nine to fifteen vectors
// left) or eight (two to eight left), its spare lanes filled with the last vector; a single
// vector left is summed alone, which is as fast as a pass and reads only its own bytes.
template <typename Space, std::uint64_t K>
void batchKernel(const void* query, const void* const* vectors, std::size_t n, std::uint64_t count,
                 float* out) {
  const auto* q = static_cast<const E4M3*>(query);
  const auto vector = [&](std::size_t j) { return static_cast<const E4M3*>(vectors[j]); };
  std::size_t j = 0;
  if (n >= 2) {
    const Decoder decoder;
    const E4M3* lanes[kWideLanes];
    for (; n - j >= kWideLanes; j += kWideLanes) {
      for (std::size_t l = 0; l < kWideLanes; ++l) lanes[l] = vector(j + l);
      laneDistances<Space, K, kWideLanes>(q, lanes, count, decoder, out + j);
    }
    const std::size_t rest = n - j;
    if (rest >= 2) {
      for (std::size_t l = 0; l < kWideLanes; ++l) lanes[l] = vector(j + (l < rest ? l : rest - 1));
      float sums[kWideLanes];
      if (rest > kNarrowLanes) {
        laneDistances<Space, K, kWideLanes>(q, lanes, count, decoder, sums);
      } else {
        laneDistances<Space, K, kNarrowLanes>(q, lanes, count, decoder, sums);
      }
      for (std::size_t l = 0; l < rest; ++l) out[j + l] = sums[l];
      j = n;
    }
  }
  if (j < n) out[j] = inOrderDistance<Space, K>(q, vector(j), count);
}

template <typename Space, std::uint64_t K>
DistanceFunction<E4M3> kernelPair() {
  DistanceFunction<E4M3> function;
  function.single = &singleKernel<Space, K>;
  function.batch = &batchKernel<Space, K>;
  return function;
}

template <typename Space>
DistanceFunction<E4M3> selectKernel(std::uint64_t split) {
  switch (split) {
    case 128:
      return kernelPair<Space, 128>();
    case 64:
      return kernelPair<Space, 64>();
    case 32:
      return kernelPair<Space, 32>();
    case 16:
      return kernelPair<Space, 16>();
    case 8:
      return kernelPair<Space, 8>();
    case 4:
      return kernelPair<Space, 4>();
    default:
      return kernelPair<Space, 0>();
  }
}

}  // namespace

namespace avx512 {

DistanceFunction<E4M3> euclideanDistance(std::uint64_t split) {
  return selectKernel<Euclidean<E4M3>>(split);
}

DistanceFunction<E4M3> innerProductDistance(std::uint64_t split) {
  return selectKernel<InnerProduct<E4M3>>(split);
}

}  // namespace avx512
}  // namespace quiver
