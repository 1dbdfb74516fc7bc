#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/checked_arithmetic.h"
#include "base/index_errors.h"
#include "hnswalg/graph_assert.h"
#include "hnswalg/graph_core.h"
#include "hnswalg/intended_race.h"

namespace quiver {

std::uint32_t GraphCore::addPoint(const void* vector, std::uint64_t label) {
  refuseOnView("addPoint()");
  std::shared_lock<WriterFirstMutex> resizeGuard(resize_lock);
  const SearchLockPolicy::Insertion insertion(search_policy);
  populateRecordsAhead();
  for (;;) {
    std::unique_lock<std::mutex> mapGuard(label_map_lock);
    if (const auto found = label_map.find(label)) {
      const std::uint32_t id = *found;
      mapGuard.unlock();
      std::lock_guard<CompactLock> updateGuard(updateLock(id));
      // With slot reuse the slot may have gone to another label since the lookup: this label
      // was forgotten then and is new now.
      if (labelOf(id) != label) continue;
      if (setDeleted(id, false)) --deleted_count;
      SearchScratchPool::Lease scratch = mark_pool->take();
      refreshElement(vector, id, 1.0f, *scratch);
      return id;
    }
    if (reuse_deleted_slots) {
      if (auto claimed = claimDeletedSlot())
        return reuseSlot(std::move(*claimed), vector, label, mapGuard);
    }
    return insertFresh(vector, label, mapGuard);
  }
}

void GraphCore::populateRecordsAhead() {
  const std::uint64_t count = cur_element_count.load(std::memory_order_relaxed);
  const std::uint64_t reserved = slots.reserved();
  const std::uint64_t ahead = std::max<std::uint64_t>(1, kRecordsResidentAhead / record_size);
  const std::uint64_t target = std::min({reserved, slots_to_fill.load(), count + ahead});
  if (populated_slots.load(std::memory_order_relaxed) >= target) return;
  if (populating.exchange(true, std::memory_order_acquire)) return;
  struct Done {
    ~Done() { flag.store(false, std::memory_order_release); }
    std::atomic<bool>& flag;
  } done{populating};
  const std::uint64_t chunk = std::max<std::uint64_t>(1, kRecordsPopulatedAtOnce / record_size);
  std::uint64_t from = std::max(populated_slots.load(), count);
  while (from < target) {
    const std::uint64_t slotsNow = std::min(chunk, target - from);
    slots.populateRecords(from, slotsNow);
    from += slotsNow;
    populated_slots.store(from);
  }
}

std::uint32_t GraphCore::insertFresh(const void* vector, std::uint64_t label,
                                     std::unique_lock<std::mutex>& mapGuard) {
  const std::uint64_t count = cur_element_count.load();
  if (count >= maxElements_) {
    throw IndexFullError("Cannot insert elements; this index already contains " +
                         std::to_string(count) + " elements, and its maximum size is " +
                         std::to_string(maxElements_) +
                         ". Call resizeIndex first to increase the maximum size of the index.");
  }
  const auto id = static_cast<std::uint32_t>(count);
  // Drawn here so that slot i always gets the i-th level of the sequence.
  const std::int32_t level = drawLevel();
  // Taken before the label becomes visible, so that an update of the same label cannot
  // reach the slot before its links exist.
  std::unique_lock<CompactLock> updateGuard(updateLock(id));
  // No other thread can reach the slot yet. The record and the slot's state are complete
  // before the slot is counted, so that the scans, which take every counted slot as their
  // filter admits it (liveSlots, liveSlotsOf, read under label_map_lock), read whole records;
  // and before anything that can fail, so that a failed insertion leaves an unlinked element
  // with a valid vector and label.
  unsigned char* record = recordOf(id);
  std::memset(record, 0, record_size);
  std::memcpy(record + label_at, &label, sizeof label);
  std::memcpy(record + vector_at, vector, vector_size);
  SlotState& state = slots.state(id);
  state.upperBlock = nullptr;
  state.relabelledAt = 0;
  state.topLayer = 0;
  label_map.assign(label, id);
  ++label_map_version;
  cur_element_count.store(count + 1);
  mapGuard.unlock();

  SearchScratchPool::Lease scratch = mark_pool->take();
  insertNew(id, level, *scratch);
  return id;
}

std::uint32_t GraphCore::reuseSlot(ClaimedSlot claimed, const void* vector, std::uint64_t label,
                                   std::unique_lock<std::mutex>& mapGuard) {
  const std::uint32_t id = claimed.id;
  label_map.erase(labelOf(id));
  label_map.assign(label, id);
  ++label_map_version;
  {
    // Searches that reached the slot before it was deleted may read its label now; they read
    // it under this lock, and a filtered one compares the stamp with its filter's.
    std::lock_guard<CompactLock> linksGuard(elementLock(id));
    std::memcpy(recordOf(id) + label_at, &label, sizeof label);
    slots.state(id).relabelledAt = deletions.load();
  }
  mapGuard.unlock();

  SearchScratchPool::Lease scratch = mark_pool->take();
  std::vector<std::uint32_t>& lost = scratch->lostInLinks;
  lost.clear();
  bridgeAround(id, *scratch);
  // Searches walk through the slot while it is rewritten; it turns live only once its vector is
  // in place. Its neighbourhoods are not refreshed as an update's are (that costs ten
  // insertions): the bridges above keep the paths that ran through the slot, and the links
  // checked below keep every element it leaves behind within reach.
  overwriteVector(id, vector);
  if (setDeleted(id, false)) --deleted_count;
  relinkReused(vector, id, *scratch);
  lost.push_back(id);
  std::sort(lost.begin(), lost.end());
  lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
  for (const std::uint32_t element : lost) keepLinkedTo(element, *scratch);
  return id;
}

std::optional<GraphCore::RelinkStart> GraphCore::relinkStart(std::uint32_t id) {
  RelinkStart start;
  {
    std::lock_guard<std::mutex> guard(top_level_lock);
    start.top = top_level.load();
    start.entry = entry_point.load();
  }
  // Nothing to link to: the only element, or an element whose own insertion never
  // completed in an otherwise empty graph.
  if (start.entry == kNoEntryPoint || (start.entry == id && cur_element_count.load() == 1))
    return std::nullopt;
  return start;
}

void GraphCore::relinkReused(const void* vector, std::uint32_t id, SearchScratch& scratch) {
  const std::optional<RelinkStart> start = relinkStart(id);
  if (!start) return;
  struct Recording {
    explicit Recording(SearchScratch& s) : scratch(s) { scratch.recordLostInLinks = true; }
    ~Recording() { scratch.recordLostInLinks = false; }
    SearchScratch& scratch;
  } recording(scratch);
  relinkElement(vector, start->entry, id, topLayerOf(id), start->top, scratch);
}

bool GraphCore::linksTo(std::uint32_t from, std::uint32_t to) const {
  std::lock_guard<CompactLock> guard(elementLock(from));
  const unsigned char* list = linkList(from, 0);
  const std::size_t count = std::min<std::uint64_t>(link_list::count(list), max_base_links);
  for (std::size_t j = 0; j < count; ++j) {
    if (link_list::at(list, j) == to) return true;
  }
  return false;
}

bool GraphCore::linkedToBesides(std::uint32_t id, std::uint32_t except,
                                SearchScratch& scratch) const {
  copyLinks(id, 0, scratch.hopLinks);
  for (const std::uint32_t neighbour : scratch.hopLinks) {
    if (neighbour != except && linksTo(neighbour, id)) return true;
  }
  return false;
}

void GraphCore::keepLinkedTo(std::uint32_t id, SearchScratch& scratch) {
  copyLinks(id, 0, scratch.oneHop);
  const std::vector<std::uint32_t>& around = scratch.oneHop;
  for (const std::uint32_t neighbour : around) {
    if (linksTo(neighbour, id) && linkedToBesides(neighbour, id, scratch)) return;
  }

  // The neighbours that are linked to from elsewhere, nearest first.
  std::vector<ScoredId>& anchors = scratch.pruning;
  anchors.clear();
  const void** vectors = scratch.batchVectors.data();
  float* distances = scratch.batchDistances.data();
  std::size_t measured = 0;
  for (const std::uint32_t neighbour : around) {
    if (linkedToBesides(neighbour, id, scratch)) {
      scratch.batchIds[measured] = neighbour;
      vectors[measured++] = vectorOf(neighbour);
    }
  }
  if (measured == 0) return;
  distance_.batch(vectorOf(id), vectors, measured, distance_param, distances);
  for (std::size_t j = 0; j < measured; ++j)
    anchors.push_back({rankedDistance(distances[j]), scratch.batchIds[j]});
  std::sort(anchors.begin(), anchors.end(),
            [](const ScoredId& a, const ScoredId& b) { return a.distance < b.distance; });

  for (const ScoredId& anchor : anchors) {
    std::lock_guard<CompactLock> guard(elementLock(anchor.id));
    unsigned char* list = linkList(anchor.id, 0);
    const std::size_t count = std::min<std::uint64_t>(link_list::count(list), max_base_links);
    if (count < max_base_links) {
      link_list::setAt(list, count, id);
      link_list::setCount(list, static_cast<std::uint16_t>(count + 1));
      return;
    }
  }
  // Every list is full: one link gives way, to an element that another one links to as well.
  std::vector<std::uint32_t>& links = scratch.candidateIds;
  for (const ScoredId& anchor : anchors) {
    copyLinks(anchor.id, 0, links);
    for (const std::uint32_t other : links) {
      if (other == id || !linkedToBesides(other, anchor.id, scratch)) continue;
      std::lock_guard<CompactLock> guard(elementLock(anchor.id));
      unsigned char* list = linkList(anchor.id, 0);
      const std::size_t count = std::min<std::uint64_t>(link_list::count(list), max_base_links);
      for (std::size_t j = 0; j < count; ++j) {
        if (link_list::at(list, j) == other) {
          link_list::setAt(list, j, id);
          return;
        }
      }
    }
  }
}

void GraphCore::bridgeAround(std::uint32_t id, SearchScratch& scratch) {
  std::uint32_t* ids = scratch.batchIds.data();
  const void** vectors = scratch.batchVectors.data();
  float* distances = scratch.batchDistances.data();
  for (std::int32_t layer = 0; layer <= topLayerOf(id); ++layer) {
    copyLinks(id, layer, scratch.oneHop);
    const std::vector<std::uint32_t>& around = scratch.oneHop;
    for (const std::uint32_t neighbour : around) {
      std::lock_guard<CompactLock> guard(elementLock(neighbour));
      unsigned char* list = linkList(neighbour, layer);
      const std::size_t count =
          std::min<std::uint64_t>(link_list::count(list), linkCapacity(layer));
      std::size_t at = count;
      for (std::size_t j = 0; j < count && at == count; ++j) {
        if (link_list::at(list, j) == id) at = j;
      }
      if (at == count) continue;
      // The slot's other neighbours that this one does not link to yet.
      std::size_t offered = 0;
      for (const std::uint32_t candidate : around) {
        bool linked = candidate == neighbour;
        for (std::size_t j = 0; j < count && !linked; ++j)
          linked = link_list::at(list, j) == candidate;
        if (linked) continue;
        ids[offered] = candidate;
        vectors[offered++] = vectorOf(candidate);
      }
      if (offered == 0) {
        link_list::setAt(list, at, link_list::at(list, count - 1));
        link_list::setCount(list, static_cast<std::uint16_t>(count - 1));
        continue;
      }
      distance_.batch(vectorOf(neighbour), vectors, offered, distance_param, distances);
      std::size_t best = 0;
      for (std::size_t j = 1; j < offered; ++j) {
        if (rankedDistance(distances[j]) < rankedDistance(distances[best])) best = j;
      }
      link_list::setAt(list, at, ids[best]);
    }
    if (layer == 0) {
      scratch.lostInLinks.insert(scratch.lostInLinks.end(), around.begin(), around.end());
    }
  }
}

std::int32_t GraphCore::drawLevel() {
  Mt19937& rng = levelRng();
  const std::uint32_t r1 = rng();
  const std::uint32_t r2 = rng();
  double u = (static_cast<double>(r2) * 0x1p21 + static_cast<double>(r1 >> 11)) * 0x1p-53;
  if (u == 0.0) u = std::numeric_limits<double>::denorm_min();
  return static_cast<std::int32_t>(-std::log(u) * level_scale);
}

void GraphCore::insertNew(std::uint32_t id, std::int32_t level, SearchScratch& scratch) {
  if (level > 0) {
    // One spare byte beyond the lists, zeroed like the rest.
    const auto lists = checkedProduct(static_cast<std::uint64_t>(level), upper_list_size);
    const auto bytes = lists ? checkedSum(*lists, 1) : std::nullopt;
    void* block = bytes && *bytes <= std::numeric_limits<std::size_t>::max()
                      ? std::calloc(static_cast<std::size_t>(*bytes), 1)
                      : nullptr;
    if (block == nullptr)
      throw std::runtime_error("Not enough memory: addPoint failed to allocate linklist");
    SlotState& state = slots.state(id);
    state.upperBlock = static_cast<unsigned char*>(block);
    state.topLayer = level;
    upper_bytes += *bytes;
  }

  scratch.deferredLinks.clear();
  scratch.leftBehind = false;
  std::optional<InsertionsInFlight::Registration> registration;
  {
    // The top-level lock comes before every element lock: its holder waits for element locks
    // while it links, so it must never be awaited by a thread that holds one.
    std::unique_lock<std::mutex> topGuard(top_level_lock);
    const std::int32_t top = top_level.load();
    const std::uint32_t entry = entry_point.load();
    if (level <= top) topGuard.unlock();
    scratch.reverseLinks.clear();
    registration.emplace(in_flight, id);
    in_flight.collectOthers(id, scratch.inFlight);

    if (entry != kNoEntryPoint) {
      const unsigned char* point = vectorOf(id);
      std::uint32_t current = entry;
      if (level < top) current = descend<true>(point, entry, top, level, scratch);
      const bool entryDeleted = isDeleted(entry);
      for (std::int32_t layer = std::min(level, top); layer >= 0; --layer) {
        searchLayer(current, point, layer, scratch);
        std::vector<ScoredId>& heap = scratch.results;
        if (entryDeleted) {
          pushScored(heap, {distance(point, vectorOf(entry)), entry});
          if (heap.size() > efConstruction_) popScored(heap);
        }
        offerInFlight(point, layer, heap, scratch);
        if (const auto nearest = connectElement(id, heap, layer, false, scratch, &scratch.offered))
          current = *nearest;
      }
      // Nothing links to the new element before its lists are complete at every layer: a
      // search that reaches it reads them whole, and none waits for its insertion to end. A
      // single thread sees the same graph as with the links back made layer by layer: those of
      // a layer change only that layer's lists, which the layers below never read.
      for (const DeferredLink& link : scratch.reverseLinks)
        addReverseLink(link.neighbour, id, link.layer, false, scratch);
    }
    if (level > top) {
      entry_point.store(id, std::memory_order_release);
      top_level.store(level, std::memory_order_release);
    }
  }
  // Links with elements inserted beside this one wait for one of the two insertions to end:
  // made earlier, they would let searches reach an element whose lists are not complete. Those
  // with elements still being inserted are left to their inserters; the rest, and those left
  // for this element, are made here, with this element's lists complete and its lock let go.
  std::vector<DeferredLink>& links = scratch.deferredLinks;
  links.erase(std::remove_if(links.begin(), links.end(),
                             [&](const DeferredLink& link) {
                               const bool relink = scratch.leftBehind && link.layer == 0;
                               return in_flight.leaveFor(link.neighbour, {id, link.layer, relink});
                             }),
              links.end());
  // Whether some of the layer-0 links this element selected are made here, their other ends
  // being done.
  const bool ownLinksHere = std::any_of(links.begin(), links.end(),
                                        [](const DeferredLink& link) { return link.layer == 0; });
  registration->end(links);
  if (links.empty()) return;
  for (const DeferredLink& link : links) {
    addReverseLink(link.neighbour, id, link.layer, true, scratch);
    addReverseLink(id, link.neighbour, link.layer, true, scratch);
  }
  std::vector<std::uint32_t>& relink = scratch.lostInLinks;
  relink.clear();
  if (scratch.leftBehind && ownLinksHere) relink.push_back(id);
  for (const DeferredLink& link : links) {
    if (link.relinkNeighbour) relink.push_back(link.neighbour);
  }
  if (!relink.empty()) relinkLeftBehind(scratch);
}

void GraphCore::relinkLeftBehind(SearchScratch& scratch) {
  std::vector<std::uint32_t>& leftBehind = scratch.lostInLinks;
  // In the order of insertion, as a single thread would have linked them.
  std::sort(leftBehind.begin(), leftBehind.end());
  leftBehind.erase(std::unique(leftBehind.begin(), leftBehind.end()), leftBehind.end());
  // Links are only added, each under the element lock of the list it changes, as beside any
  // insertion, so the elements' update locks are not needed (an update of one meanwhile only
  // changes which links are chosen).
  for (const std::uint32_t element : leftBehind) {
    linkFoundNeighbours(element, scratch);
    keepLinkedTo(element, scratch);
  }
}

void GraphCore::linkFoundNeighbours(std::uint32_t id, SearchScratch& scratch) {
  const std::optional<RelinkStart> start = relinkStart(id);
  if (!start) return;
  const unsigned char* point = vectorOf(id);
  std::uint32_t current = start->entry;
  if (start->top > 0) current = descend<true>(point, current, start->top, 0, scratch);
  searchLayer(current, point, 0, scratch);
  std::vector<ScoredId>& heap = scratch.results;
  heap.erase(
      std::remove_if(heap.begin(), heap.end(), [id](const ScoredId& e) { return e.id == id; }),
      heap.end());
  std::make_heap(heap.begin(), heap.end(), FartherFirst{});
  selectNeighbors(heap, M_, scratch);
  std::vector<std::uint32_t>& selected = scratch.selected;
  selected.clear();
  for (const ScoredId& entry : heap) selected.push_back(entry.id);
  for (const std::uint32_t neighbour : selected) {
    addReverseLink(neighbour, id, 0, true, scratch);
    addReverseLink(id, neighbour, 0, true, scratch);
  }
}

void GraphCore::offerInFlight(const unsigned char* point, std::int32_t layer,
                              std::vector<ScoredId>& heap, SearchScratch& scratch) const {
  std::vector<std::uint32_t>& offered = scratch.offered;
  offered.clear();
  for (const std::uint32_t other : scratch.inFlight) {
    if (topLayerOf(other) >= layer && !scratch.marks.isVisited(other)) offered.push_back(other);
  }
  const void** vectors = scratch.batchVectors.data();
  float* distances = scratch.batchDistances.data();
  const std::size_t width = scratch.batchVectors.size();
  for (std::size_t first = 0; first < offered.size(); first += width) {
    const std::size_t n = std::min(width, offered.size() - first);
    for (std::size_t j = 0; j < n; ++j) vectors[j] = vectorOf(offered[first + j]);
    distance_.batch(point, vectors, n, distance_param, distances);
    for (std::size_t j = 0; j < n; ++j) {
      const float d = rankedDistance(distances[j]);
      if (heap.size() < efConstruction_ || d < heap.front().distance) {
        pushScored(heap, {d, offered[first + j]});
        if (heap.size() > efConstruction_) popScored(heap);
      }
    }
  }
}

void GraphCore::selectNeighbors(std::vector<ScoredId>& heap, std::uint64_t limit,
                                SearchScratch& scratch) const {
  if (heap.size() < limit) return;
  // Nearest first; among equal distances the larger id first.
  const auto queueOrder = [](const ScoredId& a, const ScoredId& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
  };
  std::vector<ScoredId>& queue = scratch.queue;
  queue.clear();
  for (const ScoredId& entry : heap) queue.push_back({-entry.distance, entry.id});
  heap.clear();
  std::make_heap(queue.begin(), queue.end(), queueOrder);

  std::vector<ScoredId>& kept = scratch.kept;
  std::vector<const void*>& keptVectors = scratch.keptVectors;
  kept.clear();
  keptVectors.clear();
  float* distances = scratch.batchDistances.data();
  while (!queue.empty() && kept.size() < limit) {
    std::pop_heap(queue.begin(), queue.end(), queueOrder);
    const ScoredId candidate = queue.back();
    queue.pop_back();
    const float candidateDistance = -candidate.distance;
    const unsigned char* candidateVector = vectorOf(candidate.id);
    // The kernels are symmetric, so measuring from the candidate gives the same bits. A
    // group at a time keeps most of the early exit of a closer chosen element.
    bool diverse = true;
    for (std::size_t first = 0; diverse && first < kept.size(); first += kDiversityGroup) {
      const std::size_t n = std::min(kDiversityGroup, kept.size() - first);
      distance_.batch(candidateVector, keptVectors.data() + first, n, distance_param, distances);
      for (std::size_t j = 0; j < n; ++j) {
        if (rankedDistance(distances[j]) < candidateDistance) {
          diverse = false;
          break;
        }
      }
    }
    if (diverse) {
      kept.push_back({candidateDistance, candidate.id});
      keptVectors.push_back(candidateVector);
    }
  }
  for (const ScoredId& entry : kept) pushScored(heap, entry);
}

std::optional<std::uint32_t> GraphCore::connectElement(std::uint32_t id,
                                                       std::vector<ScoredId>& heap,
                                                       std::int32_t layer, bool isUpdate,
                                                       SearchScratch& scratch,
                                                       const std::vector<std::uint32_t>* offered) {
  selectNeighbors(heap, M_, scratch);
  std::vector<std::uint32_t>& selected = scratch.selected;
  selected.clear();
  const std::size_t deferredBefore = scratch.deferredLinks.size();
  while (!heap.empty()) {
    const std::uint32_t neighbour = heap.front().id;
    popScored(heap);
    if (offered != nullptr &&
        std::find(offered->begin(), offered->end(), neighbour) != offered->end()) {
      scratch.deferredLinks.push_back({neighbour, layer});
    } else {
      selected.push_back(neighbour);
    }
  }
  if (selected.empty()) {
    if (layer == 0 && scratch.deferredLinks.size() > deferredBefore) scratch.leftBehind = true;
    return std::nullopt;
  }
  graphAssert(selected.size() <= linkCapacity(layer), "selected.size() <= list capacity");

  {
    std::lock_guard<CompactLock> ownGuard(elementLock(id));
    unsigned char* own = linkList(id, layer);
    if (!isUpdate && !link_list::headerIsBlank(own)) {
      throw std::runtime_error("The newly inserted element should have blank link list");
    }
    // Every check passes before the list changes, so a failure never leaves it half written.
    for (std::size_t j = 0; j < selected.size(); ++j) {
      if (!isUpdate && link_list::at(own, j) != 0)
        throw std::runtime_error("Possible memory corruption");
      if (topLayerOf(selected[j]) < layer) {
        throw std::runtime_error("Trying to make a link on a non-existent level");
      }
    }
    link_list::setCount(own, static_cast<std::uint16_t>(selected.size()));
    for (std::size_t j = 0; j < selected.size(); ++j) link_list::setAt(own, j, selected[j]);
  }

  if (isUpdate) {
    for (const std::uint32_t neighbour : selected)
      addReverseLink(neighbour, id, layer, isUpdate, scratch);
  } else {
    for (const std::uint32_t neighbour : selected)
      scratch.reverseLinks.push_back({neighbour, layer});
  }
  return selected.back();
}

void GraphCore::addReverseLink(std::uint32_t neighbour, std::uint32_t id, std::int32_t layer,
                               bool isUpdate, SearchScratch& scratch) {
  // Tested before locking: the caller may hold the element's own lock.
  if (neighbour == id) throw std::runtime_error("Trying to connect an element to itself");
  const std::uint64_t capacity = linkCapacity(layer);
  std::uint32_t* ids = scratch.batchIds.data();
  const void** vectors = scratch.batchVectors.data();
  float* distances = scratch.batchDistances.data();
  for (int attempt = 0;; ++attempt) {
    std::unique_lock<CompactLock> guard(elementLock(neighbour));
    if (topLayerOf(neighbour) < layer)
      throw std::runtime_error("Trying to make a link on a non-existent level");
    unsigned char* list = linkList(neighbour, layer);
    const std::uint64_t size = link_list::count(list);
    if (size > capacity) throw std::runtime_error("Bad value of sz_link_list_other");

    if (isUpdate) {
      for (std::uint64_t j = 0; j < size; ++j) {
        if (link_list::at(list, j) == id) return;
      }
    }
    if (size < capacity) {
      link_list::setAt(list, size, id);
      link_list::setCount(list, static_cast<std::uint16_t>(size + 1));
      return;
    }

    // Full: the new link competes with the existing ones under the selection heuristic.
    ids[0] = id;
    vectors[0] = vectorOf(id);
    for (std::uint64_t j = 0; j < size; ++j) {
      ids[j + 1] = link_list::at(list, j);
      vectors[j + 1] = vectorOf(ids[j + 1]);
    }
    // Measured with the lock let go (a pruning measures up to capacity^2 / 2 distances while
    // searches wait for this list) and written only if the list is still the one measured;
    // after a few changed lists, with the lock held throughout.
    const bool optimistic = attempt < kPruneAttemptsUnlocked;
    if (optimistic) guard.unlock();
    // The kernels are symmetric, so measuring from the neighbour gives the same bits.
    distance_.batch(vectorOf(neighbour), vectors, size + 1, distance_param, distances);
    std::vector<ScoredId>& heap = scratch.pruning;
    heap.clear();
    for (std::uint64_t j = 0; j <= size; ++j)
      pushScored(heap, {rankedDistance(distances[j]), ids[j]});
    selectNeighbors(heap, capacity, scratch);
    if (optimistic) {
      guard.lock();
      bool unchanged = link_list::count(list) == size;
      for (std::uint64_t j = 0; j < size && unchanged; ++j)
        unchanged = link_list::at(list, j) == ids[j + 1];
      if (!unchanged) continue;
    }
    std::size_t written = 0;
    while (!heap.empty()) {
      link_list::setAt(list, written++, heap.front().id);
      popScored(heap);
    }
    link_list::setCount(list, static_cast<std::uint16_t>(written));
    if (scratch.recordLostInLinks && layer == 0) {
      // The earlier links (ids 1 .. size) that the pruning did not write back.
      for (std::uint64_t j = 1; j <= size; ++j) {
        bool kept = false;
        for (std::size_t i = 0; i < written && !kept; ++i) kept = link_list::at(list, i) == ids[j];
        if (!kept) scratch.lostInLinks.push_back(ids[j]);
      }
    }
    return;
  }
}

void GraphCore::copyLinks(std::uint32_t id, std::int32_t layer,
                          std::vector<std::uint32_t>& out) const {
  std::lock_guard<CompactLock> guard(elementLock(id));
  const unsigned char* list = linkList(id, layer);
  const std::size_t count = std::min<std::uint64_t>(link_list::count(list), linkCapacity(layer));
  out.resize(count);
  for (std::size_t j = 0; j < count; ++j) out[j] = link_list::at(list, j);
}

void GraphCore::overwriteVector(std::uint32_t id, const void* point) {
  [[maybe_unused]] const IntendedRaceWrites intended;
  std::memcpy(vectorOf(id), point, vector_size);
}

void GraphCore::refreshElement(const void* point, std::uint32_t id, float probability,
                               SearchScratch& scratch) {
  overwriteVector(id, point);
  const std::optional<RelinkStart> start = relinkStart(id);
  if (!start) return;

  const std::int32_t elementTop = topLayerOf(id);
  std::vector<std::uint32_t>& oneHop = scratch.oneHop;
  std::vector<std::uint32_t>& candidates = scratch.candidateIds;
  std::vector<std::uint32_t>& refresh = scratch.refreshIds;
  VisitedMarks& inCandidates = scratch.marks;
  const auto addCandidate = [&](std::uint32_t candidate) {
    if (inCandidates.visit(candidate)) candidates.push_back(candidate);
  };
  for (std::int32_t layer = 0; layer <= elementTop; ++layer) {
    copyLinks(id, layer, oneHop);
    if (oneHop.empty()) continue;
    inCandidates.beginSearch();
    candidates.clear();
    refresh.clear();
    addCandidate(id);
    scratch.draws.resize(oneHop.size());
    {
      std::lock_guard<std::mutex> guard(update_rng_lock);
      Mt19937& rng = updateRng();
      for (float& draw : scratch.draws) draw = static_cast<float>(rng() >> 8) * 0x1p-24f;
    }
    for (std::size_t i = 0; i < oneHop.size(); ++i) {
      const std::uint32_t neighbour = oneHop[i];
      addCandidate(neighbour);
      if (scratch.draws[i] > probability) continue;
      if (std::find(refresh.begin(), refresh.end(), neighbour) == refresh.end())
        refresh.push_back(neighbour);
      copyLinks(neighbour, layer, scratch.hopLinks);
      for (const std::uint32_t twoHop : scratch.hopLinks) addCandidate(twoHop);
    }
    for (const std::uint32_t neighbour : refresh) refreshNeighbour(neighbour, layer, scratch);
  }
  relinkElement(point, start->entry, id, elementTop, start->top, scratch);
}

void GraphCore::refreshNeighbour(std::uint32_t neighbour, std::int32_t layer,
                                 SearchScratch& scratch) {
  const std::vector<std::uint32_t>& candidates = scratch.candidateIds;
  const std::uint64_t others = candidates.size() - (scratch.marks.isVisited(neighbour) ? 1 : 0);
  const std::uint64_t keep = std::min<std::uint64_t>(efConstruction_, others);
  if (keep == 0) return;

  std::vector<ScoredId>& heap = scratch.pruning;
  heap.clear();
  const auto offer = [&](float d, std::uint32_t candidate) {
    if (heap.size() < keep) {
      pushScored(heap, {rankedDistance(d), candidate});
    } else if (d < heap.front().distance) {
      popScored(heap);
      pushScored(heap, {d, candidate});
    }
  };
  const unsigned char* neighbourVector = vectorOf(neighbour);
  std::uint32_t* ids = scratch.batchIds.data();
  const void** vectors = scratch.batchVectors.data();
  float* distances = scratch.batchDistances.data();
  const std::size_t width = scratch.batchIds.size();
  std::size_t filled = 0;
  const auto flush = [&] {
    if (filled == 0) return;
    distance_.batch(neighbourVector, vectors, filled, distance_param, distances);
    for (std::size_t j = 0; j < filled; ++j) offer(distances[j], ids[j]);
    filled = 0;
  };
  for (const std::uint32_t candidate : candidates) {
    if (candidate == neighbour) continue;
    ids[filled] = candidate;
    vectors[filled] = vectorOf(candidate);
    if (++filled == width) flush();
  }
  flush();

  selectNeighbors(heap, linkCapacity(layer), scratch);
  std::lock_guard<CompactLock> guard(elementLock(neighbour));
  unsigned char* list = linkList(neighbour, layer);
  link_list::setCount(list, static_cast<std::uint16_t>(heap.size()));
  std::size_t written = 0;
  while (!heap.empty()) {
    link_list::setAt(list, written++, heap.front().id);
    popScored(heap);
  }
}

void GraphCore::relinkElement(const void* point, std::uint32_t entry, std::uint32_t id,
                              std::int32_t level, std::int32_t top, SearchScratch& scratch) {
  std::uint32_t current = entry;
  if (level < top) current = descend<true>(point, entry, top, level, scratch);
  if (level > top)
    throw std::runtime_error("Level of item to be updated cannot be bigger than max level");

  for (std::int32_t layer = level; layer >= 0; --layer) {
    searchLayer(current, point, layer, scratch);
    std::vector<ScoredId>& heap = scratch.results;
    heap.erase(
        std::remove_if(heap.begin(), heap.end(), [id](const ScoredId& e) { return e.id == id; }),
        heap.end());
    std::make_heap(heap.begin(), heap.end(), FartherFirst{});
    if (heap.empty()) continue;
    if (entry != id && isDeleted(entry)) {
      pushScored(heap, {distance(point, vectorOf(entry)), entry});
      if (heap.size() > efConstruction_) popScored(heap);
    }
    if (const auto nearest = connectElement(id, heap, layer, true, scratch)) current = *nearest;
  }
}

}  // namespace quiver
