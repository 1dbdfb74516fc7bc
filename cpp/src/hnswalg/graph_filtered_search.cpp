#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "hnswalg/graph_assert.h"
#include "hnswalg/graph_core.h"

namespace quiver {

namespace {

// The choice between a graph search and an exact scan of the admitted elements.
//
// The graph search measures admitted elements only: a neighbour it may not return is a
// bridge, whose own neighbours it measures instead. With a share s of the elements admitted
// and lists of L links, an expansion reaches about s * L * L admitted elements. Below
// kMinimumReach the admitted elements no longer form a graph the search finds its way
// through and recall falls (recall@10 0.99 at a reach of 51, 0.96 at 20, 0.76 at 10, on
// 100,000 clustered vectors with M 16), so the scan answers there. Above it, a search at
// breadth b measures about kDistancesPerBreadth * b distances whatever s is, while the scan
// measures every admitted element, each for kScanCostPerDistance of one graph distance (its
// batches are full and its vectors are read in slot order, not at random).
constexpr double kMinimumReach = 64.0;
constexpr double kDistancesPerBreadth = 12.0;
constexpr double kScanCostPerDistance = 0.3;

// liveSlotsOf reads labels from a table instead of the map when a filter names at least
// 1 / kDenseTableShare of them and every label is below kDenseTableSpread times their count
// (plus kDenseTableSlack): then the table holds at most a few slots per label.
constexpr std::size_t kDenseTableShare = 8;
constexpr std::uint64_t kDenseTableSpread = 4;
constexpr std::uint64_t kDenseTableSlack = 1024;

// Orders the scan's heap like the answer: top is the farthest, then the larger label.
bool nearerThanTop(const std::vector<ScoredLabel>& heap, float distance, std::uint64_t label) {
  const ScoredLabel& top = heap.front();
  return distance < top.distance || (distance == top.distance && label < top.label);
}

}  // namespace

SlotFilter GraphCore::liveSlots() const {
  // The deletion marks sit in the records, which a resize moves.
  std::shared_lock<WriterFirstMutex> resizeGuard(resize_lock);
  std::uint64_t slots;
  std::uint64_t deletionsSeen;
  {
    // Every slot counted under the lock holds a whole record (insertFresh). The deletion
    // count is read before the marks: a deletion this filter misses moves it after.
    std::lock_guard<std::mutex> guard(label_map_lock);
    slots = cur_element_count.load();
    deletionsSeen = deletions.load();
  }
  SlotFilter filter(slots, deletionsSeen);
  // A view has not counted its marks before its labels are indexed: it reads them all.
  const bool anyDeleted =
      labels_pending.load(std::memory_order_acquire) || deleted_count.load() != 0;
  for (std::uint64_t id = 0; id < slots; ++id) {
    if (!(anyDeleted && isDeleted(static_cast<std::uint32_t>(id)))) {
      filter.admit(static_cast<std::uint32_t>(id));
    }
  }
  return filter;
}

SlotFilter GraphCore::liveSlotsOf(const std::uint64_t* labels, std::size_t count) const {
  // The deletion marks sit in the records, which a resize moves.
  std::shared_lock<WriterFirstMutex> resizeGuard(resize_lock);
  std::lock_guard<std::mutex> guard(label_map_lock);
  indexLabelsHeld();
  const std::uint64_t slots = cur_element_count.load();
  // Read before the marks: a deletion this filter misses moves the count after it.
  SlotFilter filter(slots, deletions.load());
  // A view has not counted its marks before its labels are indexed: it reads them all.
  const bool anyDeleted =
      labels_pending.load(std::memory_order_acquire) || deleted_count.load() != 0;
  const auto admit = [&](std::uint32_t id) {
    if (id < slots) filter.admitUncounted(id);
  };
  // A table costs one pass over the map; worth it once a filter names a good share of the
  // labels, and kept until the labels change. Labels that are their own slots (the ids an
  // index chose, added in order) need no table at all.
  if (count >= label_map.size() / kDenseTableShare && dense_slots_version != label_map_version) {
    dense_slots.clear();
    std::uint64_t largest = 0;
    bool identity = label_map.size() == slots;
    label_map.forEach([&](std::uint64_t label, std::uint32_t slot) {
      largest = std::max(largest, label);
      identity = identity && label == slot;
    });
    dense_identity = identity;
    if (!identity && largest < kDenseTableSpread * label_map.size() + kDenseTableSlack) {
      dense_slots.assign(static_cast<std::size_t>(largest + 1), kNoSlot);
      label_map.forEach(
          [&](std::uint64_t label, std::uint32_t slot) { dense_slots[label] = slot; });
    }
    dense_slots_version = label_map_version;
  }
  const bool tableFresh = dense_slots_version == label_map_version;
  if (tableFresh && dense_identity) {
    for (std::size_t i = 0; i < count; ++i) {
      if (labels[i] < slots) filter.admitUncounted(static_cast<std::uint32_t>(labels[i]));
    }
  } else if (tableFresh && !dense_slots.empty()) {
    const std::uint64_t size = dense_slots.size();
    const std::uint32_t* table = dense_slots.data();
    for (std::size_t i = 0; i < count; ++i) {
      if (labels[i] < size) admit(table[labels[i]]);  // kNoSlot is never below slots
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      if (const auto found = label_map.find(labels[i])) admit(*found);
    }
  }
  // Deleted elements leave in slot order, which reads their records front to back rather
  // than at random.
  if (anyDeleted) filter.dropIf([&](std::uint32_t id) { return isDeleted(id); });
  filter.countAdmitted();
  return filter;
}

bool GraphCore::bestFirstAmong(std::uint32_t entry, const void* query, std::uint64_t breadth,
                               const SlotFilter& allowed, std::uint64_t budget, VisitedMarks& marks,
                               SearchScratch& scratch) const {
  std::vector<ScoredId>& results = scratch.results;
  std::vector<ScoredId>& candidates = scratch.candidates;
  std::vector<std::uint32_t>& bridges = scratch.bridges;
  results.clear();
  candidates.clear();

  // The entry is a candidate wherever it lies; it is a result only when admitted.
  const float entryDistance = distance(query, vectorOf(entry));
  float lowerBound = std::numeric_limits<float>::max();
  if (allowed.admits(entry)) {
    lowerBound = entryDistance;
    pushScored(results, {entryDistance, entry});
  }
  pushScored(candidates, {-entryDistance, entry});
  marks.markVisited(entry);

  std::uint32_t* ids = scratch.batchIds.data();
  const void** vectors = scratch.batchVectors.data();
  float* distances = scratch.batchDistances.data();
  const std::size_t width = scratch.batchIds.size();
  const std::uint64_t slotBound = maxElements_.load(std::memory_order_relaxed);
  std::size_t pending = 0;
  std::uint64_t spent = 1;
  const auto measure = [&] {
    distance_.batch(query, vectors, pending, distance_param, distances);
    spent += pending;
    for (std::size_t j = 0; j < pending; ++j) {
      const float d = rankedDistance(distances[j]);
      if (results.size() < breadth || lowerBound > d) {
        pushScored(candidates, {-d, ids[j]});
        pushScored(results, {d, ids[j]});
        if (results.size() > breadth) popScored(results);
        lowerBound = results.front().distance;
      }
    }
    pending = 0;
  };
  const auto take = [&](std::uint32_t id) {
    ids[pending] = id;
    vectors[pending] = vectorOf(id);
    prefetchWholeVector(id);
    if (++pending == width) measure();
  };

  while (!candidates.empty()) {
    const ScoredId nearest = candidates.front();
    if (-nearest.distance > lowerBound && results.size() >= breadth) break;
    popScored(candidates);

    // Admitted neighbours are measured; the others are bridges, whose own neighbours are
    // measured in their place until the expansion has taken as many as a full list holds.
    const unsigned char* list = linkList(nearest.id, 0);
    const std::size_t count = std::min<std::uint64_t>(link_list::count(list), max_base_links);
    std::uint64_t taken = 0;
    bridges.clear();
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint32_t id = link_list::at(list, j);
      if (id >= slotBound) throwLinkOutside(nearest.id, 0, id);
      if (marks.isVisited(id)) continue;
      if (allowed.admits(id)) {
        marks.markVisited(id);
        take(id);
        ++taken;
      } else {
        bridges.push_back(id);
        __builtin_prefetch(linkList(id, 0));
      }
    }
    for (std::size_t b = 0; b < bridges.size() && taken < max_base_links; ++b) {
      if (!marks.visit(bridges[b])) continue;
      ++spent;
      const unsigned char* far = linkList(bridges[b], 0);
      const std::size_t farCount = std::min<std::uint64_t>(link_list::count(far), max_base_links);
      for (std::size_t j = 0; j < farCount; ++j) {
        const std::uint32_t id = link_list::at(far, j);
        if (id >= slotBound) throwLinkOutside(bridges[b], 0, id);
        if (!allowed.admits(id) || !marks.visit(id)) continue;
        take(id);
        ++taken;
      }
    }
    if (pending != 0) measure();
    if (spent > budget) return false;
  }
  return true;
}

std::vector<ScoredLabel> GraphCore::scanAmong(const void* query, std::uint64_t k,
                                              const SlotFilter& allowed, std::uint64_t begin,
                                              std::uint64_t end, bool locked, bool checked,
                                              SearchScratch& scratch) const {
  std::vector<ScoredLabel> best;
  if (k == 0) return best;
  best.reserve(static_cast<std::size_t>(std::min(k, allowed.admittedCount())));
  const auto keep = [&](float distance, std::uint32_t id) {
    if (best.size() == k && distance > best.front().distance) return;
    std::uint64_t label;
    if (checked) {
      const std::optional<std::uint64_t> allowedLabel = this->allowedLabel(id, allowed, locked);
      if (!allowedLabel) return;
      label = *allowedLabel;
    } else {
      label = locked ? resultLabel(id, true) : labelOf(id);
    }
    if (best.size() < k) {
      best.push_back({distance, label});
      std::push_heap(best.begin(), best.end());
    } else if (nearerThanTop(best, distance, label)) {
      std::pop_heap(best.begin(), best.end());
      best.back() = {distance, label};
      std::push_heap(best.begin(), best.end());
    }
  };

  // Two halves of the batch buffers: one is measured while the vectors of the other, just
  // gathered, are on their way from memory.
  const std::size_t half = scratch.batchIds.size() / 2;
  std::uint32_t* ids[2] = {scratch.batchIds.data(), scratch.batchIds.data() + half};
  const void** vectors[2] = {scratch.batchVectors.data(), scratch.batchVectors.data() + half};
  float* distances = scratch.batchDistances.data();
  std::size_t filled[2] = {0, 0};
  std::size_t gathering = 0;
  const auto measure = [&](std::size_t part) {
    if (filled[part] == 0) return;
    distance_.batch(query, vectors[part], filled[part], distance_param, distances);
    for (std::size_t j = 0; j < filled[part]; ++j) {
      keep(rankedDistance(distances[j]), ids[part][j]);
    }
    filled[part] = 0;
  };
  allowed.forEachAdmittedIn(begin, end, [&](std::uint32_t id) {
    ids[gathering][filled[gathering]] = id;
    vectors[gathering][filled[gathering]] = vectorOf(id);
    prefetchWholeVector(id);
    if (++filled[gathering] == half) {
      gathering ^= 1;
      measure(gathering);
    }
  });
  measure(gathering ^ 1);
  measure(gathering);
  return best;
}

SortedResults GraphCore::searchNearestAmong(const void* query, std::uint64_t k,
                                            const SlotFilter& allowed, std::int32_t queryEf) const {
  std::shared_lock<WriterFirstMutex> guard(resize_lock);
  // The graph walk below reads link lists without element locks; while insertions run, the
  // scan, which reads no links, answers instead.
  const SearchLockPolicy::Search policy(search_policy);
  const std::uint64_t admitted = allowed.admittedCount();
  const std::uint64_t elements = cur_element_count.load();
  const std::uint64_t deleted = deleted_count.load();
  const std::uint64_t live = elements > deleted ? elements - deleted : 0;
  graphAssert(allowed.slotCount() <= elements, "allowed.slotCount() <= cur_element_count");
  if (admitted == 0 || live == 0) return SortedResults();
  const std::int32_t top = top_level.load(std::memory_order_acquire);
  std::uint32_t current = entry_point.load(std::memory_order_acquire);
  if (current == kNoEntryPoint) return SortedResults();

  std::uint64_t breadth = queryEf > 0 ? static_cast<std::uint64_t>(queryEf) : ef_.load();
  breadth = std::max(breadth, k);
  const double share = static_cast<double>(admitted) / static_cast<double>(live);
  const double links = static_cast<double>(max_base_links);
  const double scanCost = kScanCostPerDistance * static_cast<double>(admitted);
  const bool graphPays = share * links * links >= kMinimumReach && breadth < admitted &&
                         scanCost > kDistancesPerBreadth * static_cast<double>(breadth);
  SearchScratchPool::Lease scratch = mark_pool->take();
  const std::uint64_t wanted = std::min(k, admitted);
  if (graphPays && policy.unlocked()) {
    if (top > 0) current = descend<false>(query, current, top, 0, *scratch);
    const auto budget = static_cast<std::uint64_t>(scanCost);
    std::vector<ScoredId>& results = scratch->results;
    if (bestFirstAmong(current, query, breadth, allowed, budget, scratch->marks, *scratch) &&
        results.size() >= wanted) {
      // Nearest first, so that labels are read only for the answer (and, when they are
      // checked, for results that may no longer enter it).
      std::sort_heap(results.begin(), results.end(), FartherFirst{});
      const auto answerOf = [&](bool checked) {
        std::vector<ScoredLabel> answer;
        answer.reserve(static_cast<std::size_t>(wanted));
        for (std::size_t i = 0; i < results.size() && answer.size() < k; ++i) {
          if (!checked) {
            answer.push_back({results[i].distance, labelOf(results[i].id)});
          } else if (const auto label = allowedLabel(results[i].id, allowed, false)) {
            answer.push_back({results[i].distance, *label});
          }
        }
        return answer;
      };
      // The count is read after the labels: a slot relabelled before they were read was
      // deleted before that.
      const bool checked = deletedSince(allowed);
      std::vector<ScoredLabel> answer = answerOf(checked);
      if (!checked && deletedSince(allowed)) answer = answerOf(true);
      if (answer.size() >= wanted) {
        std::sort(answer.begin(), answer.end());
        return SortedResults(std::move(answer));
      }
    }
  }
  return scanAnswer(query, k, allowed, 0, allowed.slotCount(), !policy.unlocked(), *scratch);
}

SortedResults GraphCore::scanNearestAmong(const void* query, std::uint64_t k,
                                          const SlotFilter& allowed, std::uint64_t begin,
                                          std::uint64_t end) const {
  std::shared_lock<WriterFirstMutex> guard(resize_lock);
  const SearchLockPolicy::Search policy(search_policy);
  graphAssert(allowed.slotCount() <= cur_element_count.load(),
              "allowed.slotCount() <= cur_element_count");
  graphAssert(begin % SlotFilter::kSlotsPerWord == 0, "begin % kSlotsPerWord == 0");
  if (allowed.admittedCount() == 0 || begin >= end) return SortedResults();
  SearchScratchPool::Lease scratch = mark_pool->take();
  return scanAnswer(query, k, allowed, begin, end, !policy.unlocked(), *scratch);
}

SortedResults GraphCore::scanAnswer(const void* query, std::uint64_t k, const SlotFilter& allowed,
                                    std::uint64_t begin, std::uint64_t end, bool locked,
                                    SearchScratch& scratch) const {
  const bool checked = deletedSince(allowed);
  std::vector<ScoredLabel> best =
      scanAmong(query, k, allowed, begin, end, locked, checked, scratch);
  // The count is read after the labels: a slot relabelled before they were read was deleted
  // before that.
  if (!checked && deletedSince(allowed)) {
    best = scanAmong(query, k, allowed, begin, end, locked, true, scratch);
  }
  std::sort_heap(best.begin(), best.end());
  return SortedResults(std::move(best));
}

}  // namespace quiver
