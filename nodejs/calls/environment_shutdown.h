// The shutdown of a Node.js environment as a synchronous member sees it. A worker can be
// terminated, or the process can exit, while the worker's JavaScript thread is inside a long
// batch; the environment's teardown then waits for that thread, so the batch should end soon,
// between rows, as the Promise members' work does (promises/async_work.h).
#pragma once

#include <napi.h>

#include <atomic>
#include <functional>

#include "index/batch_control.h"

namespace quiver {

// Whether env has begun to shut down: Node-API then refuses every call that could run
// JavaScript, which this asks without running any. JavaScript thread of env only.
bool isShuttingDown(Napi::Env env);

// The control of a synchronous batch on env's JavaScript thread: the calling thread asks
// isShuttingDown between rows (runParallel), and the batch stops, with BatchStoppedError, once
// env is shutting down. The error cannot reach JavaScript any more and goes nowhere
// (error_region.h).
class StopOnShutdown {
 public:
  explicit StopOnShutdown(Napi::Env env);
  StopOnShutdown(const StopOnShutdown&) = delete;
  StopOnShutdown& operator=(const StopOnShutdown&) = delete;

  const BatchControl& control() const { return control_; }

 private:
  std::atomic<bool> stop_{false};
  std::function<void()> poll_;
  BatchControl control_;
};

}  // namespace quiver
