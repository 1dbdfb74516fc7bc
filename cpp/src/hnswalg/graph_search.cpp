#include <algorithm>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "hnswalg/graph_core.h"

namespace quiver {

template <bool kLockElements>
std::uint32_t GraphCore::descend(const void* point, std::uint32_t current, std::int32_t fromLayer,
                                 std::int32_t aboveLayer, SearchScratch& scratch,
                                 std::uint32_t* route) const {
  float currentDistance = distance(point, vectorOf(current));
  std::uint32_t* ids = scratch.batchIds.data();
  const void** vectors = scratch.batchVectors.data();
  float* distances = scratch.batchDistances.data();
  const std::uint64_t slotBound = maxElements_.load(std::memory_order_relaxed);
  for (std::int32_t layer = fromLayer; layer > aboveLayer; --layer) {
    bool moved = true;
    while (moved) {
      moved = false;
      std::unique_lock<CompactLock> guard;
      if constexpr (kLockElements) guard = std::unique_lock<CompactLock>(elementLock(current));
      const std::uint32_t owner = current;
      const unsigned char* list = linkList(owner, layer);
      const std::size_t count = std::min<std::uint64_t>(link_list::count(list), max_upper_links);
      for (std::size_t j = 0; j < count; ++j) {
        const std::uint32_t id = link_list::at(list, j);
        if (id >= slotBound) throwLinkOutside(owner, layer, id);
        ids[j] = id;
        vectors[j] = vectorOf(id);
        prefetchLeadingLines(vectors[j]);
      }
      if constexpr (kLockElements) guard.unlock();  // measured without it, as in bestFirst
      if (count == 0) continue;
      distance_.batch(point, vectors, count, distance_param, distances);
      // The scan goes on over the list it started with, moving on strict improvement only.
      for (std::size_t j = 0; j < count; ++j) {
        if (distances[j] < currentDistance) {
          // The lists of an element this library built or loaded reach every layer it is
          // linked on; a view's file may claim otherwise.
          if (view_ && topLayerOf(ids[j]) < layer) throwLinkBelowLayer(owner, layer, ids[j]);
          currentDistance = distances[j];
          current = ids[j];
          moved = true;
        }
      }
    }
    const auto left = static_cast<std::size_t>(fromLayer - layer);
    if (route != nullptr && left < kRouteLayers) route[left] = current;
  }
  return current;
}

template std::uint32_t GraphCore::descend<false>(const void*, std::uint32_t, std::int32_t,
                                                 std::int32_t, SearchScratch&,
                                                 std::uint32_t*) const;
template std::uint32_t GraphCore::descend<true>(const void*, std::uint32_t, std::int32_t,
                                                std::int32_t, SearchScratch&, std::uint32_t*) const;

template <bool kSkipDeleted, bool kLockElements>
bool GraphCore::bestFirst(std::uint32_t entry, const void* query, std::uint64_t breadth,
                          std::int32_t layer, VisitedMarks& marks, SearchScratch& scratch,
                          bool watchMarks) const {
  std::vector<ScoredId>& results = scratch.results;
  std::vector<ScoredId>& candidates = scratch.candidates;
  results.clear();
  candidates.clear();

  float lowerBound;
  if (kSkipDeleted && isDeleted(entry)) {
    lowerBound = std::numeric_limits<float>::max();
    pushScored(candidates, {-lowerBound, entry});
  } else {
    const float d = distance(query, vectorOf(entry));
    pushScored(results, {d, entry});
    pushScored(candidates, {-d, entry});
    lowerBound = d;
  }
  marks.markVisited(entry);

  std::uint32_t* ids = scratch.batchIds.data();
  const void** vectors = scratch.batchVectors.data();
  float* distances = scratch.batchDistances.data();
  const std::uint64_t capacity = linkCapacity(layer);
  const std::uint64_t slotBound = maxElements_.load(std::memory_order_relaxed);
  while (!candidates.empty()) {
    const ScoredId nearest = candidates.front();
    if (-nearest.distance > lowerBound) {
      // While deletion marks exist, stop only once the results are full.
      if (!kSkipDeleted || results.size() >= breadth) break;
    }
    popScored(candidates);
    // Most often the next candidate to expand is the one now on top.
    if (!candidates.empty()) __builtin_prefetch(linkList(candidates.front().id, layer));

    std::unique_lock<CompactLock> guard;
    if constexpr (kLockElements) guard = std::unique_lock<CompactLock>(elementLock(nearest.id));
    const unsigned char* list = linkList(nearest.id, layer);
    // The mark shares the line of the count just read.
    if (!kSkipDeleted && watchMarks && link_list::deletedMark(list)) return false;
    const std::size_t count = std::min<std::uint64_t>(link_list::count(list), capacity);
    std::size_t fresh = 0;
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint32_t id = link_list::at(list, j);
      if (id >= slotBound) throwLinkOutside(nearest.id, layer, id);
      if (!marks.visit(id)) continue;
      ids[fresh] = id;
      vectors[fresh] = vectorOf(id);
      prefetchLeadingLines(vectors[fresh]);
      // The deletion mark sits in the record's first line, apart from the vector.
      if constexpr (kSkipDeleted) __builtin_prefetch(recordOf(id));
      ++fresh;
    }
    // The list is read under its lock and measured without it: other threads wait only for
    // the read.
    if constexpr (kLockElements) guard.unlock();
    if (fresh == 0) continue;
    distance_.batch(query, vectors, fresh, distance_param, distances);
    for (std::size_t j = 0; j < fresh; ++j) {
      // A NaN fails the bound test and is ranked before it is kept.
      if (results.size() < breadth || lowerBound > distances[j]) {
        const float d = rankedDistance(distances[j]);
        pushScored(candidates, {-d, ids[j]});
        if (!kSkipDeleted || !isDeleted(ids[j])) pushScored(results, {d, ids[j]});
        if (results.size() > breadth) popScored(results);
        if (!results.empty()) lowerBound = results.front().distance;
      }
    }
  }
  if (kSkipDeleted || !watchMarks) return true;
  // Every accepted element was expanded, its mark read above, or is still a candidate.
  for (const ScoredId& candidate : candidates) __builtin_prefetch(recordOf(candidate.id));
  for (const ScoredId& candidate : candidates) {
    if (isDeleted(candidate.id)) return false;
  }
  return true;
}

void GraphCore::searchBase(std::uint32_t entry, const void* query, std::uint64_t breadth,
                           VisitedMarks& marks, SearchScratch& scratch, bool lockElements) const {
  // A view has not counted its deletion marks until its labels are indexed, which reads every
  // record. Until then a search ignores the marks but watches for them: one that accepts no
  // marked element has the results of the search that honours them, at the cost of reading
  // only the marks of the elements it accepted; one that meets a mark runs again honouring
  // them, as does every later search.
  if (labels_pending.load(std::memory_order_acquire) &&
      !view_marks_met.load(std::memory_order_relaxed)) {
    const bool unmarked =
        lockElements ? bestFirst<false, true>(entry, query, breadth, 0, marks, scratch, true)
                     : bestFirst<false, false>(entry, query, breadth, 0, marks, scratch, true);
    if (unmarked) return;
    view_marks_met.store(true, std::memory_order_relaxed);
    marks.beginSearch();
  }
  const bool skipDeleted = labels_pending.load(std::memory_order_acquire) ||
                           deleted_count.load(std::memory_order_relaxed) != 0;
  if (lockElements) {
    if (skipDeleted) {
      bestFirst<true, true>(entry, query, breadth, 0, marks, scratch);
    } else {
      bestFirst<false, true>(entry, query, breadth, 0, marks, scratch);
    }
  } else if (skipDeleted) {
    bestFirst<true, false>(entry, query, breadth, 0, marks, scratch);
  } else {
    bestFirst<false, false>(entry, query, breadth, 0, marks, scratch);
  }
}

void GraphCore::searchLayer(std::uint32_t entry, const void* point, std::int32_t layer,
                            SearchScratch& scratch) const {
  scratch.marks.beginSearch();
  bestFirst<true, true>(entry, point, efConstruction_, layer, scratch.marks, scratch);
}

SortedResults GraphCore::searchNearest(const void* query, std::uint64_t k, VisitedMarks* marks,
                                       std::int32_t queryEf) const {
  return searchFrom(query, k, marks, queryEf, kNoSlot);
}

SortedResults GraphCore::searchNearestFrom(const void* query, std::uint64_t k, std::uint32_t entry,
                                           std::int32_t queryEf) const {
  return searchFrom(query, k, nullptr, queryEf, entry);
}

GraphCore::Route GraphCore::routeOf(const void* query) const {
  Route route;
  route.layers.fill(kNoSlot);
  route.entry = kNoSlot;
  std::shared_lock<WriterFirstMutex> guard(resize_lock);
  const SearchLockPolicy::Search policy(search_policy);
  if (cur_element_count.load() == 0) return route;
  const std::int32_t top = top_level.load(std::memory_order_acquire);
  std::uint32_t current = entry_point.load(std::memory_order_acquire);
  if (current == kNoEntryPoint) return route;
  if (top > 0) {
    SearchScratchPool::Lease scratch = mark_pool->take();
    current = policy.unlocked()
                  ? descend<false>(query, current, top, 0, *scratch, route.layers.data())
                  : descend<true>(query, current, top, 0, *scratch, route.layers.data());
  }
  route.entry = current;
  return route;
}

SortedResults GraphCore::searchFrom(const void* query, std::uint64_t k, VisitedMarks* marks,
                                    std::int32_t queryEf, std::uint32_t entry) const {
  std::shared_lock<WriterFirstMutex> guard(resize_lock);
  const SearchLockPolicy::Search policy(search_policy);
  const bool lockElements = !policy.unlocked();
  if (marks != nullptr && marks->markCount() < maxElements_) {
    throw std::invalid_argument(
        "The visited marks given to a search hold fewer marks than the graph has slots.");
  }
  if (cur_element_count.load() == 0) return SortedResults();
  // The entry point is published before the top level, so a top level read first never
  // exceeds the entry point's own top layer.
  const std::int32_t top = top_level.load(std::memory_order_acquire);
  std::uint32_t current = entry_point.load(std::memory_order_acquire);
  if (current == kNoEntryPoint) return SortedResults();

  SearchScratchPool::Lease scratch = mark_pool->take();
  // Element ids stay valid as the graph grows, so an entry found before is an element now.
  if (entry < cur_element_count.load()) {
    current = entry;
  } else if (top > 0) {
    current = lockElements ? descend<true>(query, current, top, 0, *scratch)
                           : descend<false>(query, current, top, 0, *scratch);
  }

  std::uint64_t breadth = queryEf > 0 ? static_cast<std::uint64_t>(queryEf) : ef_.load();
  breadth = std::max(breadth, k);
  VisitedMarks* visited = &scratch->marks;
  if (marks != nullptr) {
    marks->beginSearch();
    visited = marks;
  }
  searchBase(current, query, breadth, *visited, *scratch, lockElements);

  std::vector<ScoredId>& results = scratch->results;
  while (results.size() > k) popScored(results);
  std::vector<ScoredLabel> answer;
  answer.reserve(results.size());
  while (!results.empty()) {
    answer.push_back({results.front().distance, resultLabel(results.front().id, lockElements)});
    popScored(results);
  }
  // Equal distances end up in label order.
  std::make_heap(answer.begin(), answer.end());
  std::sort_heap(answer.begin(), answer.end());
  return SortedResults(std::move(answer));
}

}  // namespace quiver
