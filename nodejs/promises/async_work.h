// Asynchronous work of one Node.js environment: the module's own threads, which run the long
// operations of the Promise members (addItemsAsync, queryAsync, the saves and the loads) off
// the JavaScript thread, and the way back to it.
//
// An AsyncJob is made on the JavaScript thread with everything it needs already converted,
// runs once on a module thread (execute), and is settled on the JavaScript thread (settle),
// which resolves or rejects its Promise; then it is deleted there, which releases the
// JavaScript references it holds (the Promise, the index object it works on, callbacks).
// Progress reports travel the same way while it runs.
//
// Teardown: when the environment ends (a worker terminated, the main thread exiting) its
// cleanup hook asks every job to stop, waits for the threads (a job stops at its next row, a
// save or load finishes what it is doing), deletes the jobs without settling them and frees
// everything. When the process exits without tearing the environment down, the threads
// simply end with it: nothing of the module runs at exit.
#pragma once

#include <napi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace quiver {

class AsyncRuntime;

class AsyncJob {
 public:
  AsyncJob() = default;
  virtual ~AsyncJob() = default;
  AsyncJob(const AsyncJob&) = delete;
  AsyncJob& operator=(const AsyncJob&) = delete;

  // The work, on a module thread. Must not touch JavaScript values; a failure it throws is
  // kept and given to settle. Long work checks stopRequested() between rows.
  virtual void execute() = 0;
  // On the JavaScript thread, after execute: resolve or reject. `failure` is what execute
  // threw, or null.
  virtual void settle(Napi::Env env, std::exception_ptr failure) = 0;
  // On the JavaScript thread, while execute runs (see AsyncRuntime::reportProgress).
  virtual void deliverProgress(Napi::Env) {}

  // Set by an AbortSignal or by teardown; read by the work between rows.
  void requestStop() { stop_.store(true); }
  bool stopRequested() const { return stop_.load(); }
  const std::atomic<bool>& stopFlag() const { return stop_; }

 private:
  friend class AsyncRuntime;
  std::atomic<bool> stop_{false};
  std::exception_ptr failure_;
};

class AsyncRuntime {
 public:
  // The runtime of env, made on first use. JavaScript thread only.
  static AsyncRuntime& of(Napi::Env env);

  // Queues a job for a module thread; keeps the event loop alive until it is settled.
  // JavaScript thread only.
  void submit(std::unique_ptr<AsyncJob> job);

  // Asks for job->deliverProgress on the JavaScript thread, soon; several requests before it
  // runs make one call. Any thread, while the job executes.
  void reportProgress(AsyncJob* job);

  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

 private:
  explicit AsyncRuntime(napi_env env);
  ~AsyncRuntime();

  void workerLoop();
  void ring();
  // The thread-safe function's callback: settles finished jobs and delivers progress.
  static void onJavaScriptThread(napi_env env, napi_value, void* context, void*);
  void drain(Napi::Env env);
  // The environment's cleanup hook.
  static void teardown(void* runtime);

  napi_env env_;
  napi_threadsafe_function doorbell_ = nullptr;
  std::uint64_t unsettled_ = 0;  // jobs submitted and not yet settled; JavaScript thread only
  std::size_t maxThreads_;

  std::mutex lock_;  // guards everything below
  std::condition_variable workAvailable_;
  bool stopping_ = false;
  std::deque<AsyncJob*> queued_;
  std::unordered_set<AsyncJob*> jobs_;  // owned: every job not yet deleted
  std::vector<AsyncJob*> finished_;
  std::vector<AsyncJob*> progressDue_;
  std::size_t idleThreads_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace quiver
