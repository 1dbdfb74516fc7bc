// Throughput of the distance kernels (one vector at a time and in batches) and of building
// and querying an index. Run with: npm run bench
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "distance_space.h"
#include "e4m3.h"
#include "storage_index.h"

namespace quiver {
namespace {

template <typename T>
std::vector<T> randomStored(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(-100, 100);
  std::vector<T> values(count);
  for (auto& v : values) {
    if constexpr (std::is_same_v<T, float>) {
      v = static_cast<float>(byte(rng)) / 100.0f;
    } else if constexpr (std::is_same_v<T, E4M3>) {
      v = E4M3{static_cast<std::uint8_t>(byte(rng) & 0xDD)};
    } else {
      v = static_cast<T>(byte(rng));
    }
  }
  return values;
}

template <typename T>
void BM_DistanceSingle(benchmark::State& state) {
  const auto dims = static_cast<std::uint64_t>(state.range(0));
  EuclideanDistanceSpace<T> space(dims);
  const auto distance = space.distanceFunction();
  const auto data = randomStored<T>(dims * 64, 1);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(distance(data.data(), data.data() + dims * (1 + i % 63), dims));
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

template <typename T>
void BM_DistanceBatch(benchmark::State& state) {
  const auto dims = static_cast<std::uint64_t>(state.range(0));
  EuclideanDistanceSpace<T> space(dims);
  const auto distance = space.distanceFunction();
  const auto data = randomStored<T>(dims * 33, 2);
  std::vector<const void*> vectors;
  for (std::size_t v = 1; v < 33; ++v) vectors.push_back(data.data() + dims * v);
  std::vector<float> out(vectors.size());
  for (auto _ : state) {
    distance.batch(data.data(), vectors.data(), vectors.size(), dims, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * vectors.size()));
}

BENCHMARK_TEMPLATE(BM_DistanceSingle, float)->Arg(128)->Arg(784);
BENCHMARK_TEMPLATE(BM_DistanceBatch, float)->Arg(128)->Arg(784);
BENCHMARK_TEMPLATE(BM_DistanceSingle, std::int8_t)->Arg(128)->Arg(784);
BENCHMARK_TEMPLATE(BM_DistanceBatch, std::int8_t)->Arg(128)->Arg(784);
BENCHMARK_TEMPLATE(BM_DistanceSingle, E4M3)->Arg(128)->Arg(784);
BENCHMARK_TEMPLATE(BM_DistanceBatch, E4M3)->Arg(128)->Arg(784);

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
    StorageIndex<T> index(SpaceType::Cosine, kDims, 16, 200);
    index.addItems(data, {}, static_cast<std::int32_t>(state.range(0)));
    index.setEf(64);
    benchmark::DoNotOptimize(
        index.query(queries, 10, static_cast<std::int32_t>(state.range(0)), -1));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

BENCHMARK_TEMPLATE(BM_BuildAndQuery, float)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BuildAndQuery, std::int8_t)->Arg(0)->Unit(benchmark::kMillisecond);

template <typename T>
void BM_Query(benchmark::State& state) {
  constexpr std::int64_t kRows = 20000;
  constexpr std::int64_t kDims = 128;
  StorageIndex<T> index(SpaceType::Euclidean, kDims, 16, 100);
  index.addItems(randomMatrix(kRows, kDims, 5), {}, 0);
  index.setEf(static_cast<std::uint64_t>(state.range(0)));
  const Matrix<float> queries = randomMatrix(256, kDims, 6);
  std::int64_t row = 0;
  for (auto _ : state) {
    std::vector<float> q(queries.row(row % 256), queries.row(row % 256) + kDims);
    benchmark::DoNotOptimize(index.query(std::move(q), 10, -1));
    ++row;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_Query, float)->Arg(64)->Arg(200);
BENCHMARK_TEMPLATE(BM_Query, E4M3)->Arg(64);

}  // namespace
}  // namespace quiver

BENCHMARK_MAIN();
