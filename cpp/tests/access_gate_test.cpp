/*
 * Checks which modes of AccessGate may be inside together, and that a blocked entry gets in once
 * the last conflicting pass is gone. The test thread holds its passes in std::optional so that it
 * can release them at a chosen moment, while a second thread tries to enter and its future shows
 * whether it got through.
 */
#include "index/access_gate.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include "waiting_test_support.h"

namespace quiver {
namespace {

const char* nameOf(Access mode) {
  // Indexed by the numeric value of the mode, so the order must match the enumerators of Access.
  static const char* const kNames[] = {"Add", "Mark", "Resize", "Snapshot"};
  return kNames[static_cast<int>(mode)];
}

TEST(ConcurrentAccessGate, AnEntryWaitsExactlyWhileAConflictingModeIsInside) {
  // The table of access_gate.h, read row by row: does an entry wait for the mode inside?
  struct Case {
    Access inside;
    Access entering;
    bool waits;
  };
  // All 16 ordered pairs of the four modes. The table is symmetric: swapping the two modes never
  // changes the answer.
  const Case cases[] = {
      {Access::Add, Access::Add, false},        {Access::Add, Access::Mark, false},
      {Access::Add, Access::Resize, true},      {Access::Add, Access::Snapshot, true},
      {Access::Mark, Access::Add, false},       {Access::Mark, Access::Mark, false},
      {Access::Mark, Access::Resize, false},    {Access::Mark, Access::Snapshot, true},
      {Access::Resize, Access::Add, true},      {Access::Resize, Access::Mark, false},
      {Access::Resize, Access::Resize, false},  {Access::Resize, Access::Snapshot, true},
      {Access::Snapshot, Access::Add, true},    {Access::Snapshot, Access::Mark, true},
      {Access::Snapshot, Access::Resize, true}, {Access::Snapshot, Access::Snapshot, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.entering)) + " entering while " + nameOf(c.inside) +
                 " is inside");
    AccessGate gate;
    // Built in place inside the optional; reset() destroys the pass, which is how the mode leaves
    // the gate.
    std::optional<AccessGate::Pass> inside(std::in_place, gate, c.inside);
    const std::future<void> entry =
        test::startThread([&] { AccessGate::Pass pass(gate, c.entering); });
    if (c.waits) {
      EXPECT_TRUE(test::stillWaiting(entry, test::kWaitShown));
      inside.reset();
      EXPECT_TRUE(test::getsThrough(entry)) << "the entry did not get in once the other had left";
    } else {
      // The first pass is still held here, so getting through proves that both are inside
      // together.
      EXPECT_TRUE(test::getsThrough(entry))
          << "the entry waited for a mode it does not conflict with";
      inside.reset();
    }
  }
}

TEST(ConcurrentAccessGate, AWaitingEntryGetsInOnlyWhenTheLastConflictingPassHasLeft) {
  AccessGate gate;
  std::optional<AccessGate::Pass> first(std::in_place, gate, Access::Add);
  std::optional<AccessGate::Pass> second(std::in_place, gate, Access::Add);
  const std::future<void> save =
      test::startThread([&] { AccessGate::Pass pass(gate, Access::Snapshot); });
  // Two adds share the gate. A gate that admitted the snapshot after the first departure would
  // fail the second of these checks.
  EXPECT_TRUE(test::stillWaiting(save, test::kWaitShown));
  first.reset();
  EXPECT_TRUE(test::stillWaiting(save, test::kWaitShown)) << "the save got in beside a running add";
  second.reset();
  EXPECT_TRUE(test::getsThrough(save));
}

}  // namespace
}  // namespace quiver
