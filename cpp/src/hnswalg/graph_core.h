// GraphCore: the hierarchical proximity graph over opaque stored vectors. It holds, for a
// fixed number of element slots, each element's vector, its 64-bit label and its links in a
// stack of layers (every element is in layer 0, a thinning random subset in each layer
// above). Queries descend greedily from one entry point and finish with a bounded
// best-first search in layer 0; insertion links a new element into each of its layers.
//
// The core knows vectors only as runs of `vector_size` bytes and compares them with the
// kernels it copied from a distance space, so one compiled body serves every stored element
// type; HierarchicalNSW<T> (hierarchical_nsw.h) adds the typed surface.
//
// Memory: one contiguous block of fixed-size element records (layer-0 link list, vector,
// label) and one of slot states, both held by SlotStorage (slot_storage.h), which reserves
// them in zero-filled memory and grows them geometrically: what is resident follows the
// elements held, not the capacity. Beside them, one block of upper-layer lists per element
// whose top layer is above 0. Element record (slot i starts at byte i * record_size of the
// record block):
//
//   links_at + 0        layer-0 link list: 4-byte header (count, flags with the deletion
//                       mark in bit 0, reserved) and max_base_links ids; see link_list.h
//   vector_at           the stored vector, vector_size bytes
//   label_at            the label, unsigned 64-bit
//
// An upper block of an element with top layer L > 0 holds L lists of upper_list_size bytes,
// the list of layer l (1 <= l <= L) at byte (l - 1) * upper_list_size.
//
// Threads: every operation may run on any number of threads at once, except the graph-body
// reader and writer (serialisation), which need the graph alone. Searches read link lists
// without element locks while no insertion runs and take them while one does
// (search_lock_policy.h). resizeIndex waits for the insertions, searches and label reads in
// flight and keeps new ones out until it is done (writer_first_mutex.h). Deletion marks are
// set and cleared under the element's update lock and read atomically. A reused slot's label
// is rewritten under its element lock, which searches running beside insertions take to read
// the labels of their results. Each lock is declared beside what it guards (the fields at the
// end of this class). Lock order:
// resize_lock (shared) -> insertion policy -> label_map_lock -> update lock of the slot (a
// new slot's is taken before label_map_lock is released) -> top_level_lock -> the new
// element's own lock -> one other element lock at a time; the scratch pool's and the random
// generators' locks are leaves. top_level_lock is never awaited while an element lock is
// held. Searches and insertions hold an element lock while they read or write its list, not
// while they measure the distances of what they read (a pruning that finds the list changed
// meanwhile measures again). Nothing links to a new element before its lists are complete at
// every layer (its links back are made last), so no search reads them half made or waits for
// its insertion to end. Insertions that overlap cannot find each other by searching, so each
// offers its selection the elements being inserted beside it (insertions_in_flight.h); the
// links with those it selects are made by whichever of the two insertions ends last, after
// letting go of its own lock, one other element lock at a time (and an element that selected
// nothing else on layer 0 is then searched for and linked to what it finds, the same way). An
// update rewrites its element's vector while concurrent insertions and queries may be
// measuring against it; they may then see a mix of old and new components, which affects the
// links they choose but never the soundness of the graph.
//
// A graph may also be a read-only view of a graph body in a mapped file (GraphSerialisation::
// view): its records are the file's bytes, its upper lists are found through an
// UpperBlockIndex, and opening it builds nothing in proportion to the elements but that small
// index. The file is untrusted; a view checks when it opens what a walk over the upper-block
// sizes can check, and the rest where it is used: every link a search follows must name an
// element of the file and, on an upper layer, one that reaches that layer, else the search
// throws; the labels are indexed (and a label named twice refused) when the label map is first
// needed, which also counts the deletion marks; until then searches skip deleted elements as
// if some were marked. Every operation that would write refuses a view (ReadOnlyViewError).
//
// Every slot has its own update lock and element lock, in its slot state: the update lock of
// slot i is the one in state i, as if a table of locks were indexed by the slot number modulo
// a size that is never below the capacity. That table grows or shrinks only in resizeIndex,
// under resize_lock held exclusively, so while no other operation runs and no update or
// element lock is held; between two resizes the locks of a slot never move. Two threads
// therefore never hold different locks for one slot, whatever the number of slots.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "distance/kernels.h"
#include "hnswalg/compact_lock.h"
#include "hnswalg/insertions_in_flight.h"
#include "hnswalg/label_map.h"
#include "hnswalg/link_list.h"
#include "hnswalg/scored_pairs.h"
#include "hnswalg/search_lock_policy.h"
#include "hnswalg/search_scratch.h"
#include "hnswalg/slot_filter.h"
#include "hnswalg/slot_storage.h"
#include "hnswalg/upper_block_index.h"
#include "hnswalg/visited_marks.h"
#include "hnswalg/writer_first_mutex.h"
#include "io/mapped_file.h"

namespace quiver {

// The graph's random generator: the standard 32-bit Mersenne Twister, giving exactly the
// outputs of std::mt19937, with its 624 state words kept in 32 bits (std::mt19937 keeps them
// in uint_fast32_t, 64 bits on common platforms: 5 KB instead of 2.5 KB).
using Mt19937 =
    std::mersenne_twister_engine<std::uint32_t, 32, 624, 397, 31, 0x9908b0dfU, 11, 0xffffffffU, 7,
                                 0x9d2c5680U, 15, 0xefc60000U, 18, 1812433253U>;

struct Reachability;    // graph_invariants.h
struct InvariantScope;  // graph_invariants.h

class GraphCore {
 public:
  // The entry point of an empty graph.
  static constexpr std::uint32_t kNoEntryPoint = kNoSlot;
  // The most slots (slot_storage.h: every id but kNoSlot).
  static constexpr std::uint64_t kMaxCapacity = SlotStorage::kMaxSlots;
  // The query breadth of a new or loaded graph, and so of every new or loaded index.
  static constexpr std::uint64_t kDefaultEf = 10;
  // Largest M: a layer-0 list of 2 * M links must fit the 16-bit link count.
  static constexpr std::uint64_t kMaxM = 0xFFFF / 2;
  // The records of the elements held or about to be added fill at least this many bytes
  // before their memory is asked for in huge pages (zeroed_block.h): below it, a huge page's
  // waste (up to 2 MiB a block beyond the elements) outweighs the translation misses it saves.
  static constexpr std::uint64_t kHugePagesFrom = std::uint64_t{32} << 20;
  // Insertions keep the records of this many bytes of slots beyond the element count resident
  // (populateRecordsAhead), made so a huge page at a time.
  static constexpr std::uint64_t kRecordsResidentAhead = std::uint64_t{8} << 20;
  static constexpr std::uint64_t kRecordsPopulatedAtOnce = std::uint64_t{2} << 20;

  // An empty graph of `maxElements` slots over vectors of `vectorSize` bytes, measured by
  // `distance` with `distanceParam` as its count argument (what the graph copies from a
  // distance space). M is the number of links an element chooses per layer (layer-0 lists
  // hold up to 2 * M); efConstruction is raised to M when below it. Throws
  // std::invalid_argument for M below 2 or above kMaxM, or a distance without both kernels;
  // std::runtime_error "Not enough memory" when the records cannot be allocated (a capacity
  // above kMaxCapacity or whose byte size overflows counts as such), and "Not enough
  // memory: HierarchicalNSW failed to allocate linklists" for the upper-block table.
  GraphCore(std::uint64_t vectorSize, DistanceFunction<void> distance, std::uint64_t distanceParam,
            std::uint64_t maxElements, std::uint64_t M, std::uint64_t efConstruction,
            std::uint32_t randomSeed);

  // An empty object for the graph-body reader (GraphSerialisation): distance copied, both
  // generators at seed 5489, capacity 0 and every layout field 0. The reader sets the
  // layout, calls setCapacity (or, for a view, openView) and fills the state before anyone
  // else sees the object.
  struct ForLoading {};
  GraphCore(std::uint64_t vectorSize, DistanceFunction<void> distance, std::uint64_t distanceParam,
            ForLoading);

  ~GraphCore();
  GraphCore(const GraphCore&) = delete;
  GraphCore& operator=(const GraphCore&) = delete;

  // Inserts `vector` (vector_size bytes) under `label`, or, when the label is present,
  // replaces its vector, clears its deletion mark and rebuilds the links around it.
  // Returns the element's internal id. Throws ReadOnlyViewError on a view, IndexFullError for
  // a new label when every slot is in use; std::runtime_error for an upper block that cannot be
  // allocated and for the linking failures of a damaged graph ("cand error", ...). A new label
  // keeps its slot (counted and labelled) when a later step fails. Thread-safe.
  std::uint32_t addPoint(const void* vector, std::uint64_t label);

  // The k nearest live elements to `query` (vector_size bytes); popping the answer gives
  // them farthest first. The breadth is queryEf when above 0, else ef(), and at least k.
  // `marks` may be null (a pooled array is used) or an array of at least maxElements()
  // marks; shorter ones throw std::invalid_argument. Throws std::runtime_error "cand error"
  // when an upper layer links to an id at or above maxElements(); on a view, std::runtime_error
  // "Index seems to be corrupted or unsupported. ..." naming the link, for any link to no
  // element of the file or, on an upper layer, to one below that layer. Thread-safe.
  SortedResults searchNearest(const void* query, std::uint64_t k, VisitedMarks* marks,
                              std::int32_t queryEf) const;

  // The way a search for `query` goes down through the upper layers: in `layers`, the element
  // where the greedy descent leaves each layer, from the top one down to layer 1 (the highest
  // kRouteLayers of them; kNoSlot past the last), and `entry`, where it enters layer 0
  // (kNoSlot in an empty graph). Searches whose routes agree start in the same part of the
  // graph, and read much the same records: a batch query orders its rows by route.
  // Throws what searchNearest throws. Thread-safe.
  static constexpr std::size_t kRouteLayers = 8;
  struct Route {
    std::array<std::uint32_t, kRouteLayers> layers;
    std::uint32_t entry;
  };
  Route routeOf(const void* query) const;

  // searchNearest(query, k, nullptr, queryEf), entering layer 0 at `entry` (a route's entry)
  // instead of descending to it: the same answer for the same graph. An entry that is no
  // element (kNoSlot) descends as searchNearest does. Thread-safe.
  SortedResults searchNearestFrom(const void* query, std::uint64_t k, std::uint32_t entry,
                                  std::int32_t queryEf) const;

  // The slots of the live elements among `labels` (count of them), for searchNearestAmong:
  // labels the graph does not hold and deleted ones are left out. Takes resize_lock (shared)
  // and label_map_lock. A large filter over dense labels reads a label -> slot table that it
  // builds once per change of the label set. Throws std::bad_alloc.
  SlotFilter liveSlotsOf(const std::uint64_t* labels, std::size_t count) const;
  // The slots of every live element, for scanNearestAmong. Takes resize_lock (shared) and
  // label_map_lock, the latter only to count the slots. Throws std::bad_alloc.
  SlotFilter liveSlots() const;

  // The k nearest elements among those `allowed` admits; popping the answer gives them
  // farthest first. `allowed` must admit live elements only (as liveSlotsOf builds it). An
  // element deleted since, or whose slot went to another label since, never enters the answer.
  // The answer holds min(k, allowed.admittedCount()) pairs (fewer only when elements were
  // deleted or slots reused since `allowed` was built), found exactly whenever an exact scan
  // of the admitted elements is estimated to cost less than a graph search at the breadth
  // (queryEf when above 0, else ef(), at least k) and the filter's selectivity, and
  // otherwise by a graph search that walks through elements it may not return. A graph
  // search that finds too few, or spends more than the scan would, ends in the scan.
  // Throws what searchNearest throws. Thread-safe.
  SortedResults searchNearestAmong(const void* query, std::uint64_t k, const SlotFilter& allowed,
                                   std::int32_t queryEf) const;

  // The k nearest elements among those `allowed` admits in the slots [begin, end), found
  // exactly by measuring every one, many vectors per kernel call; popping the answer gives them
  // farthest first. As for searchNearestAmong, `allowed` must admit live elements only, and an
  // element deleted since, or whose slot went to another label since, never enters the
  // answer. `begin` must be a multiple of SlotFilter::kSlotsPerWord, so that the scans of
  // adjoining ranges together measure every admitted element once. Thread-safe.
  SortedResults scanNearestAmong(const void* query, std::uint64_t k, const SlotFilter& allowed,
                                 std::uint64_t begin, std::uint64_t end) const;

  // Set / clear the deletion mark of a label. Throw std::runtime_error "Label not found",
  // "The requested to delete element is already deleted" or "The requested to undelete
  // element is not deleted", and ReadOnlyViewError on a view; nothing changes then.
  void markDelete(std::uint64_t label);
  void clearDeleteMark(std::uint64_t label);

  // Slot reuse. When on, a new label takes the slot of an element marked deleted, when there is
  // one, instead of a fresh slot: the deleted element's label is forgotten, and the slot gets
  // the new label and vector and is relinked as an update of that slot would be. The element
  // count then stays, the label count stays and the deleted count drops by one. A deleted label
  // added again is revived in its own slot, as without reuse. Each deleted slot is given to one
  // new label only, and never while its own label is being revived; an operation on a label
  // whose slot went to another label meanwhile finds the label gone ("Label not found", or a
  // new slot for an addPoint). Off after construction and loading; turning it on finds the
  // deleted slots already present. Call it only while no insertion runs. A view refuses to
  // turn it on (ReadOnlyViewError).
  void setReuseDeletedSlots(bool reuse);
  bool reusesDeletedSlots() const { return reuse_deleted_slots; }

  // Changes the capacity to newSize, keeping every element. Throws ReadOnlyViewError on a
  // view, IndexCannotBeShrunkError below elementCount() (nothing changes), and std::runtime_error
  // "Not enough memory: resizeIndex failed to allocate base layer" / "... other layers".
  // After a failure the graph stays usable with a capacity that all its structures hold.
  // Waits for running insertions and queries. Within the reserved slots (slot_storage.h) a
  // change costs no allocation; beyond them the reservation grows geometrically, so raising
  // the capacity one slot at a time costs amortised constant time per slot.
  void resizeIndex(std::uint64_t newSize);

  // An estimate of the memory the graph holds resident, in bytes: its records, slot states,
  // visited marks and upper blocks for the slots in use, its label map and fixed parts.
  // Reserved slots that were never used are not counted, nor is the allocator's overhead.
  // Thread-safe.
  std::uint64_t memoryUsage() const;

  // Raises the capacity to `atLeast` when it is below; never lowers it. Fails as resizeIndex.
  // The caller is about to fill the slots up to atLeast: insertions make those slots' records
  // resident ahead of them (populateRecordsAhead).
  void growCapacity(std::uint64_t atLeast);

  // Whether the graph is a read-only view of a mapped file.
  bool isView() const { return view_ != nullptr; }

  // Copies the stored vector (vector_size bytes) of a live label to `out`. Throws
  // std::runtime_error "Label {label} not found in index." for an absent or deleted label.
  void copyVectorOfLabel(std::uint64_t label, void* out) const;

  // Reads of the label map that may run beside insertions. On a view the first of them, and
  // of copyVectorOfLabel, liveSlotsOf and deletedCount, indexes the labels (a pass over every
  // record) and throws std::runtime_error "Index seems to be corrupted or unsupported. ..."
  // should the file name a label twice, as every later one does then. labelCount does not
  // index them: until they are, it is the element count, one label per element.
  bool hasLabel(std::uint64_t label) const;
  // Whether the graph holds `label` and its element carries the deletion mark; false for a
  // label it does not hold.
  bool isLabelDeleted(std::uint64_t label) const;
  std::vector<std::uint64_t> labels() const;
  std::uint64_t labelCount() const;

  std::uint64_t M() const { return M_; }
  std::uint64_t efConstruction() const { return efConstruction_; }
  // The capacity; a view's is the one stored in its file.
  std::uint64_t maxElements() const { return view_ ? view_->storedCapacity : maxElements_.load(); }
  std::uint64_t elementCount() const { return cur_element_count.load(); }
  std::uint64_t deletedCount() const;
  // At least the number of live elements, without indexing a view's labels: the element count
  // less the deletion marks counted so far.
  std::uint64_t liveCountAtMost() const {
    return cur_element_count.load() - (labels_pending.load() ? 0 : deleted_count.load());
  }
  // The map itself, for callers that have the graph alone (serialisation, checks).
  const LabelMap& labelMap() const { return label_map; }
  std::uint64_t ef() const { return ef_.load(); }
  void setEf(std::uint64_t ef) { ef_.store(ef); }

  // Inspection, for tests and tools; ids must be below elementCount(), layers within the
  // element's top layer. No locks.
  std::uint64_t vectorSize() const { return vector_size; }
  // The space's dimension count: the count argument of every distance, and the number of
  // stored elements in a vector.
  std::uint64_t dimensionCount() const { return distance_param; }
  std::uint32_t entryPoint() const { return entry_point.load(); }
  std::int32_t topLevel() const { return top_level.load(); }
  std::int32_t topLayerOf(std::uint32_t id) const {
    return view_ ? view_->upper.topLayer(id) : slots.state(id).topLayer;
  }
  std::vector<std::uint32_t> linksOf(std::uint32_t id, std::int32_t layer) const;
  bool isMarkedDeleted(std::uint32_t id) const { return isDeleted(id); }
  std::uint64_t labelOf(std::uint32_t id) const;
  const unsigned char* storedVector(std::uint32_t id) const { return vectorOf(id); }

 private:
  friend struct GraphSerialisation;  // the graph-body reader and writer
  friend struct GraphCorePeer;       // unchecked access for tests and fuzz drivers
  friend std::optional<std::string> findInvariantViolation(const GraphCore& graph,
                                                           InvariantScope scope);
  friend bool baseListsSound(const GraphCore& graph, std::uint64_t begin, std::uint64_t end,
                             std::uint64_t count, std::uint64_t& marks);
  friend Reachability findUnreachable(const GraphCore& graph);

  // Failure messages of setCapacity.
  struct AllocationMessages {
    std::string baseBlock;
    std::string upperBlocks;
  };

  // The one allocation routine of construction, resizing and loading: makes every per-slot
  // structure hold `capacity` slots (the slot storage and, when its reservation changes, the
  // scratch pool, whose marks cover the reservation) and sets maxElements_. Slots below the
  // element count keep their contents; slots beyond it read as unused. Needs record_size,
  // max_base_links and max_upper_links; the caller holds resize_lock exclusively or has the
  // graph alone. Throws std::runtime_error with messages.baseBlock (the capacity or its
  // record bytes cannot be had) or messages.upperBlocks (the slot states cannot); the graph
  // then keeps its elements and a capacity that every structure holds.
  void setCapacity(std::uint64_t capacity, const AllocationMessages& messages);

  // Backs the slot storage by huge pages once `elements` records fill at least
  // kHugePagesFrom bytes. The caller holds resize_lock exclusively or has the graph alone.
  void preferHugePagesFor(std::uint64_t elements);

  // Makes the records of the next fresh slots resident (up to kRecordsResidentAhead beyond the
  // element count, and only slots that growCapacity was told are about to be filled) before an
  // insertion takes label_map_lock, so that the page faults of their first writes are not taken
  // under that lock, where every other insertion would wait on them: a huge page's first write
  // clears 2 MiB, and where the system must first get the memory that takes milliseconds. One
  // thread at a time does it; the others go on. Changes no byte. The caller holds resize_lock
  // (shared).
  void populateRecordsAhead();

  // Derives the sizes and offsets of the record layout from M_ and vector_size.
  void computeLayout();

  // What a view keeps of its file beyond the records.
  struct ViewedFile {
    std::shared_ptr<const MappedFile> file;  // keeps the mapping the records lie in
    std::uint64_t storedCapacity;            // maxElements as stored in the file
    UpperBlockIndex upper;
  };
  // Makes the graph, fresh from the loading constructor with its layout set, a view whose
  // `count` records start at `records` inside `viewed.file`: the element count and the slots
  // searches may address become `count`, the scratch pool's marks cover them, and the labels
  // wait to be indexed. Throws std::bad_alloc.
  void openView(ViewedFile viewed, const unsigned char* records, std::uint64_t count);
  // Throws ReadOnlyViewError naming `operation` on a view.
  void refuseOnView(const char* operation) const;
  // Indexes a view's labels and counts its deletion marks, once; needs label_map_lock. Throws
  // std::runtime_error for a label named twice, leaving them to be indexed again.
  void indexLabelsHeld() const;
  // The failures of a search that follows a link to no element of the graph, or, on an upper
  // layer, to an element below that layer: only a view meets them, in a damaged file.
  [[noreturn]] void throwLinkOutside(std::uint32_t from, std::int32_t layer,
                                     std::uint32_t to) const;
  [[noreturn]] void throwLinkBelowLayer(std::uint32_t from, std::int32_t layer,
                                        std::uint32_t to) const;

  unsigned char* recordOf(std::uint32_t id) const { return slots.record(id); }
  // A view's lists are the file's bytes, read only: every writer refuses a view first.
  unsigned char* upperBlockOf(std::uint32_t id) const {
    return view_ ? const_cast<unsigned char*>(view_->upper.block(id)) : slots.state(id).upperBlock;
  }
  CompactLock& elementLock(std::uint32_t id) const { return slots.state(id).links; }
  CompactLock& updateLock(std::uint32_t id) const { return slots.state(id).update; }
  unsigned char* linkList(std::uint32_t id, std::int32_t layer) const {
    return layer == 0 ? recordOf(id) + links_at
                      : upperBlockOf(id) + static_cast<std::uint64_t>(layer - 1) * upper_list_size;
  }
  std::uint64_t linkCapacity(std::int32_t layer) const {
    return layer == 0 ? max_base_links : max_upper_links;
  }
  unsigned char* vectorOf(std::uint32_t id) const { return recordOf(id) + vector_at; }
  // The prefetch policy, by how soon a gathered vector is measured. One a batch kernel is
  // about to read (the unfiltered searches measure each list as soon as it is gathered) gets
  // its first lines asked for, and the kernel's own reading pulls in the rest: asking for all of
  // a long vector costs more than it saves. One measured only after a longer gathering (the
  // filtered walk, which gathers through bridges, and the scan, which measures one half-batch
  // while it gathers the next) gets all its lines asked for, as they have time to arrive.
  void prefetchLeadingLines(const void* vector) const {
    const auto* bytes = static_cast<const char*>(vector);
    for (std::uint64_t offset = 0; offset < prefetch_bytes; offset += kCacheLine)
      __builtin_prefetch(bytes + offset);
  }
  void prefetchWholeVector(std::uint32_t id) const {
    const unsigned char* vector = vectorOf(id);
    for (std::uint64_t offset = 0; offset < vector_size; offset += kCacheLine)
      __builtin_prefetch(vector + offset);
  }
  bool isDeleted(std::uint32_t id) const { return link_list::deletedMark(recordOf(id) + links_at); }
  // Sets or clears the mark; returns whether it was set before. Marks change under the
  // element's update lock while searches read them, so the mark is an atomic byte.
  bool setDeleted(std::uint32_t id, bool deleted) const {
    return link_list::setDeletedMark(recordOf(id) + links_at, deleted);
  }
  // The body of resizeIndex; the caller holds resize_lock exclusively.
  void resizeHeld(std::uint64_t newSize);
  // Ranked by rankedDistance (scored_pairs.h), like every distance that enters a heap or a
  // bound; batch distances are ranked where they are kept.
  float distance(const void* a, const void* b) const {
    return rankedDistance(distance_(a, b, distance_param));
  }
  std::uint32_t idOfLabel(std::uint64_t label) const;
  // The label of a search result. A reuse rewrites the label of a slot that searches may have
  // reached, under the slot's element lock; `locked` says that the search runs beside
  // insertions and so reads it under that lock too.
  std::uint64_t resultLabel(std::uint32_t id, bool locked) const;
  // The label of a result of a search among `allowed`, or nothing when the element is deleted
  // now or its slot went to another label after `allowed` was built. `locked` as above.
  std::optional<std::uint64_t> allowedLabel(std::uint32_t id, const SlotFilter& allowed,
                                            bool locked) const;
  // Whether an element was deleted after `allowed` was built: only then may a result admitted
  // by it be deleted, or its slot relabelled.
  bool deletedSince(const SlotFilter& allowed) const {
    return deletions.load() != allowed.deletionsSeen();
  }
  // A deleted slot taken for reuse, with its update lock, which keeps every other insertion,
  // revival and mark change away from it until the reuse is done.
  struct ClaimedSlot {
    std::uint32_t id;
    std::unique_lock<CompactLock> updateGuard;
  };
  // A slot off free_slots whose element is still marked deleted and whose update lock was free,
  // or nothing. Slots whose lock was held are put back. Needs label_map_lock.
  std::optional<ClaimedSlot> claimDeletedSlot();
  // Refills free_slots with every slot now marked deleted. Needs label_map_lock.
  void collectDeletedSlots();
  // Remembers a newly deleted slot for reuse, unless free_slots holds it already. Needs
  // label_map_lock.
  void rememberDeletedSlot(std::uint32_t id);
  // The insertion of a label the map does not hold into a new slot; mapGuard holds
  // label_map_lock and is released here once the slot is assigned.
  std::uint32_t insertFresh(const void* vector, std::uint64_t label,
                            std::unique_lock<std::mutex>& mapGuard);
  // The insertion of `label` into the claimed slot; mapGuard holds label_map_lock and is
  // released here once the slot carries the new label.
  std::uint32_t reuseSlot(ClaimedSlot claimed, const void* vector, std::uint64_t label,
                          std::unique_lock<std::mutex>& mapGuard);
  // Before a deleted slot moves to a new vector: every neighbour of the slot that links to it
  // links, in that place, to the nearest of the slot's other neighbours it does not link to yet
  // (or drops the link when there is none), so that paths through the slot survive the move.
  // Adds the slot's layer-0 neighbours, which lose their links from it, to
  // scratch.lostInLinks.
  void bridgeAround(std::uint32_t id, SearchScratch& scratch);
  // Links the reused slot `id` at its new place, as an update of it would, recording in
  // scratch.lostInLinks the elements whose links the neighbours' pruning drops.
  void relinkReused(const void* vector, std::uint32_t id, SearchScratch& scratch);
  // Where relinking `id` starts: the entry point and the top level, read under
  // top_level_lock; nothing when there is nothing to link to.
  struct RelinkStart {
    std::uint32_t entry = kNoSlot;
    std::int32_t top = -1;
  };
  std::optional<RelinkStart> relinkStart(std::uint32_t id);
  // After a slot moved: every element that may have lost its last in-link on layer 0 gets one
  // again when none of its own neighbours links to it from a place that is itself linked to
  // (the walk of a search reaches an element through the links pointing to it; a pair that
  // only link to each other is cut off as well). The nearest such neighbour takes a link to it,
  // in a free place of its list or instead of a link to an element that another one links to.
  void keepLinkedTo(std::uint32_t id, SearchScratch& scratch);
  // Whether `from` links to `to` on layer 0, read under the element lock of `from`.
  bool linksTo(std::uint32_t from, std::uint32_t to) const;
  // Whether a layer-0 neighbour of `id` other than `except` links to `id`.
  bool linkedToBesides(std::uint32_t id, std::uint32_t except, SearchScratch& scratch) const;

  // Search (graph_search.cpp).
  // Greedy descent from `current` at fromLayer down to aboveLayer + 1; returns where it ends.
  // `route`, when not null, receives the element where it leaves each layer, fromLayer first,
  // for at most kRouteLayers layers.
  template <bool kLockElements>
  std::uint32_t descend(const void* point, std::uint32_t current, std::int32_t fromLayer,
                        std::int32_t aboveLayer, SearchScratch& scratch,
                        std::uint32_t* route = nullptr) const;
  // searchNearest and searchNearestFrom: layer 0 entered at `entry`, or by descent when it is
  // kNoSlot.
  SortedResults searchFrom(const void* query, std::uint64_t k, VisitedMarks* marks,
                           std::int32_t queryEf, std::uint32_t entry) const;
  // With `watchMarks` (and kSkipDeleted false), returns false as soon as it meets an element
  // that carries the deletion mark among those it accepted: the search that honours the marks
  // must then run instead. Otherwise it returns true; a search that accepted no marked element
  // has the results of the one that honours them.
  template <bool kSkipDeleted, bool kLockElements>
  bool bestFirst(std::uint32_t entry, const void* query, std::uint64_t breadth, std::int32_t layer,
                 VisitedMarks& marks, SearchScratch& scratch, bool watchMarks = false) const;
  void searchBase(std::uint32_t entry, const void* query, std::uint64_t breadth,
                  VisitedMarks& marks, SearchScratch& scratch, bool lockElements) const;
  void searchLayer(std::uint32_t entry, const void* point, std::int32_t layer,
                   SearchScratch& scratch) const;

  // Filtered search (graph_filtered_search.cpp). bestFirstAmong keeps only admitted elements
  // as results and gives up (returns false) once it has evaluated more than `budget`
  // distances; scanAmong measures every admitted element.
  bool bestFirstAmong(std::uint32_t entry, const void* query, std::uint64_t breadth,
                      const SlotFilter& allowed, std::uint64_t budget, VisitedMarks& marks,
                      SearchScratch& scratch) const;
  // `checked`: each element passes allowedLabel before it enters the answer. Measures the
  // admitted elements in the slots [begin, end).
  std::vector<ScoredLabel> scanAmong(const void* query, std::uint64_t k, const SlotFilter& allowed,
                                     std::uint64_t begin, std::uint64_t end, bool locked,
                                     bool checked, SearchScratch& scratch) const;
  // The answer of a scan of [begin, end) whose caller holds resize_lock and its search turn:
  // scanAmong, checked when deletions happened since `allowed` was built, sorted.
  SortedResults scanAnswer(const void* query, std::uint64_t k, const SlotFilter& allowed,
                           std::uint64_t begin, std::uint64_t end, bool locked,
                           SearchScratch& scratch) const;

  // The generators, made on first use (2.5 KB each that a graph never added to does not
  // need). The level generator is used under label_map_lock, the update generator under
  // update_rng_lock. Throw std::bad_alloc.
  Mt19937& levelRng();
  Mt19937& updateRng();

  // Insertion and update (graph_insertion.cpp).
  // Chosen neighbours measured per batch call in the diversity test of selectNeighbors.
  static constexpr std::size_t kDiversityGroup = 16;
  // The level of a new element: floor(-ln(u) * level_scale), where u in [0, 1) takes 53 bits
  // of two level_rng outputs (all 32 of the second above the top 21 of the first) and a u
  // of 0 is replaced by the smallest positive double.
  std::int32_t drawLevel();
  void insertNew(std::uint32_t id, std::int32_t level, SearchScratch& scratch);
  // After a new element made the links that waited for one of two overlapping insertions to
  // end: the elements in scratch.lostInLinks selected, on layer 0, nothing but elements being
  // inserted (their searches found nothing nearer, as what lies behind an insertion is not
  // linked before it ends), so they linked only to those, not to one another, and near ones
  // would prune each other from the one list they share. Each is searched for again and linked
  // to what it finds (linkFoundNeighbours), in the order of insertion, so that it finds those
  // linked before it; then kept linked to as after a slot moves. A single thread never comes
  // here.
  void relinkLeftBehind(SearchScratch& scratch);
  // Searches layer 0 for the element `id`, selects up to M of what it finds as an insertion
  // does, and links each both ways, keeping the links `id` has (its lists are pruned as they
  // fill, as a list taking a link back is).
  void linkFoundNeighbours(std::uint32_t id, SearchScratch& scratch);
  void selectNeighbors(std::vector<ScoredId>& heap, std::uint64_t limit,
                       SearchScratch& scratch) const;
  // Links `id` at `layer` to the neighbours selected from `heap` (emptied) and, for an update,
  // them back to it; a new element's links back go to scratch.reverseLinks, for insertNew to
  // make once all its lists are written. Returns the nearest selected, or nothing when none
  // was selected. Selected elements among `offered` (being inserted beside it and not found by
  // its search) are neither linked nor returned but appended to scratch.deferredLinks; when
  // they are all it selected on layer 0, scratch.leftBehind is set.
  std::optional<std::uint32_t> connectElement(std::uint32_t id, std::vector<ScoredId>& heap,
                                              std::int32_t layer, bool isUpdate,
                                              SearchScratch& scratch,
                                              const std::vector<std::uint32_t>* offered = nullptr);
  // Offers to the candidates `heap` of a new element at `point` the elements in
  // scratch.inFlight that reach `layer` and that its search at that layer did not visit (so
  // scratch.marks must still hold that search), keeping the efConstruction nearest; those
  // offered go to scratch.offered.
  void offerInFlight(const unsigned char* point, std::int32_t layer, std::vector<ScoredId>& heap,
                     SearchScratch& scratch) const;
  // Links `neighbour` to `id` at `layer`, pruning its list when full. Prunings that find their
  // list changed by another thread meanwhile measure again, up to kPruneAttemptsUnlocked times.
  static constexpr int kPruneAttemptsUnlocked = 4;
  void addReverseLink(std::uint32_t neighbour, std::uint32_t id, std::int32_t layer, bool isUpdate,
                      SearchScratch& scratch);
  void copyLinks(std::uint32_t id, std::int32_t layer, std::vector<std::uint32_t>& out) const;
  // Replaces the stored vector of an existing element. Other threads may be measuring
  // against it at that moment and see a mix of old and new components, which only steers
  // their search; kept out of line so that the race sanitizer can be told about it alone.
  __attribute__((noinline)) void overwriteVector(std::uint32_t id, const void* point);
  void refreshElement(const void* point, std::uint32_t id, float probability,
                      SearchScratch& scratch);
  void refreshNeighbour(std::uint32_t neighbour, std::int32_t layer, SearchScratch& scratch);
  void relinkElement(const void* point, std::uint32_t entry, std::uint32_t id, std::int32_t level,
                     std::int32_t top, SearchScratch& scratch);

  // What the graph copied from its distance space; fixed for its life.
  std::uint64_t vector_size = 0;
  DistanceFunction<void> distance_;
  std::uint64_t distance_param = 0;
  // The prefetch unit, and how much of a vector prefetchLeadingLines asks for: its first
  // kPrefetchLines cache lines.
  static constexpr std::uint64_t kCacheLine = 64;
  static constexpr std::uint64_t kPrefetchLines = 4;
  std::uint64_t prefetch_bytes = 0;

  // Parameters and the record layout derived from them (computeLayout); fixed once the
  // graph is built or loaded.
  std::uint64_t M_ = 0;
  std::uint64_t max_upper_links = 0;
  std::uint64_t max_base_links = 0;
  std::uint64_t efConstruction_ = 0;
  double level_scale = 0.0;
  std::uint64_t base_list_size = 0;
  std::uint64_t upper_list_size = 0;
  std::uint64_t record_size = 0;
  std::uint64_t links_at = 0;
  std::uint64_t vector_at = 0;
  std::uint64_t label_at = 0;

  // The query breadth; set from any thread, read once by each search.
  std::atomic<std::uint64_t> ef_{kDefaultEf};

  // Capacity and the per-slot structures sized by it. resize_lock is held shared by every
  // reader or writer of records and exclusively by resizeIndex, the only code that
  // reallocates them; maxElements_ is atomic for lock-free readers of the capacity.
  mutable WriterFirstMutex resize_lock;
  std::atomic<std::uint64_t> maxElements_{0};
  // The slots (at least maxElements_) hold each slot's record and state: its upper block,
  // top layer, element lock (that element's link lists) and update lock (one element's
  // vector, record and links against a second insert or update of it). mark_pool's marks
  // cover every reserved slot.
  SlotStorage slots;
  std::unique_ptr<SearchScratchPool> mark_pool;
  std::atomic<std::uint64_t> upper_bytes{0};  // bytes of all upper blocks, for memoryUsage
  std::atomic<bool> huge_pages{false};        // slots.prefersHugePages(), for lock-free reads
  // Slots below it have resident records (populateRecordsAhead); lowered by setCapacity.
  std::atomic<std::uint64_t> populated_slots{0};
  std::atomic<std::uint64_t> slots_to_fill{0};  // the largest atLeast growCapacity was given
  std::atomic<bool> populating{false};          // a thread is in populateRecordsAhead

  // Labels and slot assignment, guarded by label_map_lock (cur_element_count is atomic for
  // lock-free readers, but written only under it; level_rng draws in slot order under it).
  // With slot reuse on, free_slots holds slots marked deleted since, each at most once (a slot's
  // state says whether it is there); some may have been revived since, which claimDeletedSlot
  // finds by the mark.
  // A view fills label_map on first use (indexLabelsHeld), from const readers, under
  // label_map_lock; labels_pending says it has not yet, and is read without the lock.
  mutable std::mutex label_map_lock;
  mutable LabelMap label_map;  // label -> slot, for every label held (deleted ones included)
  mutable std::atomic<bool> labels_pending{false};
  // Whether a search of a view whose labels are not indexed yet met a deletion mark; until one
  // does, its searches ignore the marks and watch for them (searchBase).
  mutable std::atomic<bool> view_marks_met{false};
  mutable std::uint64_t label_map_version = 0;  // advanced with every change of label_map
  // label -> slot (kNoSlot for none) as of label_map_version dense_slots_version, kept
  // by liveSlotsOf for label sets dense enough that a table beats the map; empty otherwise.
  mutable std::vector<std::uint32_t> dense_slots;
  mutable std::uint64_t dense_slots_version = ~std::uint64_t{0};
  mutable bool dense_identity = false;
  std::atomic<std::uint64_t> cur_element_count{0};
  std::uint32_t level_seed = Mt19937::default_seed;
  std::unique_ptr<Mt19937> level_rng;  // made by levelRng()
  bool reuse_deleted_slots = false;
  std::vector<std::uint32_t> free_slots;

  // Whether searches may skip the element locks: not while insertions run.
  mutable SearchLockPolicy search_policy;
  // The new elements being linked now, which overlapping insertions offer one another, and the
  // links between them that wait for an insertion to end.
  InsertionsInFlight in_flight;

  // Where searches start, guarded by top_level_lock; readers load the atomics without it.
  std::mutex top_level_lock;
  std::atomic<std::uint32_t> entry_point{kNoEntryPoint};
  std::atomic<std::int32_t> top_level{-1};

  // Neighbour-refresh draws of updates, guarded by update_rng_lock.
  mutable std::mutex update_rng_lock;
  std::uint32_t update_seed = Mt19937::default_seed;
  std::unique_ptr<Mt19937> update_rng;  // made by updateRng()

  // Elements carrying the deletion mark; atomic because re-adding a marked label clears the
  // mark on a worker thread, and a view counts them on first use of its labels.
  mutable std::atomic<std::uint64_t> deleted_count{0};
  // Deletion marks ever set. A slot goes to another label only after its element was deleted,
  // so a filtered search whose filter saw the present count may take its results as they are;
  // the relabelledAt of slot states and the deletionsSeen of filters are values of it.
  std::atomic<std::uint64_t> deletions{0};

  // Set for a view only, when it opens.
  std::unique_ptr<const ViewedFile> view_;
};

}  // namespace quiver
