/*
 * Builds the pair of functions, one vector or many, that measure distances for a given element
 * type, component count and processor. A request first passes the check that the processor can run
 * the path, then goes to the AVX2 or AVX-512 kernels or to the portable ones, where the count
 * selects a shape and a space supplies the term and the final step. Float addition rounds
 * differently when regrouped, so the portable loops, however wide, add terms in component order.
 * The batch form splits its sums where the single form does, so that both give the same distance.
 */
#include "distance/kernels.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "distance/kernel_terms.h"
#if defined(QUIVER_AVX2_KERNELS)
#include "distance/kernels_avx2.h"
#include "distance/kernels_avx512.h"
#endif

namespace quiver {

// Decides from the count alone how the sum is split. The largest block that divides the count
// wins: 192 is no multiple of 128 but is one of 64, so it gives Block 64, and 100 gives Block 4. A
// count of 0 divides evenly too and gives Block 128 with an empty sum.
KernelChoice chooseKernel(std::uint64_t count) {
  for (std::uint64_t k : {128, 64, 32, 16, 8, 4}) {
    if (count % k == 0) return {KernelKind::Block, k};
  }
  // Multiples of 4 have returned already, so a tail is never empty here. A count of 101 takes a
  // prefix of 64 and a tail of 37.
  for (std::uint64_t k : {128, 64, 32, 16, 8}) {
    if (count >= k + 1) return {KernelKind::PrefixTail, k};
  }
  // The counts left are 1, 2, 3, 5, 6 and 7: the first three become one plain sum, the others a
  // prefix of 4 and a tail.
  if (count < 5) return {KernelKind::Plain, 0};
  return {KernelKind::PrefixTail, 4};
}

namespace {

// Returns sum with the terms of components 0 .. sizeof...(I) - 1 added, in that order.
template <typename Term, typename T, std::size_t... I>
inline float addTerms(float sum, const T* a, const T* b, std::index_sequence<I...>) {
  ((sum += Term::term(elementAt(a, I), elementAt(b, I))), ...);
  return sum;
}

#if defined(__SSE2__)

// Float8 terms are integers that floats hold exactly (a squared difference is at most
// 65025, a product lies in [-16256, 16384]), so sixteen at a time are formed in integer
// lanes and converted; only the additions stay one at a time, in order.
inline __m128i signExtendLow(__m128i bytes) {
  // Pairing a byte with itself puts it in the upper half of a 16-bit lane, and the arithmetic
  // shift then drags its sign down: 0xFE becomes 0xFEFE, then 0xFFFE, which is still -2.
  return _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
}
inline __m128i signExtendHigh(__m128i bytes) {
  return _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8);
}

inline __m128i float8Terms(SquaredDifference, __m128i a, __m128i b) {
  const __m128i d = _mm_sub_epi16(a, b);
  // 255 * 255 = 65025 is past the signed 16-bit maximum of 32767, but the low 16 bits are right
  // when read as unsigned, so the widening of these terms must fill with zeros.
  return _mm_mullo_epi16(d, d);
}
inline __m128i float8Terms(Product, __m128i a, __m128i b) { return _mm_mullo_epi16(a, b); }

// The eight 16-bit terms as floats; squared differences are unsigned, products signed.
inline __m128 widenLow(SquaredDifference, __m128i t) {
  // Interleaving with zero is a zero extension. A sign extension would turn 65025 into -511.
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(t, _mm_setzero_si128()));
}
inline __m128 widenHigh(SquaredDifference, __m128i t) {
  return _mm_cvtepi32_ps(_mm_unpackhi_epi16(t, _mm_setzero_si128()));
}
inline __m128 widenLow(Product, __m128i t) {
  // Here the sign must survive: the term lands in the upper 16 bits and is shifted back
  // arithmetically, so -6 stays -6 instead of becoming 65530.
  return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(t, t), 16));
}
inline __m128 widenHigh(Product, __m128i t) {
  return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(t, t), 16));
}

// Adds lanes 0, 1, 2, 3 one after the other. Integer sums are exact in a float up to 2^24, which
// 259 terms of 65025 exceed; beyond that a horizontal add could round differently from the scalar
// loop.
inline float addLanesInOrder(float sum, __m128 t) {
  sum += _mm_cvtss_f32(t);
  sum += _mm_cvtss_f32(_mm_shuffle_ps(t, t, 1));
  // Moves the upper half of t down, so lane 2 becomes the lowest lane and can be read.
  sum += _mm_cvtss_f32(_mm_movehl_ps(t, t));
  sum += _mm_cvtss_f32(_mm_shuffle_ps(t, t, 3));
  return sum;
}

template <typename Term>
inline float addSixteenFloat8(float sum, const std::int8_t* a, const std::int8_t* b) {
  // The load reads 16 bytes from any address, so both vectors must have 16 components left at this
  // point.
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const __m128i low = float8Terms(Term{}, signExtendLow(x), signExtendLow(y));
  const __m128i high = float8Terms(Term{}, signExtendHigh(x), signExtendHigh(y));
  // low holds terms 0 to 7 and high terms 8 to 15, so these four calls must keep their order to
  // add the terms as 0 to 15.
  sum = addLanesInOrder(sum, widenLow(Term{}, low));
  sum = addLanesInOrder(sum, widenHigh(Term{}, low));
  sum = addLanesInOrder(sum, widenLow(Term{}, high));
  return addLanesInOrder(sum, widenHigh(Term{}, high));
}

#else

// Without SSE2 the terms are formed as floats one by one. They are the same exact integers in the
// same order, so the sum does not change.
template <typename Term>
inline float addSixteenFloat8(float sum, const std::int8_t* a, const std::int8_t* b) {
  return addTerms<Term>(sum, a, b, std::make_index_sequence<16>{});
}

#endif

// Returns sum with the terms of components 0 .. N - 1 added, in that order.
template <typename Term, std::size_t N, typename T>
inline float addRun(float sum, const T* a, const T* b) {
  // Runs of 4 or 8 bytes take the other branch, since a 16-byte load could read past the end of
  // the vector.
  if constexpr (std::is_same_v<T, std::int8_t> && N % 16 == 0) {
    for (std::size_t i = 0; i < N; i += 16) sum = addSixteenFloat8<Term>(sum, a + i, b + i);
    return sum;
  } else {
    return addTerms<Term>(sum, a, b, std::make_index_sequence<N>{});
  }
}

// The in-order sum over components [begin, end).
template <typename Term, typename T>
float plainSum(const T* a, const T* b, std::uint64_t begin, std::uint64_t end) {
  float sum = 0.0f;
  std::uint64_t i = begin;
  // i never passes end, so the unsigned difference cannot wrap as long as begin <= end. A tail
  // over [64, 101) takes two runs of 16 and then five single terms.
  for (; end - i >= 16; i += 16) sum = addRun<Term, 16>(sum, a + i, b + i);
  for (; i < end; ++i) sum += Term::term(elementAt(a, i), elementAt(b, i));
  return sum;
}

// The in-order sum over `count` components, count a multiple of K: steps of 32 components
// for K >= 32, else steps of 16 and then the remaining blocks of K.
template <typename Term, std::size_t K, typename T>
float blockSum(const T* a, const T* b, std::uint64_t count) {
  // The step sets how far the loop is unrolled, not how the sum is grouped. With K = 4 and a count
  // of 100, six steps of 16 cover 96 components and one block of 4 the rest.
  constexpr std::size_t kStep = K >= 32 ? 32 : 16;
  float sum = 0.0f;
  std::uint64_t i = 0;
  for (; count - i >= kStep; i += kStep) sum = addRun<Term, kStep>(sum, a + i, b + i);
  // For K of 16 or more the step divides K and therefore the count, so nothing remains.
  if constexpr (K < kStep) {
    for (; i < count; i += K) sum = addRun<Term, K>(sum, a + i, b + i);
  }
  return sum;
}

// Lane sums: sums[l] is the in-order sum of the terms of query against vectors[l] over
// components [begin, end), for 4 * G vectors at once. Each lane keeps its own accumulator,
// so every lane equals the single-vector sum bit for bit.
#if defined(__SSE2__)

inline __m128 termVector(SquaredDifference, __m128 q, __m128 v) {
  const __m128 d = _mm_sub_ps(q, v);
  return _mm_mul_ps(d, d);
}
inline __m128 termVector(Product, __m128 q, __m128 v) { return _mm_mul_ps(q, v); }

// Component i of four vectors, one per lane.
inline __m128 loadColumn(const float* const* v, std::uint64_t i) {
  return _mm_setr_ps(elementAt(v[0], i), elementAt(v[1], i), elementAt(v[2], i),
                     elementAt(v[3], i));
}
inline __m128 loadColumn(const std::int8_t* const* v, std::uint64_t i) {
  // Single bytes have no alignment to respect, so they are indexed directly; their promotion to
  // int keeps the sign.
  return _mm_cvtepi32_ps(_mm_setr_epi32(v[0][i], v[1][i], v[2][i], v[3][i]));
}
inline __m128 loadColumn(const E4M3* const* v, std::uint64_t i) {
  const float* table = kE4M3Values;
  return _mm_setr_ps(table[v[0][i].bits], table[v[1][i].bits], table[v[2][i].bits],
                     table[v[3][i].bits]);
}

// Components i .. i + 3 of four vectors: column k holds component i + k, one per lane.
struct Columns {
  __m128 c0, c1, c2, c3;
};

// Transposes a 4 by 4 block, turning one row per vector into one column per component. It reads
// four floats from each vector, so i + 3 must still be a valid component.
inline Columns loadColumns(const float* const* v, std::uint64_t i) {
  const __m128 r0 = _mm_loadu_ps(v[0] + i);
  const __m128 r1 = _mm_loadu_ps(v[1] + i);
  const __m128 r2 = _mm_loadu_ps(v[2] + i);
  const __m128 r3 = _mm_loadu_ps(v[3] + i);
  const __m128 t0 = _mm_unpacklo_ps(r0, r1);
  const __m128 t1 = _mm_unpacklo_ps(r2, r3);
  const __m128 t2 = _mm_unpackhi_ps(r0, r1);
  const __m128 t3 = _mm_unpackhi_ps(r2, r3);
  // t0 and t1 hold components 0 and 1 of vectors 0, 1 and 2, 3. The second operand of movehl
  // supplies the lower lanes, so t0 comes second to keep the vectors in lane order.
  return {_mm_movelh_ps(t0, t1), _mm_movehl_ps(t1, t0), _mm_movelh_ps(t2, t3),
          _mm_movehl_ps(t3, t2)};
}

// Copies four bytes through memcpy because p may lie at any address. On x86 the first byte becomes
// the lowest, which keeps the components in memory order inside the register.
inline std::int32_t loadWord(const std::int8_t* p) {
  std::int32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

inline Columns loadColumns(const std::int8_t* const* v, std::uint64_t i) {
  // Byte 4l + k holds component k of lane l; two interleavings put it at byte 4k + l.
  const __m128i rows = _mm_setr_epi32(loadWord(v[0] + i), loadWord(v[1] + i), loadWord(v[2] + i),
                                      loadWord(v[3] + i));
  // With vectors a, b, c, d, the first interleaving gives a0 c0 a1 c1 and so on, followed by b0 d0
  // b1 d1; the second gives a0 b0 c0 d0, a1 b1 c1 d1, which are the columns.
  const __m128i half = _mm_unpacklo_epi8(rows, _mm_srli_si128(rows, 8));
  const __m128i bytes = _mm_unpacklo_epi8(half, _mm_srli_si128(half, 8));
  // low receives columns 0 and 1 as signed 16-bit values, high columns 2 and 3; the return widens
  // each column to 32 bits before converting it to float.
  const __m128i low = _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
  const __m128i high = _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8);
  return {_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(low, low), 16)),
          _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(low, low), 16)),
          _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(high, high), 16)),
          _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(high, high), 16))};
}

// Each component needs its own table lookup, so there is no packed row to transpose and the
// columns are gathered one at a time.
inline Columns loadColumns(const E4M3* const* v, std::uint64_t i) {
  return {loadColumn(v, i), loadColumn(v, i + 1), loadColumn(v, i + 2), loadColumn(v, i + 3)};
}

// Adds four components to each of four lanes. The columns go into acc one after the other; summing
// them among themselves first would regroup the additions and break equality with the
// single-vector sum.
template <typename Term, typename T>
inline __m128 addColumns(__m128 acc, const __m128 (&q)[4], const T* const* v, std::uint64_t i) {
  const Columns columns = loadColumns(v, i);
  acc = _mm_add_ps(acc, termVector(Term{}, q[0], columns.c0));
  acc = _mm_add_ps(acc, termVector(Term{}, q[1], columns.c1));
  acc = _mm_add_ps(acc, termVector(Term{}, q[2], columns.c2));
  return _mm_add_ps(acc, termVector(Term{}, q[3], columns.c3));
}

template <typename Term, typename T, std::size_t... G>
void laneSums(const T* query, const T* const* vectors, std::uint64_t begin, std::uint64_t end,
              float* sums, std::index_sequence<G...>) {
  // Expands to one zeroed accumulator for each index in G, each serving four vectors.
  __m128 acc[] = {(static_cast<void>(G), _mm_setzero_ps())...};
  std::uint64_t i = begin;
  for (; end - i >= 4; i += 4) {
    // The query components are spread over all lanes once and then shared by every group of four
    // vectors.
    const __m128 q[4] = {_mm_set1_ps(valueOf(elementAt(query, i))),
                         _mm_set1_ps(valueOf(elementAt(query, i + 1))),
                         _mm_set1_ps(valueOf(elementAt(query, i + 2))),
                         _mm_set1_ps(valueOf(elementAt(query, i + 3)))};
    ((acc[G] = addColumns<Term>(acc[G], q, vectors + 4 * G, i)), ...);
  }
  // At most three components are left, too few for a four-column load, so they are added one
  // column at a time.
  for (; i < end; ++i) {
    const __m128 q = _mm_set1_ps(valueOf(elementAt(query, i)));
    ((acc[G] = _mm_add_ps(acc[G], termVector(Term{}, q, loadColumn(vectors + 4 * G, i)))), ...);
  }
  (_mm_storeu_ps(sums + 4 * G, acc[G]), ...);
}

// Lets callers give the number of groups as a plain template argument and turns it into the index
// pack that the overload above expands.
template <typename Term, std::size_t G, typename T>
void laneSums(const T* query, const T* const* vectors, std::uint64_t begin, std::uint64_t end,
              float* sums) {
  laneSums<Term>(query, vectors, begin, end, sums, std::make_index_sequence<G>{});
}

#else

template <typename Term, std::size_t G, typename T>
void laneSums(const T* query, const T* const* vectors, std::uint64_t begin, std::uint64_t end,
              float* sums) {
  constexpr std::size_t kLanes = 4 * G;
  float acc[kLanes] = {};
  // Components form the outer loop, so each query component meets all lanes before the next, and
  // each lane still adds its terms in order.
  for (std::uint64_t i = begin; i < end; ++i) {
    for (std::size_t l = 0; l < kLanes; ++l)
      acc[l] += Term::term(elementAt(query, i), elementAt(vectors[l], i));
  }
  for (std::size_t l = 0; l < kLanes; ++l) sums[l] = acc[l];
}

#endif

// The distances of 4 * G vectors whose kernel is one sum over all components.
template <typename Space, std::size_t G, typename T>
void wholeSumLanes(const T* query, const T* const* vectors, std::uint64_t count, float* out) {
  laneSums<typename Space::Term, G>(query, vectors, 0, count, out);
  // out first receives the raw sums and is then finished in place, so it needs room for all 4 * G
  // results.
  for (std::size_t l = 0; l < 4 * G; ++l) out[l] = Space::finish(out[l]);
}

// The three shapes of a kernel: each gives the single-vector distance and the distances of
// 4 * G vectors at once.
template <std::size_t K>
struct BlockShape {
  template <typename Space, typename T>
  static float single(const T* a, const T* b, std::uint64_t count) {
    return Space::finish(blockSum<typename Space::Term, K>(a, b, count));
  }
  template <typename Space, std::size_t G, typename T>
  static void lanes(const T* query, const T* const* vectors, std::uint64_t count, float* out) {
    // K plays no part here: a block sum is one in-order sum from zero, whatever its step, so the
    // lanes can run straight through.
    wholeSumLanes<Space, G>(query, vectors, count, out);
  }
};

struct PlainShape {
  template <typename Space, typename T>
  static float single(const T* a, const T* b, std::uint64_t count) {
    return Space::finish(plainSum<typename Space::Term>(a, b, 0, count));
  }
  template <typename Space, std::size_t G, typename T>
  static void lanes(const T* query, const T* const* vectors, std::uint64_t count, float* out) {
    wholeSumLanes<Space, G>(query, vectors, count, out);
  }
};

// count > K always holds: the prefix is exactly one block of K.
template <std::size_t K>
struct PrefixTailShape {
  template <typename Space, typename T>
  static float single(const T* a, const T* b, std::uint64_t count) {
    // Both parts start from zero and are joined at the end, which can round differently from one
    // continuous sum. A count of 7 adds components 0 to 3 and 4 to 6 apart, and lanes must split
    // at the same K.
    const float tail = plainSum<typename Space::Term>(a, b, K, count);
    const float prefix = blockSum<typename Space::Term, K>(a, b, K);
    return Space::combine(prefix, tail);
  }
  template <typename Space, std::size_t G, typename T>
  static void lanes(const T* query, const T* const* vectors, std::uint64_t count, float* out) {
    // The tails need their own array because out holds the prefixes until combine has read both.
    float tails[4 * G];
    laneSums<typename Space::Term, G>(query, vectors, K, count, tails);
    laneSums<typename Space::Term, G>(query, vectors, 0, K, out);
    for (std::size_t l = 0; l < 4 * G; ++l) out[l] = Space::combine(out[l], tails[l]);
  }
};

// Restores the element type behind the untyped pointers of the function pair; a and b must each
// point to count components of Space::Element.
template <typename Space, typename Shape>
float singleKernel(const void* a, const void* b, std::uint64_t count) {
  using T = typename Space::Element;
  return Shape::template single<Space>(static_cast<const T*>(a), static_cast<const T*>(b), count);
}

template <typename Space, typename Shape, std::size_t G>
void runLanes(const typename Space::Element* query, const void* const* vectors, std::uint64_t count,
              float* out) {
  using T = typename Space::Element;
  // Typed copies of the pointers, read from exactly 4 * G entries of vectors, so a caller with
  // fewer vectors has to pad.
  const T* lanes[4 * G];
  for (std::size_t l = 0; l < 4 * G; ++l) lanes[l] = static_cast<const T*>(vectors[l]);
  Shape::template lanes<Space, G>(query, lanes, count, out);
}

// Writes to out[j] the distance from query to vectors[j] for j below n; with n = 0 nothing is read
// or written. For 8-bit elements, 21 vectors take two passes of 8, one of 4 and one single.
template <typename Space, typename Shape>
void batchKernel(const void* query, const void* const* vectors, std::size_t n, std::uint64_t count,
                 float* out) {
  using T = typename Space::Element;
  const T* q = static_cast<const T*>(query);
  std::size_t j = 0;
  for (; n - j >= 8; j += 8) runLanes<Space, Shape, 2>(q, vectors + j, count, out + j);
  const std::size_t rest = n - j;
  if constexpr (std::is_same_v<T, float>) {
    // For floats one pass over 4 lanes costs little more than one single sum, and one over 8
    // less than a pass over 4 plus the sums left over: fill the spare lanes of one pass with
    // the last vector and keep the first `rest` results. (8-bit lanes cost more to load, so
    // there the plain split below is faster.)
    if (rest > 1) {
      const void* padded[8];
      // With rest = 3 the lanes take vectors j, j + 1, j + 2 and then j + 2 again, so no pointer
      // past the n given is read.
      for (std::size_t l = 0; l < 8; ++l) padded[l] = vectors[j + std::min(l, rest - 1)];
      // A pass writes 4 or 8 results, which may be more than out has left, so they land here and
      // the first rest of them are copied.
      float sums[8];
      if (rest <= 4) {
        runLanes<Space, Shape, 1>(q, padded, count, sums);
      } else {
        runLanes<Space, Shape, 2>(q, padded, count, sums);
      }
      std::copy(sums, sums + rest, out + j);
      return;
    }
  }
  // Floats arrive here with at most one vector left and skip this loop.
  for (; n - j >= 4; j += 4) runLanes<Space, Shape, 1>(q, vectors + j, count, out + j);
  for (; j < n; ++j) {
    out[j] = Shape::template single<Space>(q, static_cast<const T*>(vectors[j]), count);
  }
}

// Takes both pointers from the same space and shape, which is what keeps a batch result equal to
// the single one.
template <typename Space, typename Shape>
DistanceFunction<typename Space::Element> kernelPair() {
  DistanceFunction<typename Space::Element> function;
  function.single = &singleKernel<Space, Shape>;
  function.batch = &batchKernel<Space, Shape>;
  return function;
}

// Turns the run-time count into template arguments, so the block size is a constant inside the
// loops. The kernel returned must later be called with this same count, because its shape was
// chosen for it.
template <typename Space>
DistanceFunction<typename Space::Element> portableKernel(std::uint64_t count) {
  if constexpr (std::is_same_v<typename Space::Element, float>) {
    // Floats use one sum for any count, matching the 0 that splitOf returns for them.
    return kernelPair<Space, PlainShape>();
  } else {
    const KernelChoice choice = chooseKernel(count);
    switch (choice.kind) {
      case KernelKind::Block:
        switch (choice.blockSize) {
          case 128:
            return kernelPair<Space, BlockShape<128>>();
          case 64:
            return kernelPair<Space, BlockShape<64>>();
          case 32:
            return kernelPair<Space, BlockShape<32>>();
          case 16:
            return kernelPair<Space, BlockShape<16>>();
          case 8:
            return kernelPair<Space, BlockShape<8>>();
          // chooseKernel returns no block size below 4, so the default stands for 4, here and in
          // the prefix switch.
          default:
            return kernelPair<Space, BlockShape<4>>();
        }
      case KernelKind::PrefixTail:
        switch (choice.blockSize) {
          case 128:
            return kernelPair<Space, PrefixTailShape<128>>();
          case 64:
            return kernelPair<Space, PrefixTailShape<64>>();
          case 32:
            return kernelPair<Space, PrefixTailShape<32>>();
          case 16:
            return kernelPair<Space, PrefixTailShape<16>>();
          case 8:
            return kernelPair<Space, PrefixTailShape<8>>();
          default:
            return kernelPair<Space, PrefixTailShape<4>>();
        }
      case KernelKind::Plain:
        break;
    }
    return kernelPair<Space, PlainShape>();
  }
}

// The prefix K of a split sum, or 0 for one sum over all components.
template <typename T>
std::uint64_t splitOf(std::uint64_t count) {
  if (std::is_same_v<T, float>) return 0;
  const KernelChoice choice = chooseKernel(count);
  return choice.kind == KernelKind::PrefixTail ? choice.blockSize : 0;
}

// Throws before a kernel is handed out, since running its instructions on a processor without them
// would end the process.
void requireAvailable(KernelPath path) {
  if (!kernelPathAvailable(path)) {
    throw std::invalid_argument("This processor cannot run the requested distance kernels.");
  }
}

KernelPath detectKernelPath() {
  KernelPath widest = KernelPath::Portable;
  if (kernelPathAvailable(KernelPath::Avx2)) widest = KernelPath::Avx2;
  if (kernelPathAvailable(KernelPath::Avx512)) widest = KernelPath::Avx512;
  // The variable can narrow the choice but not widen it: "avx2" counts only where AVX-512 would
  // have been chosen, and an unrecognised word leaves the detected path in place.
  const char* forced = std::getenv("QUIVER_KERNELS");
  if (forced == nullptr) return widest;
  if (std::strcmp(forced, "sse2") == 0 || std::strcmp(forced, "portable") == 0)
    return KernelPath::Portable;
  if (std::strcmp(forced, "avx2") == 0 && widest == KernelPath::Avx512) return KernelPath::Avx2;
  return widest;
}

#if defined(QUIVER_AVX2_KERNELS)
// Whether the operating system saves the 512-bit registers and the mask registers with a
// thread's state (XCR0 bits 1, 2 and 5-7), as 512-bit instructions need beside the processor.
bool systemKeepsWideRegisters() {
  if (!__builtin_cpu_supports("avx")) return false;  // AVX implies OSXSAVE, so xgetbv runs
  std::uint32_t low, high;
  // Zero in ecx selects XCR0, whose low half arrives in eax.
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  // 0xE6 is binary 11100110, bits 1, 2, 5, 6 and 7; the comparison requires all of them, not just
  // one.
  return (low & 0xE6u) == 0xE6u;
}
#endif

}  // namespace

bool kernelPathAvailable(KernelPath path) {
  if (path == KernelPath::Portable) return true;
#if defined(QUIVER_AVX2_KERNELS)
  if (path == KernelPath::Avx2) return __builtin_cpu_supports("avx2");
  // Evaluated on the first such query and then kept. AVX2 is required as well because float and
  // Float8 use the AVX2 kernels even on the Avx512 path.
  static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                           __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vl") &&
                           __builtin_cpu_supports("avx512vbmi") && systemKeepsWideRegisters();
  return wide;
#else
  return false;
#endif
}

// Detection runs once, on the first call, so a later change to QUIVER_KERNELS has no effect in the
// running process.
KernelPath defaultKernelPath() {
  static const KernelPath path = detectKernelPath();
  return path;
}

// The availability check comes first, so an unsupported path throws instead of quietly falling
// back to a narrower one.
template <typename T>
DistanceFunction<T> euclideanDistance(std::uint64_t count, KernelPath path) {
  requireAvailable(path);
#if defined(QUIVER_AVX2_KERNELS)
  if constexpr (std::is_same_v<T, E4M3>) {
    // E4M3 alone has a 512-bit kernel here; the other element types continue to the AVX2 one
    // below.
    if (path == KernelPath::Avx512) return avx512::euclideanDistance(splitOf<T>(count));
  }
  if (path != KernelPath::Portable) return avx2::euclideanDistance<T>(count, splitOf<T>(count));
#endif
  return portableKernel<Euclidean<T>>(count);
}

template <typename T>
DistanceFunction<T> innerProductDistance(std::uint64_t count, KernelPath path) {
  requireAvailable(path);
#if defined(QUIVER_AVX2_KERNELS)
  if constexpr (std::is_same_v<T, E4M3>) {
    if (path == KernelPath::Avx512) return avx512::innerProductDistance(splitOf<T>(count));
  }
  // Reached by Avx2 for all three types and by Avx512 for float and Float8.
  if (path != KernelPath::Portable) {
    return avx2::innerProductDistance<T>(count, splitOf<T>(count));
  }
#endif
  return portableKernel<InnerProduct<T>>(count);
}

// This one-argument form matches the function pointer that KernelSpace takes as its template
// parameter.
template <typename T>
DistanceFunction<T> euclideanDistance(std::uint64_t count) {
  return euclideanDistance<T>(count, defaultKernelPath());
}

template <typename T>
DistanceFunction<T> innerProductDistance(std::uint64_t count) {
  return innerProductDistance<T>(count, defaultKernelPath());
}

// The template bodies live in this source file, so other files can link only against the element
// types instantiated here; a new type needs its own four lines.
template DistanceFunction<float> euclideanDistance<float>(std::uint64_t);
template DistanceFunction<std::int8_t> euclideanDistance<std::int8_t>(std::uint64_t);
template DistanceFunction<E4M3> euclideanDistance<E4M3>(std::uint64_t);
template DistanceFunction<float> innerProductDistance<float>(std::uint64_t);
template DistanceFunction<std::int8_t> innerProductDistance<std::int8_t>(std::uint64_t);
template DistanceFunction<E4M3> innerProductDistance<E4M3>(std::uint64_t);
template DistanceFunction<float> euclideanDistance<float>(std::uint64_t, KernelPath);
template DistanceFunction<std::int8_t> euclideanDistance<std::int8_t>(std::uint64_t, KernelPath);
template DistanceFunction<E4M3> euclideanDistance<E4M3>(std::uint64_t, KernelPath);
template DistanceFunction<float> innerProductDistance<float>(std::uint64_t, KernelPath);
template DistanceFunction<std::int8_t> innerProductDistance<std::int8_t>(std::uint64_t, KernelPath);
template DistanceFunction<E4M3> innerProductDistance<E4M3>(std::uint64_t, KernelPath);

}  // namespace quiver
