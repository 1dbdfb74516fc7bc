// SlotFilter: the element slots a filtered search may return, as one bit per slot. It is built
// once per query call on the calling thread and then read, without locks, by every thread of
// that call. Slots at or above slotCount() (elements added after it was built) are never
// admitted. It also remembers how many deletions the graph had seen when it was built, so that
// the search can tell an element deleted since, or a slot that went to another label since
// (GraphCore::searchNearestAmong).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quiver {

class SlotFilter {
 public:
  // A filter over `slotCount` slots that admits none, built when the graph had seen
  // `deletionsSeen` deletions. Throws std::bad_alloc.
  explicit SlotFilter(std::uint64_t slotCount = 0, std::uint64_t deletionsSeen = 0);

  // Admits `id`, which must be below slotCount(); admitting a slot twice counts it once.
  void admit(std::uint32_t id) {
    std::uint64_t& word = words_[id >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    count_ += (word & bit) == 0;
    word |= bit;
  }
  // As admit, without counting, for filters of many slots: admittedCount() includes the slot
  // once countAdmitted() has run.
  void admitUncounted(std::uint32_t id) { words_[id >> 6] |= std::uint64_t{1} << (id & 63); }

  // Takes back every admitted slot for which drop(id) holds, asking in ascending order;
  // admittedCount() leaves them out once countAdmitted() has run.
  template <typename Drop>
  void dropIf(Drop&& drop) {
    for (std::size_t w = 0; w < words_.size(); ++w) {
      for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
        const auto bit = static_cast<unsigned>(__builtin_ctzll(bits));
        if (drop(static_cast<std::uint32_t>(w * 64 + bit))) words_[w] &= ~(std::uint64_t{1} << bit);
      }
    }
  }

  // Counts the admitted slots again, for admittedCount().
  void countAdmitted() {
    std::uint64_t count = 0;
    for (const std::uint64_t word : words_)
      count += static_cast<std::uint64_t>(__builtin_popcountll(word));
    count_ = count;
  }

  // Whether the search may return slot `id`; any id may be asked about.
  bool admits(std::uint32_t id) const {
    return id < slotCount_ && ((words_[id >> 6] >> (id & 63)) & 1) != 0;
  }

  std::uint64_t slotCount() const { return slotCount_; }
  std::uint64_t deletionsSeen() const { return deletionsSeen_; }
  // Slots admitted, each once.
  std::uint64_t admittedCount() const { return count_; }

  // Calls fn(id) for every admitted slot, in ascending order.
  template <typename Fn>
  void forEachAdmitted(Fn&& fn) const {
    forEachAdmittedIn(0, slotCount_, fn);
  }

  // Calls fn(id) for every admitted slot in [begin, end), in ascending order; `begin` must be
  // a multiple of kSlotsPerWord.
  static constexpr std::uint64_t kSlotsPerWord = 64;
  template <typename Fn>
  void forEachAdmittedIn(std::uint64_t begin, std::uint64_t end, Fn&& fn) const {
    end = end < slotCount_ ? end : slotCount_;
    for (std::uint64_t w = begin / kSlotsPerWord; w * kSlotsPerWord < end; ++w) {
      std::uint64_t bits = words_[w];
      const std::uint64_t past = end - w * kSlotsPerWord;
      if (past < kSlotsPerWord) bits &= (std::uint64_t{1} << past) - 1;
      for (; bits != 0; bits &= bits - 1) {
        fn(static_cast<std::uint32_t>(w * kSlotsPerWord +
                                      static_cast<std::uint64_t>(__builtin_ctzll(bits))));
      }
    }
  }

 private:
  std::vector<std::uint64_t> words_;
  std::uint64_t slotCount_ = 0;
  std::uint64_t deletionsSeen_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace quiver
