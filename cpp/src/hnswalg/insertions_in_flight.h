// InsertionsInFlight: the elements whose insertion is running now, and the links waiting for
// those insertions to end. Two elements inserted at the same time cannot find each other by
// searching (neither is linked yet when the other searches), so near neighbours inserted
// together, such as near-duplicates, would each link only to older elements, which then keep
// one of the pair and prune the other away, leaving it without in-links. An insertion
// therefore looks here for the elements inserted beside it and offers them to its neighbour
// selection as if its search had found them.
//
// A link with an element still being inserted cannot be made at once: searches would reach an
// element whose lists are not complete. An insertion that selected one leaves the link here
// for that element's inserter, which makes it when it ends (Registration::end), or makes it
// itself when that insertion has already ended. Nobody waits for another insertion.
//
// A fixed table of kSlots entries; an insertion that finds no free entry (more than kSlots
// running at once) is not registered and is only found by searching. An element is registered
// only after its record, top layer and upper block are written, and the registration
// publishes them to the threads that read the table. Thread-safe; the table is read without
// locks, and the waiting links are guarded by a lock that is taken last, held briefly, and
// only while links are waiting.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "hnswalg/compact_lock.h"
#include "hnswalg/slot_storage.h"

namespace quiver {

// A link between an inserted element and `neighbour` at `layer`, made once the insertion of
// either is done. `relinkNeighbour` is set, on a link left for another insertion, when
// `neighbour` selected nothing but elements being inserted on layer 0: its search found no
// element it kept, so it is searched for and linked again once the link is made.
struct DeferredLink {
  std::uint32_t neighbour;
  std::int32_t layer;
  bool relinkNeighbour = false;
};

class InsertionsInFlight {
 public:
  static constexpr std::size_t kSlots = 64;

  InsertionsInFlight() {
    for (std::atomic<std::uint32_t>& slot : slots_) slot.store(kFree, std::memory_order_relaxed);
  }
  InsertionsInFlight(const InsertionsInFlight&) = delete;
  InsertionsInFlight& operator=(const InsertionsInFlight&) = delete;

  // Registers `id`, when an entry is free, until end() or destruction; destruction without
  // end() (a failed insertion) drops the links left for it.
  class Registration {
   public:
    Registration(InsertionsInFlight& table, std::uint32_t id)
        : table_(table), id_(id), slot_(table.enter(id)) {}
    ~Registration() {
      if (slot_ != nullptr) table_.leave(slot_, id_, nullptr);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Unregisters, and appends to `out` the links that other insertions left for this element
    // (their `neighbour` is the element that left it). Throws std::bad_alloc.
    void end(std::vector<DeferredLink>& out) {
      std::atomic<std::uint32_t>* const slot = slot_;
      slot_ = nullptr;  // the entry may belong to someone else once left
      if (slot != nullptr) table_.leave(slot, id_, &out);
    }

   private:
    InsertionsInFlight& table_;
    std::uint32_t id_;
    std::atomic<std::uint32_t>* slot_;
  };

  // Replaces `out` by the ids registered now, other than `self`.
  void collectOthers(std::uint32_t self, std::vector<std::uint32_t>& out) const {
    out.clear();
    for (const std::atomic<std::uint32_t>& slot : slots_) {
      const std::uint32_t id = slot.load(std::memory_order_acquire);
      if (id != kFree && id != self) out.push_back(id);
    }
  }

  // Leaves `link` for the inserter of `target` and returns true when `target` is registered;
  // returns false, leaving nothing, when its insertion has ended (or was never registered),
  // and the caller makes the link. Throws std::bad_alloc.
  bool leaveFor(std::uint32_t target, DeferredLink link) {
    std::lock_guard<CompactLock> guard(waiting_lock_);
    waiting_.reserve(waiting_.size() + 1);  // the only step that can fail, before any change
    // Counted before the target is looked for, and its entry freed before the count is read
    // (leave), so that either this finds the entry gone or its inserter finds the count.
    waiting_count_.fetch_add(1);
    const bool registered =
        std::any_of(slots_.begin(), slots_.end(),
                    [target](const std::atomic<std::uint32_t>& s) { return s.load() == target; });
    if (registered) {
      waiting_.push_back({target, link});
    } else {
      waiting_count_.fetch_sub(1);
    }
    return registered;
  }

 private:
  static constexpr std::uint32_t kFree = kNoSlot;  // never an element id

  struct WaitingLink {
    std::uint32_t target;
    DeferredLink link;
  };

  std::atomic<std::uint32_t>* enter(std::uint32_t id) {
    // Starting where the id points spreads concurrent registrations over the table.
    for (std::size_t probe = 0; probe < kSlots; ++probe) {
      std::atomic<std::uint32_t>& slot = slots_[(id + probe) % kSlots];
      std::uint32_t expected = kFree;
      if (slot.load(std::memory_order_relaxed) == kFree &&
          slot.compare_exchange_strong(expected, id, std::memory_order_release,
                                       std::memory_order_relaxed)) {
        return &slot;
      }
    }
    return nullptr;
  }

  // Frees the entry and takes the links left for `id` (into `out`, or drops them when null).
  // The entry is freed before the count is read, and leaveFor counts before it looks, so
  // either a link left for `id` is counted here or its maker finds the entry gone and makes
  // the link itself. Most insertions end with nothing waiting, and take no lock.
  void leave(std::atomic<std::uint32_t>* slot, std::uint32_t id, std::vector<DeferredLink>* out) {
    slot->store(kFree);
    if (waiting_count_.load() == 0) return;
    std::lock_guard<CompactLock> guard(waiting_lock_);
    const auto isMine = [id](const WaitingLink& waiting) { return waiting.target == id; };
    if (out != nullptr) {
      // Room first: nothing changes when it cannot be had.
      out->reserve(out->size() + static_cast<std::size_t>(
                                     std::count_if(waiting_.begin(), waiting_.end(), isMine)));
      for (const WaitingLink& waiting : waiting_) {
        if (isMine(waiting)) out->push_back(waiting.link);
      }
    }
    const auto mine = std::remove_if(waiting_.begin(), waiting_.end(), isMine);
    waiting_count_.fetch_sub(static_cast<std::uint64_t>(waiting_.end() - mine));
    waiting_.erase(mine, waiting_.end());
  }

  std::array<std::atomic<std::uint32_t>, kSlots> slots_;
  CompactLock waiting_lock_{};  // guards waiting_
  std::vector<WaitingLink> waiting_;
  std::atomic<std::uint64_t> waiting_count_{0};  // links in waiting_ or about to be
};

}  // namespace quiver
