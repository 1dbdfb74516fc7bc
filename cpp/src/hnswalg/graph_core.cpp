#include "hnswalg/graph_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "checked_arithmetic.h"
#include "hnswalg/graph_assert.h"
#include "index_errors.h"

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
  level_rng.seed(randomSeed);
  update_rng.seed(static_cast<std::uint32_t>(randomSeed + 1u));
  computeLayout();
  level_scale = 1.0 / std::log(static_cast<double>(M_));

  update_locks.reset(new CompactLock[kUpdateLockCount]);
  allocateCapacity(
      maxElements,
      {"Not enough memory", "Not enough memory: HierarchicalNSW failed to allocate linklists"});
}

GraphCore::GraphCore(std::uint64_t vectorSize, DistanceFunction<void> distance,
                     std::uint64_t distanceParam, ForLoading) {
  requireKernels(distance);
  vector_size = vectorSize;
  distance_ = distance;
  distance_param = distanceParam;
  prefetch_bytes = std::min(vector_size, kPrefetchLines * kCacheLine);
  update_locks.reset(new CompactLock[kUpdateLockCount]);
}

GraphCore::~GraphCore() {
  unsigned char** blocks = upperBlocks();
  for (std::uint64_t i = 0; i < maxElements_; ++i) std::free(blocks[i]);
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
}

void GraphCore::allocateCapacity(std::uint64_t capacity, const AllocationMessages& messages) {
  if (capacity > kMaxCapacity) throw std::runtime_error(messages.baseBlock);
  const auto baseBytes = checkedProduct(capacity, record_size);
  if (!baseBytes) throw std::runtime_error(messages.baseBlock);
  const auto tableBytes = checkedProduct(capacity, sizeof(unsigned char*));
  if (!tableBytes) throw std::runtime_error(messages.upperBlocks);

  RawBlock base;
  if (!base.reallocate(*baseBytes)) throw std::runtime_error(messages.baseBlock);
  RawBlock table;
  if (!table.reallocate(*tableBytes)) throw std::runtime_error(messages.upperBlocks);
  std::fill_n(reinterpret_cast<unsigned char**>(table.data()), capacity, nullptr);

  std::unique_ptr<std::mutex[]> locks;
  std::vector<std::int32_t> layers;
  std::unique_ptr<SearchScratchPool> pool;
  try {
    locks.reset(new std::mutex[capacity]);
    layers.assign(capacity, 0);
    pool = std::make_unique<SearchScratchPool>(1, static_cast<std::uint32_t>(capacity),
                                               batchWidthFor(max_base_links, max_upper_links));
  } catch (const std::bad_alloc&) {
    throw std::runtime_error(messages.baseBlock);
  }

  // Upper blocks of earlier slots would be orphaned: this runs only on graphs without records.
  graphAssert(cur_element_count.load() == 0, "cur_element_count == 0");
  base_block.swap(base);
  upper_blocks.swap(table);
  element_locks = std::move(locks);
  top_layer_of = std::move(layers);
  mark_pool = std::move(pool);
  maxElements_ = capacity;
}

void GraphCore::resizeIndex(std::uint64_t newSize) {
  std::unique_lock<WriterFirstMutex> guard(resize_lock);
  resizeHeld(newSize);
}

void GraphCore::growCapacity(std::uint64_t atLeast) {
  if (maxElements_.load() >= atLeast) return;
  std::unique_lock<WriterFirstMutex> guard(resize_lock);
  if (maxElements_.load() < atLeast) resizeHeld(atLeast);
}

void GraphCore::resizeHeld(std::uint64_t newSize) {
  const std::uint64_t count = cur_element_count.load();
  if (newSize < count) {
    throw IndexCannotBeShrunkError("Cannot resize to " + std::to_string(newSize) +
                                   " elements, as this index already contains " +
                                   std::to_string(count) + " elements.");
  }
  const char* const baseFailure = "Not enough memory: resizeIndex failed to allocate base layer";
  const char* const upperFailure = "Not enough memory: resizeIndex failed to allocate other layers";
  if (newSize > kMaxCapacity) throw std::runtime_error(baseFailure);
  const auto baseBytes = checkedProduct(newSize, record_size);
  if (!baseBytes) throw std::runtime_error(baseFailure);
  const auto tableBytes = checkedProduct(newSize, sizeof(unsigned char*));
  if (!tableBytes) throw std::runtime_error(upperFailure);

  // The blocks come first: they are the large allocations, and a failure after one of them
  // has shrunk is survived by taking on the new capacity, which every structure then covers.
  const std::uint64_t oldCapacity = maxElements_;
  const auto failAfterBlocksChanged = [&](const char* message) {
    if (newSize < oldCapacity) maxElements_ = newSize;
    throw std::runtime_error(message);
  };
  if (!base_block.reallocate(*baseBytes)) throw std::runtime_error(baseFailure);
  if (!upper_blocks.reallocate(*tableBytes)) failAfterBlocksChanged(upperFailure);
  if (newSize > oldCapacity)
    std::fill(upperBlocks() + oldCapacity, upperBlocks() + newSize, nullptr);

  std::unique_ptr<SearchScratchPool> pool;
  std::vector<std::int32_t> layers;
  std::unique_ptr<std::mutex[]> locks;
  try {
    pool = std::make_unique<SearchScratchPool>(1, static_cast<std::uint32_t>(newSize),
                                               batchWidthFor(max_base_links, max_upper_links));
    layers.assign(newSize, 0);
    std::copy_n(top_layer_of.begin(), std::min<std::uint64_t>(newSize, top_layer_of.size()),
                layers.begin());
    locks.reset(new std::mutex[newSize]);
  } catch (const std::bad_alloc&) {
    failAfterBlocksChanged(baseFailure);
  }
  mark_pool = std::move(pool);
  top_layer_of = std::move(layers);
  element_locks = std::move(locks);
  maxElements_ = newSize;
}

std::uint32_t GraphCore::idOfLabel(std::uint64_t label) const {
  std::lock_guard<std::mutex> mapGuard(label_map_lock);
  const auto found = label_map.find(label);
  if (found == label_map.end()) throw std::runtime_error("Label not found");
  graphAssert(found->second < cur_element_count.load(), "internalId < cur_element_count");
  return found->second;
}

void GraphCore::markDelete(std::uint64_t label) {
  std::shared_lock<WriterFirstMutex> resizeGuard(resize_lock);
  const std::uint32_t id = idOfLabel(label);
  {
    // An insertion of this label holds the update lock until the record is written; the
    // lock is let go before label_map_lock, which insertions take before it.
    std::lock_guard<CompactLock> updateGuard(update_locks[id % kUpdateLockCount]);
    if (setDeleted(id, true)) {
      throw std::runtime_error("The requested to delete element is already deleted");
    }
    ++deleted_count;
  }
  if (reuse_deleted_slots) {
    std::lock_guard<std::mutex> guard(label_map_lock);
    rememberDeletedSlot(id);
  }
}

void GraphCore::clearDeleteMark(std::uint64_t label) {
  std::shared_lock<WriterFirstMutex> resizeGuard(resize_lock);
  const std::uint32_t id = idOfLabel(label);
  {
    std::lock_guard<CompactLock> updateGuard(update_locks[id % kUpdateLockCount]);
    // free_slots may keep the id: takeDeletedSlot skips slots that are no longer marked.
    if (!setDeleted(id, false)) {
      throw std::runtime_error("The requested to undelete element is not deleted");
    }
    --deleted_count;
  }
}

void GraphCore::setReuseDeletedSlots(bool reuse) {
  std::lock_guard<std::mutex> guard(label_map_lock);
  reuse_deleted_slots = reuse;
  free_slots.clear();
  if (!reuse) return;
  // Taken from the back, so the lowest slots are reused first.
  for (std::uint64_t i = cur_element_count.load(); i-- > 0;) {
    if (isDeleted(static_cast<std::uint32_t>(i)))
      free_slots.push_back(static_cast<std::uint32_t>(i));
  }
}

void GraphCore::rememberDeletedSlot(std::uint32_t id) {
  // Delete-undelete cycles leave stale entries behind; past a bound, the list is rebuilt from the
  // marks so that it never grows beyond a small multiple of the deleted elements.
  if (free_slots.size() > 2 * deleted_count.load() + 64) {
    free_slots.clear();
    for (std::uint64_t i = cur_element_count.load(); i-- > 0;) {
      if (isDeleted(static_cast<std::uint32_t>(i)))
        free_slots.push_back(static_cast<std::uint32_t>(i));
    }
    return;
  }
  free_slots.push_back(id);
}

std::optional<std::uint32_t> GraphCore::takeDeletedSlot() {
  while (!free_slots.empty()) {
    const std::uint32_t id = free_slots.back();
    free_slots.pop_back();
    if (id < cur_element_count.load() && isDeleted(id)) return id;
  }
  return std::nullopt;
}

void GraphCore::copyVectorOfLabel(std::uint64_t label, void* out) const {
  std::shared_lock<WriterFirstMutex> resizeGuard(resize_lock);
  std::optional<std::uint32_t> id;
  {
    std::lock_guard<std::mutex> mapGuard(label_map_lock);
    const auto found = label_map.find(label);
    if (found != label_map.end()) id = found->second;
  }
  if (id) {
    std::lock_guard<CompactLock> updateGuard(update_locks[*id % kUpdateLockCount]);
    if (!isDeleted(*id)) {
      std::memcpy(out, vectorOf(*id), vector_size);
      return;
    }
  }
  throw std::runtime_error("Label " + std::to_string(label) + " not found in index.");
}

bool GraphCore::hasLabel(std::uint64_t label) const {
  std::lock_guard<std::mutex> mapGuard(label_map_lock);
  return label_map.find(label) != label_map.end();
}

std::vector<std::uint64_t> GraphCore::labels() const {
  std::lock_guard<std::mutex> mapGuard(label_map_lock);
  std::vector<std::uint64_t> result;
  result.reserve(label_map.size());
  for (const auto& entry : label_map) result.push_back(entry.first);
  return result;
}

std::uint64_t GraphCore::labelCount() const {
  std::lock_guard<std::mutex> mapGuard(label_map_lock);
  return label_map.size();
}

std::vector<std::uint32_t> GraphCore::linksOf(std::uint32_t id, std::int32_t layer) const {
  const unsigned char* list = linkList(id, layer);
  const std::uint64_t count = std::min<std::uint64_t>(link_list::count(list), linkCapacity(layer));
  std::vector<std::uint32_t> links(count);
  for (std::uint64_t j = 0; j < count; ++j) links[j] = link_list::at(list, j);
  return links;
}

std::uint64_t GraphCore::labelOf(std::uint32_t id) const {
  std::uint64_t label;
  std::memcpy(&label, recordOf(id) + label_at, sizeof label);
  return label;
}

}  // namespace quiver
