#include "promises/async_work.h"

#include <algorithm>
#include <utility>

#include "addon_data.h"
#include "index/parallel_loop.h"

namespace quiver {

namespace {

// Threads wait for the gate of their index now and then (access_gate.h), so there are a few
// more than the processors; each job's batch starts its own row threads besides.
constexpr std::size_t kThreadsPerProcessor = 1;
constexpr std::size_t kSpareThreads = 2;

void check(napi_env env, napi_status status) {
  if (status != napi_ok) throw Napi::Error::New(env);
}

}  // namespace

AsyncRuntime& AsyncRuntime::of(Napi::Env env) {
  AddonData* data = env.GetInstanceData<AddonData>();
  if (data->asyncRuntime == nullptr) data->asyncRuntime = new AsyncRuntime(env);
  return *data->asyncRuntime;
}

AsyncRuntime::AsyncRuntime(napi_env env)
    : env_(env),
      maxThreads_(static_cast<std::size_t>(processorCount()) * kThreadsPerProcessor +
                  kSpareThreads) {
  napi_value name;
  check(env, napi_create_string_utf8(env, "quiver async work", NAPI_AUTO_LENGTH, &name));
  check(env, napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr,
                                             this, &AsyncRuntime::onJavaScriptThread, &doorbell_));
  // Only pending jobs keep the event loop alive (submit and drain ref and unref it).
  check(env, napi_unref_threadsafe_function(env, doorbell_));
  // Registered after the thread-safe function, so that this hook runs before its own.
  check(env, napi_add_env_cleanup_hook(env, &AsyncRuntime::teardown, this));
}

AsyncRuntime::~AsyncRuntime() = default;

void AsyncRuntime::submit(std::unique_ptr<AsyncJob> job) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    jobs_.insert(job.get());
    queued_.push_back(job.release());
    if (idleThreads_ == 0 && threads_.size() < maxThreads_) {
      threads_.emplace_back([this] { workerLoop(); });
    } else {
      workAvailable_.notify_one();
    }
  }
  if (unsettled_++ == 0) check(env_, napi_ref_threadsafe_function(env_, doorbell_));
}

void AsyncRuntime::workerLoop() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    ++idleThreads_;
    workAvailable_.wait(guard, [&] { return stopping_ || !queued_.empty(); });
    --idleThreads_;
    if (stopping_) return;
    AsyncJob* job = queued_.front();
    queued_.pop_front();
    guard.unlock();
    try {
      job->execute();
    } catch (...) {
      job->failure_ = std::current_exception();
    }
    guard.lock();
    finished_.push_back(job);
    ring();
  }
}

void AsyncRuntime::reportProgress(AsyncJob* job) {
  std::lock_guard<std::mutex> guard(lock_);
  if (std::find(progressDue_.begin(), progressDue_.end(), job) != progressDue_.end()) return;
  progressDue_.push_back(job);
  ring();
}

void AsyncRuntime::ring() {
  // Fails only once the environment is closing, when teardown takes over.
  napi_call_threadsafe_function(doorbell_, nullptr, napi_tsfn_nonblocking);
}

void AsyncRuntime::onJavaScriptThread(napi_env env, napi_value, void* context, void*) {
  // Without an environment the function is being torn down: teardown has freed everything.
  if (env == nullptr) return;
  static_cast<AsyncRuntime*>(context)->drain(Napi::Env(env));
}

void AsyncRuntime::drain(Napi::Env env) {
  std::vector<AsyncJob*> progress;
  std::vector<AsyncJob*> finished;
  {
    std::lock_guard<std::mutex> guard(lock_);
    progress.swap(progressDue_);
    finished.swap(finished_);
  }
  // A job's last progress report goes before its settlement. While the environment shuts
  // down, Node-API refuses to run JavaScript and these calls fail; nothing may leave this
  // callback as an exception, so such a failure ends the report or settlement quietly.
  for (AsyncJob* job : progress) {
    try {
      Napi::HandleScope scope(env);
      job->deliverProgress(env);
    } catch (...) {
    }
  }
  for (AsyncJob* job : finished) {
    try {
      Napi::HandleScope scope(env);
      job->settle(env, job->failure_);
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      jobs_.erase(job);
    }
    delete job;
    if (--unsettled_ == 0) napi_unref_threadsafe_function(env, doorbell_);
  }
}

void AsyncRuntime::teardown(void* context) {
  auto* runtime = static_cast<AsyncRuntime*>(context);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(runtime->lock_);
    runtime->stopping_ = true;
    for (AsyncJob* job : runtime->jobs_) job->requestStop();
    threads.swap(runtime->threads_);
  }
  runtime->workAvailable_.notify_all();
  for (std::thread& thread : threads) thread.join();
  // No thread is left: every job is queued, finished or being reported, and none is settled.
  for (AsyncJob* job : runtime->jobs_) delete job;
  runtime->jobs_.clear();
  napi_release_threadsafe_function(runtime->doorbell_, napi_tsfn_abort);
  delete runtime;
}

}  // namespace quiver
