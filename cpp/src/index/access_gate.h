// AccessGate: which operations of one index may overlap. Queries, label lookups and vector
// reads never pass it: the graph keeps them sound beside everything else. The operations
// below change what a save writes or what an add has reserved, and enter the gate in their
// mode; an entry waits while an operation of a conflicting mode is inside:
//
//              Add   Mark  Resize  Snapshot
//   Add         .     .      x        x
//   Mark        .     .      .        x
//   Resize      x     .      .        x
//   Snapshot    x     x      x        .
//
// Add: addItem(s); Mark: markDeleted, unmarkDeleted; Resize: resize; Snapshot: save. A save
// writes the graph without locks, so nothing that changes it may run meanwhile; an explicit
// resize would undo the capacity a running batch add has reserved. Each operation enters
// once, before any lock of the graph, and never while it is inside already, so the gate adds
// no cycle to the graph's lock order. There is no fairness: a stream of adds can keep a save
// waiting. Thread-safe.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quiver {

enum class Access { Add, Mark, Resize, Snapshot };

constexpr std::size_t kAccessModes = 4;

// Whether operations of modes a and b may not overlap (the table above; symmetric).
constexpr bool accessesConflict(Access a, Access b) {
  constexpr bool table[kAccessModes][kAccessModes] = {
      {false, false, true, true},
      {false, false, false, true},
      {true, false, false, true},
      {true, true, true, false},
  };
  return table[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)];
}

class AccessGate {
 public:
  AccessGate() = default;
  AccessGate(const AccessGate&) = delete;
  AccessGate& operator=(const AccessGate&) = delete;

  // Inside the gate from construction (which waits) to destruction.
  class Pass {
   public:
    Pass(AccessGate& gate, Access mode) : gate_(gate), mode_(mode) { gate_.enter(mode_); }
    ~Pass() { gate_.leave(mode_); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    AccessGate& gate_;
    Access mode_;
  };

 private:
  void enter(Access mode) {
    std::unique_lock<std::mutex> guard(lock_);
    left_.wait(guard, [&] {
      for (std::size_t other = 0; other < kAccessModes; ++other) {
        if (inside_[other] > 0 && accessesConflict(mode, static_cast<Access>(other))) return false;
      }
      return true;
    });
    ++inside_[static_cast<std::size_t>(mode)];
  }
  void leave(Access mode) {
    std::lock_guard<std::mutex> guard(lock_);
    if (--inside_[static_cast<std::size_t>(mode)] == 0) left_.notify_all();
  }

  std::mutex lock_;  // guards inside_
  std::condition_variable left_;
  std::array<std::uint64_t, kAccessModes> inside_{};
};

}  // namespace quiver
