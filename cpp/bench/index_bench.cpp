// Throughput of the distance kernels (one vector at a time and in batches) and of building
// and querying an index. Run with: npm run bench
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "base/e4m3.h"
#include "base/e4m3_table.h"
#include "distance/distance_space.h"
#include "distance/kernels.h"
#include "index/storage_index.h"

namespace quiver {
namespace {

// Random values in the stored form of T. The same count and seed give the same data, which lets
// separate benchmarks measure the same vectors.
template <typename T>
std::vector<T> randomStored(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(-100, 100);
  std::vector<T> values(count);
  for (auto& v : values) {
    if constexpr (std::is_same_v<T, float>) {
      // Gives steps of 0.01 from -1 to 1.
      v = static_cast<float>(byte(rng)) / 100.0f;
    } else if constexpr (std::is_same_v<T, E4M3>) {
      // The mask clears bits 1 and 5. Bit 5 belongs to the exponent, which therefore is never all
      // ones, so no NaN pattern can turn up in the data. For example, 0x5F becomes 0x5D.
      v = E4M3{static_cast<std::uint8_t>(byte(rng) & 0xDD)};
    } else {
      v = static_cast<T>(byte(rng));
    }
  }
  return values;
}

// BM_DistanceBatch casts its "ip" argument, 0 or 1, straight to this type, so the order of the
// values matters.
enum class Space { Euclidean, InnerProduct };

template <typename T>
DistanceFunction<T> kernelOf(Space space, std::uint64_t dims, KernelPath path) {
  return space == Space::Euclidean ? euclideanDistance<T>(dims, path)
                                   : innerProductDistance<T>(dims, path);
}

// One vector at a time, on the default path.
template <typename T>
void BM_DistanceSingle(benchmark::State& state) {
  const auto dims = static_cast<std::uint64_t>(state.range(0));
  const auto distance = kernelOf<T>(Space::Euclidean, dims, defaultKernelPath());
  const auto data = randomStored<T>(dims * 64, 1);
  std::size_t i = 0;
  for (auto _ : state) {
    // Vector 0 is the query and the others take turns: i = 0 picks vector 1, i = 62 picks vector
    // 63, and i = 63 starts again at 1. The query is never measured against itself.
    benchmark::DoNotOptimize(distance(data.data(), data.data() + dims * (1 + i % 63), dims));
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Vectors per iteration of BM_Yardstick. It equals the larger n in kernelArguments, and the two
// have to stay equal for their figures to be comparable.
constexpr std::size_t kBatchVectors = 32;

// Vectors per second of the batch kernel: n vectors against one query, as one expansion of a
// search measures them (most expansions of a search meet eight new vectors or fewer).
// Arguments: dimensions, space, path (0 portable, 1 AVX2, 2 AVX-512), n.
template <typename T>
void BM_DistanceBatch(benchmark::State& state) {
  const auto dims = static_cast<std::uint64_t>(state.range(0));
  const auto space = static_cast<Space>(state.range(1));
  const auto path = static_cast<KernelPath>(state.range(2));
  const auto n = static_cast<std::size_t>(state.range(3));
  // Must come before the kernel runs: executing instructions the processor lacks would end the
  // whole program, while this skips a single case.
  if (!kernelPathAvailable(path)) {
    state.SkipWithError("this processor cannot run the path");
    return;
  }
  const auto distance = kernelOf<T>(space, dims, path);
  // Row 0 is the query and rows 1 to n are the vectors measured against it.
  const auto data = randomStored<T>(dims * (n + 1), 2);
  std::vector<const void*> vectors;
  // These pointers lead into `data`, which must not be resized while they are in use.
  for (std::size_t v = 1; v <= n; ++v) vectors.push_back(data.data() + dims * v);
  std::vector<float> out(vectors.size());
  for (auto _ : state) {
    distance.batch(data.data(), vectors.data(), vectors.size(), dims, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Counts vectors, not batches, so that rates for different n compare directly: 1,000 iterations
  // with n = 32 are 32,000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * vectors.size()));
}

// Float and Float8 have no AVX-512 kernels of their own: path 2 would repeat path 1.
template <std::int64_t kPaths>
void kernelArguments(benchmark::internal::Benchmark* b) {
  for (std::int64_t dims : {128, 784}) {
    for (std::int64_t space : {0, 1}) {
      for (std::int64_t path = 0; path < kPaths; ++path) {
        // Two paths make 2 * 2 * 2 * 2 = 16 cases for a type, three make 24.
        for (std::int64_t n : {8, 32}) b->Args({dims, space, path, n});
      }
    }
  }
  // The names follow the order of Args, which is also the order in which the benchmark reads
  // state.range(0) to state.range(3).
  b->ArgNames({"dims", "ip", "path", "n"});
}

BENCHMARK_TEMPLATE(BM_DistanceSingle, float)->Arg(128)->Arg(784);
BENCHMARK_TEMPLATE(BM_DistanceSingle, std::int8_t)->Arg(128)->Arg(784);
BENCHMARK_TEMPLATE(BM_DistanceSingle, E4M3)->Arg(128)->Arg(784);
BENCHMARK_TEMPLATE(BM_DistanceBatch, float)->Apply(kernelArguments<2>);
BENCHMARK_TEMPLATE(BM_DistanceBatch, std::int8_t)->Apply(kernelArguments<2>);
BENCHMARK_TEMPLATE(BM_DistanceBatch, E4M3)->Apply(kernelArguments<3>);

// The yardstick: squared Euclidean distances by an unconstrained AVX2 kernel, free to
// reorder the sum and fuse multiply-adds, one vector at a time over the same 32 vectors. It
// lives here only, as the mark the exact kernels are measured against.
__attribute__((target("avx2,fma"))) float yardstickHorizontal(__m256 x) {
  // Folds eight lanes to four, two and one by adding the upper half to the lower. Lanes 1 to 8
  // become 6, 8, 10, 12, then 16 and 20, then 36.
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

__attribute__((target("avx2,fma"))) float yardstick(const float* a, const float* b,
                                                    std::uint64_t n) {
  // Four separate sums let multiply-adds overlap; with a single one each would have to wait for
  // the previous result.
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps()};
  std::uint64_t i = 0;
  // i never exceeds n, so the unsigned difference cannot wrap. For 784 dimensions this loop runs
  // 24 times and leaves 16 values, which the next loop takes in two steps.
  for (; n - i >= 32; i += 32) {
    for (int k = 0; k < 4; ++k) {
      const __m256 d =
          _mm256_sub_ps(_mm256_loadu_ps(a + i + 8 * k), _mm256_loadu_ps(b + i + 8 * k));
      acc[k] = _mm256_fmadd_ps(d, d, acc[k]);
    }
  }
  for (; n - i >= 8; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc[0] = _mm256_fmadd_ps(d, d, acc[0]);
  }
  float sum = yardstickHorizontal(
      _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
  for (; i < n; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum;
}

__attribute__((target("avx2,fma"))) float yardstick(const std::int8_t* a, const std::int8_t* b,
                                                    std::uint64_t n) {
  __m256i acc[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
  std::uint64_t i = 0;
  for (; n - i >= 32; i += 32) {
    for (int k = 0; k < 2; ++k) {
      const __m256i x =
          _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16 * k)));
      const __m256i y =
          _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16 * k)));
      // Widening to 16 bits comes first because a difference of two bytes can reach 255 either
      // way. madd then squares and adds neighbouring pairs into 32-bit lanes, at most 2 * 65,025 =
      // 130,050 each time.
      const __m256i d = _mm256_sub_epi16(x, y);
      acc[k] = _mm256_add_epi32(acc[k], _mm256_madd_epi16(d, d));
    }
  }
  const __m256 sums = _mm256_cvtepi32_ps(_mm256_add_epi32(acc[0], acc[1]));
  float sum = yardstickHorizontal(sums);
  // Takes what does not fill a block of 32: nothing for 128 dimensions, the last 16 values for
  // 784.
  for (; i < n; ++i) sum += static_cast<float>((a[i] - b[i]) * (a[i] - b[i]));
  return sum * (1.0f / 16129.0f);
}

__attribute__((target("avx2,fma"))) float yardstick(const E4M3* a, const E4M3* b, std::uint64_t n) {
  const float* table = detail::kE4M3Table.data();
  __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  std::uint64_t i = 0;
  for (; n - i >= 16; i += 16) {
    for (int k = 0; k < 2; ++k) {
      // Loads exactly eight bytes, one for each lane of the gather below.
      const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i + 8 * k));
      const __m128i y = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i + 8 * k));
      // The table is indexed by the raw byte. Zero extension keeps bytes from 128 up as indexes
      // 128 to 255, where sign extension would make them negative. The scale of 4 is the size of a
      // float.
      const __m256 u = _mm256_i32gather_ps(table, _mm256_cvtepu8_epi32(x), 4);
      const __m256 v = _mm256_i32gather_ps(table, _mm256_cvtepu8_epi32(y), 4);
      const __m256 d = _mm256_sub_ps(u, v);
      acc[k] = _mm256_fmadd_ps(d, d, acc[k]);
    }
  }
  float sum = yardstickHorizontal(_mm256_add_ps(acc[0], acc[1]));
  // Handles counts that are not a multiple of 16. The registered sizes are, with 128 = 8 * 16 and
  // 784 = 49 * 16.
  for (; i < n; ++i) {
    const float d = table[a[i].bits] - table[b[i].bits];
    sum += d * d;
  }
  return sum;
}

template <typename T>
void BM_Yardstick(benchmark::State& state) {
  const auto dims = static_cast<std::uint64_t>(state.range(0));
  // The same count and seed as BM_DistanceBatch with n = 32, so both measure identical vectors.
  // The overload of yardstick follows from T.
  const auto data = randomStored<T>(dims * (kBatchVectors + 1), 2);
  std::vector<float> out(kBatchVectors);
  for (auto _ : state) {
    for (std::size_t v = 0; v < kBatchVectors; ++v)
      out[v] = yardstick(data.data(), data.data() + dims * (v + 1), dims);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatchVectors));
}

BENCHMARK_TEMPLATE(BM_Yardstick, float)->Arg(128)->Arg(784);
BENCHMARK_TEMPLATE(BM_Yardstick, std::int8_t)->Arg(128)->Arg(784);
BENCHMARK_TEMPLATE(BM_Yardstick, E4M3)->Arg(128)->Arg(784);

Matrix<float> randomMatrix(std::int64_t rows, std::int64_t dims, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> value;
  Matrix<float> m(rows, dims);
  for (std::int64_t i = 0; i < rows * dims; ++i) m.data()[i] = value(rng);
  return m;
}

template <typename T>
void BM_BuildAndQuery(benchmark::State& state) {
  constexpr std::int64_t kRows = 10000;
  constexpr std::int64_t kDims = 64;
  const Matrix<float> data = randomMatrix(kRows, kDims, 3);
  const Matrix<float> queries = randomMatrix(1000, kDims, 4);
  for (auto _ : state) {
    // A fresh index for every iteration, so each one times construction, all the insertions and
    // the queries together.
    StorageIndex<T> index(SpaceType::Cosine, kDims, 16, 200);
    index.addItems(data, {}, static_cast<std::int32_t>(state.range(0)));
    index.setEf(64);
    benchmark::DoNotOptimize(
        index.query(queries, 10, static_cast<std::int32_t>(state.range(0)), -1));
  }
  // Only inserted rows count as items, although the 1,000 queries are part of the time.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

BENCHMARK_TEMPLATE(BM_BuildAndQuery, float)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BuildAndQuery, std::int8_t)->Arg(0)->Unit(benchmark::kMillisecond);

// One index per stored type and dimension count, built once (on all threads) and shared by
// the query benchmarks: 20,000 random vectors under cosine distance, M 16, efConstruction 100.
template <typename T>
StorageIndex<T>& queryIndex(std::int64_t dims) {
  // A static in a function template exists once per T, so each stored type has its own map.
  static std::map<std::int64_t, std::unique_ptr<StorageIndex<T>>> indexes;
  // operator[] adds an empty pointer for a dimension count not seen before, and that is what
  // triggers the build below.
  std::unique_ptr<StorageIndex<T>>& index = indexes[dims];
  if (!index) {
    index = std::make_unique<StorageIndex<T>>(SpaceType::Cosine, static_cast<std::int32_t>(dims),
                                              16, 100);
    index->addItems(randomMatrix(20000, dims, 5), {}, 0);
  }
  return *index;
}

// Single queries on one thread. Arguments: dimensions, ef.
template <typename T>
void BM_Query(benchmark::State& state) {
  const std::int64_t dims = state.range(0);
  // Fetched before the timed loop, so that building the index on first use is not measured.
  StorageIndex<T>& index = queryIndex<T>(dims);
  // Another seed than the indexed rows, so the queries are not copies of stored vectors.
  const Matrix<float> queries = randomMatrix(256, dims, 6);
  const auto ef = static_cast<std::int32_t>(state.range(1));
  std::int64_t row = 0;
  for (auto _ : state) {
    // Cycles through the 256 queries. The vector is given away by the move below, so each
    // iteration needs a new one.
    std::vector<float> q(queries.row(row % 256), queries.row(row % 256) + dims);
    benchmark::DoNotOptimize(index.query(std::move(q), 10, ef));
    ++row;
  }
  state.SetItemsProcessed(state.iterations());
}

void queryArguments(benchmark::internal::Benchmark* b) {
  b->Args({128, 64})->Args({784, 64})->ArgNames({"dims", "ef"});
}

BENCHMARK_TEMPLATE(BM_Query, float)->Apply(queryArguments);
BENCHMARK_TEMPLATE(BM_Query, std::int8_t)->Apply(queryArguments);
BENCHMARK_TEMPLATE(BM_Query, E4M3)->Apply(queryArguments);

}  // namespace
}  // namespace quiver

BENCHMARK_MAIN();
