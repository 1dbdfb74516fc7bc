// Graphs of random vectors saved to bytes, the fixture of the save, load and view tests:
// every storage type's element drawn from one uniform value, labels 1000, 1007, ..., and
// deletion marks at a fixed stride.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/e4m3.h"
#include "distance/distance_space.h"
#include "hnswalg/hierarchical_nsw.h"
#include "io/streams.h"

namespace quiver {
namespace testing_support {

template <typename T>
T elementOf(float x);
template <>
inline float elementOf<float>(float x) {
  return x;
}
template <>
inline std::int8_t elementOf<std::int8_t>(float x) {
  return static_cast<std::int8_t>(std::lround(x * 100.0f));
}
template <>
inline E4M3 elementOf<E4M3>(float x) {
  return E4M3{encodeE4M3(x)};
}

template <typename T>
std::vector<T> randomVector(std::mt19937& rng, std::size_t dims) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<T> vector(dims);
  for (T& component : vector) component = elementOf<T>(uniform(rng));
  return vector;
}

inline std::uint64_t labelFor(std::uint64_t i) { return 1000 + 7 * i; }

// A graph of `count` elements with labels 1000, 1007, ..., every `deleteEvery`-th marked
// deleted (0: none).
template <typename T>
std::unique_ptr<HierarchicalNSW<T>> buildGraph(const DistanceSpace<T>& space, std::uint64_t count,
                                               std::uint64_t capacity, std::uint64_t M,
                                               std::uint64_t efConstruction, std::uint32_t seed,
                                               std::uint64_t deleteEvery = 0) {
  auto graph = std::make_unique<HierarchicalNSW<T>>(space, capacity, M, efConstruction, seed);
  std::mt19937 rng(seed);
  for (std::uint64_t i = 0; i < count; ++i) {
    graph->addPoint(randomVector<T>(rng, space.dimensionCount()).data(), labelFor(i));
  }
  if (deleteEvery > 0) {
    for (std::uint64_t i = 0; i < count; i += deleteEvery) graph->markDelete(labelFor(i));
  }
  return graph;
}

template <typename T>
std::string bodyOf(const HierarchicalNSW<T>& graph) {
  auto stream = std::make_shared<BufferWriteStream>();
  graph.saveIndex(stream);
  return stream->bytes();
}

}  // namespace testing_support
}  // namespace quiver
