#include "hnswalg/graph_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "base/checked_arithmetic.h"
#include "base/index_errors.h"
#include "hnswalg/graph_assert.h"

namespace quiver {

namespace {

void requireKernels(const DistanceFunction<void>& distance) {
  if (distance.single == nullptr || distance.batch == nullptr) {
    throw std::invalid_argument("A graph needs both a single and a batch distance function.");
  }
}

std::size_t batchWidthFor(std::uint64_t maxBaseLinks, std::uint64_t maxUpperLinks) {
  // Room for a full list plus the one element being linked into it.
  return static_cast<std::size_t>(std::max(maxBaseLinks, maxUpperLinks) + 1);
}

}  // namespace

GraphCore::GraphCore(std::uint64_t vectorSize, DistanceFunction<void> distance,
                     std::uint64_t distanceParam, std::uint64_t maxElements, std::uint64_t M,
                     std::uint64_t efConstruction, std::uint32_t randomSeed) {
  requireKernels(distance);
  if (M < 2 || M > kMaxM) {
    throw std::invalid_argument("M must be between 2 and " + std::to_string(kMaxM) + ", but " +
                                std::to_string(M) + " was given.");
  }
  vector_size = vectorSize;
  distance_ = distance;
  distance_param = distanceParam;
  prefetch_bytes = std::min(vector_size, kPrefetchLines * kCacheLine);

  M_ = M;
  max_upper_links = M;
  max_base_links = 2 * M;
  efConstruction_ = std::max(efConstruction, M);
  ef_ = kDefaultEf;
  level_seed = randomSeed;
  update_seed = static_cast<std::uint32_t>(randomSeed + 1u);
  computeLayout();
  level_scale = 1.0 / std::log(static_cast<double>(M_));

  setCapacity(maxElements, {"Not enough memory",
                            "Not enough memory: HierarchicalNSW failed to allocate linklists"});
}

GraphCore::GraphCore(std::uint64_t vectorSize, DistanceFunction<void> distance,
                     std::uint64_t distanceParam, ForLoading) {
  requireKernels(distance);
  vector_size = vectorSize;
  distance_ = distance;
  distance_param = distanceParam;
  prefetch_bytes = std::min(vector_size, kPrefetchLines * kCacheLine);
}

GraphCore::~GraphCore() {
  // Slots at and beyond the element count never hold an upper block.
  const std::uint64_t count = std::min(cur_element_count.load(), slots.reserved());
  for (std::uint64_t i = 0; i < count; ++i) std::free(upperBlockOf(static_cast<std::uint32_t>(i)));
}

void GraphCore::computeLayout() {
  upper_list_size = 4 * max_upper_links + 4;
  base_list_size = 4 * max_base_links + 4;
  links_at = 0;
  vector_at = base_list_size;
  const auto labelAt = checkedSum(base_list_size, vector_size);
  const auto recordSize = labelAt ? checkedSum(*labelAt, 8) : std::nullopt;
  if (!recordSize) throw std::runtime_error("Not enough memory");
  label_at = *labelAt;
  record_size = *recordSize;
  slots.setRecordSize(record_size);
}

void GraphCore::setCapacity(std::uint64_t capacity, const AllocationMessages& messages) {
  const std::uint64_t count = cur_element_count.load();
  graphAssert(capacity >= count, "capacity >= cur_element_count");
  if (capacity > kMaxCapacity || !checkedProduct(capacity, record_size)) {
    throw std::runtime_error(messages.baseBlock);
  }
  const std::uint64_t reservedBefore = slots.reserved();
  const SlotStorage::Outcome outcome = slots.reserve(capacity);
  // Records given back when the reservation shrank come back unpopulated.
  populated_slots.store(std::min(populated_slots.load(), slots.reserved()));
  // Fresh marks whenever the reservation moves; their arrays are made when first lent.
  if (!mark_pool || slots.reserved() != reservedBefore) {
    std::unique_ptr<SearchScratchPool> pool;
    try {
      pool = std::make_unique<SearchScratchPool>(0, static_cast<std::uint32_t>(slots.reserved()),
                                                 batchWidthFor(max_base_links, max_upper_links));
    } catch (const std::bad_alloc&) {
    }
    if (pool) mark_pool = std::move(pool);
  }
  const std::uint64_t covered =
      std::min<std::uint64_t>(slots.reserved(), mark_pool ? mark_pool->markCount() : 0);
  if (outcome != SlotStorage::Outcome::Done || covered < capacity) {
    // What is kept still covers every element: a capacity that every structure holds.
    maxElements_.store(std::min(maxElements_.load(), covered));
    throw std::runtime_error(outcome == SlotStorage::Outcome::StatesFailed ? messages.upperBlocks
                                                                           : messages.baseBlock);
  }
  maxElements_.store(capacity);
}

void GraphCore::openView(ViewedFile viewed, const unsigned char* records, std::uint64_t count) {
  graphAssert(!view_ && maxElements_.load() == 0 && count <= kMaxCapacity,
              "a view opens in a fresh graph");
  mark_pool = std::make_unique<SearchScratchPool>(0, static_cast<std::uint32_t>(count),
                                                  batchWidthFor(max_base_links, max_upper_links));
  view_ = std::make_unique<const ViewedFile>(std::move(viewed));
  slots.viewRecords(records);
  maxElements_.store(count);
  cur_element_count.store(count);
  labels_pending.store(true);
}

void GraphCore::refuseOnView(const char* operation) const {
  if (view_) throw ReadOnlyViewError(operation);
}

void GraphCore::indexLabelsHeld() const {
  if (!labels_pending.load(std::memory_order_relaxed)) return;
  const std::uint64_t count = cur_element_count.load();
  LabelMap labels;
  labels.reserve(count);
  std::uint64_t marked = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto id = static_cast<std::uint32_t>(i);
    const std::uint64_t label = labelOf(id);
    if (const auto held = labels.insert(label, id)) {
      throw std::runtime_error("Index seems to be corrupted or unsupported. Element " +
                               std::to_string(*held) + " has label " + std::to_string(label) +
                               ", which label_map maps to element " + std::to_string(id) + ".");
    }
    if (isDeleted(id)) ++marked;
  }
  label_map = std::move(labels);
  ++label_map_version;
  deleted_count.store(marked);
  // After the count: a search that sees the labels indexed sees the count too.
  labels_pending.store(false, std::memory_order_release);
}

std::uint64_t GraphCore::deletedCount() const {
  if (labels_pending.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> mapGuard(label_map_lock);
    indexLabelsHeld();
  }
  return deleted_count.load();
}

void GraphCore::throwLinkOutside(std::uint32_t from, std::int32_t layer, std::uint32_t to) const {
  // The historic message of an upper layer's bad link in a graph this library built or loaded,
  // which cannot hold one.
  if (!view_ && layer > 0) throw std::runtime_error("cand error");
  throw std::runtime_error("Index seems to be corrupted or unsupported. Element " +
                           std::to_string(from) + " links at layer " + std::to_string(layer) +
                           " to " + std::to_string(to) + ", not below the element count " +
                           std::to_string(maxElements_.load()) + ".");
}

void GraphCore::throwLinkBelowLayer(std::uint32_t from, std::int32_t layer,
                                    std::uint32_t to) const {
  throw std::runtime_error("Index seems to be corrupted or unsupported. Element " +
                           std::to_string(from) + " links at layer " + std::to_string(layer) +
                           " to " + std::to_string(to) + ", whose top layer is " +
                           std::to_string(topLayerOf(to)) + ".");
}

void GraphCore::resizeIndex(std::uint64_t newSize) {
  refuseOnView("resize()");
  std::unique_lock<WriterFirstMutex> guard(resize_lock);
  resizeHeld(newSize);
}

void GraphCore::growCapacity(std::uint64_t atLeast) {
  refuseOnView("resize()");
  // The caller is about to fill the slots up to atLeast: the moment to choose huge pages,
  // before the records are written.
  const auto bytes = checkedProduct(atLeast, record_size);
  const bool adviseNow = !huge_pages.load() && (!bytes || *bytes >= kHugePagesFrom);
  if (maxElements_.load() < atLeast || adviseNow) {
    std::unique_lock<WriterFirstMutex> guard(resize_lock);
    if (maxElements_.load() < atLeast) resizeHeld(atLeast);
    if (adviseNow) preferHugePagesFor(atLeast);
  }
  for (std::uint64_t seen = slots_to_fill.load();
       seen < atLeast && !slots_to_fill.compare_exchange_weak(seen, atLeast);) {
  }
}

void GraphCore::preferHugePagesFor(std::uint64_t elements) {
  const auto bytes = checkedProduct(elements, record_size);
  if (huge_pages.load() || (bytes && *bytes < kHugePagesFrom)) return;
  slots.preferHugePages();
  huge_pages.store(true);
}

void GraphCore::resizeHeld(std::uint64_t newSize) {
  const std::uint64_t count = cur_element_count.load();
  if (newSize < count) {
    throw IndexCannotBeShrunkError("Cannot resize to " + std::to_string(newSize) +
                                   " elements, as this index already contains " +
                                   std::to_string(count) + " elements.");
  }
  setCapacity(newSize, {"Not enough memory: resizeIndex failed to allocate base layer",
                        "Not enough memory: resizeIndex failed to allocate other layers"});
}

std::uint64_t GraphCore::memoryUsage() const {
  // A view's records and upper lists are the mapped file's pages, shared through the page
  // cache and not counted: only what the view built is.
  std::uint64_t total = sizeof(GraphCore) + upper_bytes.load() +
                        (view_ ? sizeof(ViewedFile) + view_->upper.memoryBytes() : 0);
  {
    std::shared_lock<WriterFirstMutex> resizeGuard(resize_lock);
    const std::uint64_t used = cur_element_count.load();
    total += slots.residentBytes(used, populated_slots.load()) +
             (mark_pool ? mark_pool->residentBytes(used) : 0);
  }
  {
    std::lock_guard<std::mutex> mapGuard(label_map_lock);
    total += label_map.residentBytes() + (level_rng ? sizeof(Mt19937) : 0);
  }
  std::lock_guard<std::mutex> rngGuard(update_rng_lock);
  return total + (update_rng ? sizeof(Mt19937) : 0);
}

Mt19937& GraphCore::levelRng() {
  if (!level_rng) level_rng = std::make_unique<Mt19937>(level_seed);
  return *level_rng;
}

Mt19937& GraphCore::updateRng() {
  if (!update_rng) update_rng = std::make_unique<Mt19937>(update_seed);
  return *update_rng;
}

std::uint32_t GraphCore::idOfLabel(std::uint64_t label) const {
  std::lock_guard<std::mutex> mapGuard(label_map_lock);
  indexLabelsHeld();
  const auto found = label_map.find(label);
  if (!found) throw std::runtime_error("Label not found");
  graphAssert(*found < cur_element_count.load(), "internalId < cur_element_count");
  return *found;
}

void GraphCore::markDelete(std::uint64_t label) {
  refuseOnView("markDeleted()");
  std::shared_lock<WriterFirstMutex> resizeGuard(resize_lock);
  const std::uint32_t id = idOfLabel(label);
  {
    // An insertion of this label holds the update lock until the record is written; the
    // lock is let go before label_map_lock, which insertions take before it.
    std::lock_guard<CompactLock> updateGuard(updateLock(id));
    // The slot may have gone to another label since the lookup.
    if (labelOf(id) != label) throw std::runtime_error("Label not found");
    if (setDeleted(id, true)) {
      throw std::runtime_error("The requested to delete element is already deleted");
    }
    ++deleted_count;
    // After the mark, so that a filter that reads the count before the marks and misses this
    // one sees the count move (and before the slot can be reused).
    ++deletions;
  }
  if (reuse_deleted_slots) {
    std::lock_guard<std::mutex> guard(label_map_lock);
    rememberDeletedSlot(id);
  }
}

void GraphCore::clearDeleteMark(std::uint64_t label) {
  refuseOnView("unmarkDeleted()");
  std::shared_lock<WriterFirstMutex> resizeGuard(resize_lock);
  const std::uint32_t id = idOfLabel(label);
  {
    std::lock_guard<CompactLock> updateGuard(updateLock(id));
    if (labelOf(id) != label) throw std::runtime_error("Label not found");
    // free_slots may keep the id: claimDeletedSlot skips slots that are no longer marked.
    if (!setDeleted(id, false)) {
      throw std::runtime_error("The requested to undelete element is not deleted");
    }
    --deleted_count;
  }
}

void GraphCore::setReuseDeletedSlots(bool reuse) {
  if (reuse) refuseOnView("Reusing deleted slots");
  // Collecting the deleted slots reads their records, which a resize moves.
  std::shared_lock<WriterFirstMutex> resizeGuard(resize_lock);
  std::lock_guard<std::mutex> guard(label_map_lock);
  reuse_deleted_slots = reuse;
  free_slots.clear();
  if (reuse) collectDeletedSlots();
}

void GraphCore::collectDeletedSlots() {
  free_slots.clear();
  // Taken from the back, so the lowest slots are reused first.
  for (std::uint64_t i = cur_element_count.load(); i-- > 0;) {
    const auto id = static_cast<std::uint32_t>(i);
    const bool deleted = isDeleted(id);
    slots.state(id).awaitsReuse = deleted;
    if (deleted) free_slots.push_back(id);
  }
}

void GraphCore::rememberDeletedSlot(std::uint32_t id) {
  // Delete-undelete cycles leave stale entries behind; past a bound, the list is rebuilt from the
  // marks so that it never grows beyond a small multiple of the deleted elements.
  if (free_slots.size() > 2 * deleted_count.load() + 64) {
    collectDeletedSlots();
    return;
  }
  // Listed once however often it was deleted, so that no two insertions are given it.
  SlotState& state = slots.state(id);
  if (state.awaitsReuse) return;
  state.awaitsReuse = true;
  free_slots.push_back(id);
}

std::optional<GraphCore::ClaimedSlot> GraphCore::claimDeletedSlot() {
  std::vector<std::uint32_t> busy;
  std::optional<ClaimedSlot> claimed;
  while (!claimed && !free_slots.empty()) {
    const std::uint32_t id = free_slots.back();
    free_slots.pop_back();
    slots.state(id).awaitsReuse = false;
    if (id >= cur_element_count.load() || !isDeleted(id)) continue;
    // Not waited for under the map lock: its holder may be reviving the element, which takes
    // as long as an insertion.
    std::unique_lock<CompactLock> updateGuard(updateLock(id), std::try_to_lock);
    if (!updateGuard.owns_lock()) {
      busy.push_back(id);
    } else if (isDeleted(id)) {
      claimed = ClaimedSlot{id, std::move(updateGuard)};
    }
  }
  for (const std::uint32_t id : busy) {
    slots.state(id).awaitsReuse = true;
    free_slots.push_back(id);
  }
  return claimed;
}

void GraphCore::copyVectorOfLabel(std::uint64_t label, void* out) const {
  std::shared_lock<WriterFirstMutex> resizeGuard(resize_lock);
  std::optional<std::uint32_t> id;
  {
    std::lock_guard<std::mutex> mapGuard(label_map_lock);
    indexLabelsHeld();
    id = label_map.find(label);
  }
  if (id) {
    // Nothing writes a view's records, and its slots have no locks.
    std::unique_lock<CompactLock> updateGuard;
    if (!view_) updateGuard = std::unique_lock<CompactLock>(updateLock(*id));
    if (labelOf(*id) == label && !isDeleted(*id)) {
      std::memcpy(out, vectorOf(*id), vector_size);
      return;
    }
  }
  throw std::runtime_error("Label " + std::to_string(label) + " not found in index.");
}

bool GraphCore::hasLabel(std::uint64_t label) const {
  std::lock_guard<std::mutex> mapGuard(label_map_lock);
  indexLabelsHeld();
  return label_map.contains(label);
}

bool GraphCore::isLabelDeleted(std::uint64_t label) const {
  // The marks sit in the records, which a resize moves.
  std::shared_lock<WriterFirstMutex> resizeGuard(resize_lock);
  std::lock_guard<std::mutex> mapGuard(label_map_lock);
  indexLabelsHeld();
  const auto found = label_map.find(label);
  return found && isDeleted(*found);
}

std::vector<std::uint64_t> GraphCore::labels() const {
  std::lock_guard<std::mutex> mapGuard(label_map_lock);
  indexLabelsHeld();
  std::vector<std::uint64_t> result;
  result.reserve(label_map.size());
  label_map.forEach([&](std::uint64_t label, std::uint32_t) { result.push_back(label); });
  return result;
}

std::uint64_t GraphCore::labelCount() const {
  std::lock_guard<std::mutex> mapGuard(label_map_lock);
  return labels_pending.load() ? cur_element_count.load() : label_map.size();
}

std::vector<std::uint32_t> GraphCore::linksOf(std::uint32_t id, std::int32_t layer) const {
  const unsigned char* list = linkList(id, layer);
  const std::uint64_t count = std::min<std::uint64_t>(link_list::count(list), linkCapacity(layer));
  std::vector<std::uint32_t> links(count);
  for (std::uint64_t j = 0; j < count; ++j) links[j] = link_list::at(list, j);
  return links;
}

std::uint64_t GraphCore::resultLabel(std::uint32_t id, bool locked) const {
  std::unique_lock<CompactLock> guard;
  if (locked) guard = std::unique_lock<CompactLock>(elementLock(id));
  return labelOf(id);
}

std::optional<std::uint64_t> GraphCore::allowedLabel(std::uint32_t id, const SlotFilter& allowed,
                                                     bool locked) const {
  if (isDeleted(id)) return std::nullopt;
  std::unique_lock<CompactLock> guard;
  if (locked) guard = std::unique_lock<CompactLock>(elementLock(id));
  if (slots.state(id).relabelledAt > allowed.deletionsSeen()) return std::nullopt;
  return labelOf(id);
}

std::uint64_t GraphCore::labelOf(std::uint32_t id) const {
  std::uint64_t label;
  std::memcpy(&label, recordOf(id) + label_at, sizeof label);
  return label;
}

}  // namespace quiver
