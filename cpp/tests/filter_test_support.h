// Shared fixtures of the filtered search tests: selections of allowed rows and the exact
// filtered answer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "distance/distance_space.h"
#include "hnswalg/scored_pairs.h"

namespace quiver::test {

inline constexpr std::size_t kDim = 8;

// Which rows a filter allows: a random share of them, or a region of the space (so the query
// is often far from every allowed element).
struct Selection {
  std::string name;
  std::function<bool(std::size_t row, const float* vector)> allows;
};

inline std::vector<Selection> selections() {
  const auto share = [](std::uint64_t perMille) {
    return [perMille](std::size_t row, const float*) {
      return (row * 2654435761u) % 1000 < perMille;  // scattered, fixed
    };
  };
  return {{"all", share(1000)},
          {"half", share(500)},
          {"tenth", share(100)},
          {"hundredth", share(10)},
          {"region", [](std::size_t, const float* v) { return v[0] > 0.8f; }}};
}

// The exact answer among live allowed rows (labels are row numbers): min(k, allowed) labels,
// nearest first, ties by label.
inline std::vector<ScoredLabel> exactAmong(const std::vector<float>& data, const float* query,
                                           std::size_t k, const std::vector<bool>& allowed) {
  const EuclideanDistanceSpace<float> space(kDim);
  const DistanceFunction<float> distance = space.distanceFunction();
  std::vector<ScoredLabel> all;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (allowed[i]) all.push_back({distance(query, &data[i * kDim], kDim), i});
  }
  std::sort(all.begin(), all.end());
  all.resize(std::min(k, all.size()));
  return all;
}

}  // namespace quiver::test
