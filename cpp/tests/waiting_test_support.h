// Helpers for tests of locks: a call started on a thread of its own, and whether it is still
// waiting. A correct lock makes a waiting call wait however long the test looks, so "still
// waiting after kWaitShown" never fails by chance; a call that must get through is given
// kGetsThrough, far longer than any thread takes to start, so that it fails only when the
// call really waits.
#pragma once

#include <chrono>
#include <future>
#include <utility>

namespace quiver::test {

constexpr std::chrono::milliseconds kWaitShown{50};
constexpr std::chrono::seconds kGetsThrough{20};

// Runs `call` on a new thread; the future is ready once it has returned.
template <typename Call>
std::future<void> startThread(Call call) {
  return std::async(std::launch::async, std::move(call));
}

// Whether the call behind `running` has not returned within `wait`.
inline bool stillWaiting(const std::future<void>& running, std::chrono::milliseconds wait) {
  return running.wait_for(wait) == std::future_status::timeout;
}

// Whether the call behind `running` returns within kGetsThrough.
inline bool getsThrough(const std::future<void>& running) {
  return running.wait_for(kGetsThrough) == std::future_status::ready;
}

}  // namespace quiver::test
