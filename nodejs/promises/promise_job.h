// PromiseJob: one call of a Promise member as an AsyncJob (async_work.h). Its parts are
// given as functions: the work, run on a module thread; the value the Promise resolves to,
// and the error it rejects with, both made on the JavaScript thread afterwards; and a
// finishing step that runs there before either (the member's own bookkeeping), or when the
// job is deleted without settling.
//
// A job may watch an AbortSignal: aborting it asks the work to stop (stopRequested), and the
// listener is removed when the job settles. A signal may keep the listener and call it at any
// later time (a hand-written signal, a wrapper around `once` listeners): the listener holds no
// pointer to the job, only a link that the job cuts when it settles or is deleted, so that
// from then on it does nothing. It may report progress: the work counts finished
// rows through control(), and onProgress(done, total) is called on the JavaScript thread
// about ten times a second while the count moves, and once more when the job settles.
#pragma once

#include <napi.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "index/batch_control.h"
#include "promises/async_work.h"

namespace quiver {

class PromiseJob final : public AsyncJob {
 public:
  using Work = std::function<void(PromiseJob& job)>;
  using Resolve = std::function<Napi::Value(Napi::Env env)>;
  // `reason` is the watched signal's reason (undefined without a signal).
  using Reject =
      std::function<Napi::Value(Napi::Env env, std::exception_ptr failure, Napi::Value reason)>;
  using Finish = std::function<void(Napi::Env env)>;

  PromiseJob(Napi::Env env, Napi::Promise::Deferred deferred, Work work, Resolve resolve,
             Reject reject, Finish finish);
  ~PromiseJob() override;

  // Stops the work when `signal` aborts. JavaScript thread, before submission.
  void watchSignal(Napi::Object signal);
  // Calls onProgress while the work runs; `total` is the second argument of every call.
  void reportProgressTo(Napi::Function onProgress, std::uint64_t total);
  // What the work passes to a batch: this job's stop flag, and its progress counter when
  // progress is reported.
  // Any thread, once submitted.
  BatchControl control() { return BatchControl{&stopFlag(), reportsProgress_ ? &done_ : nullptr}; }

  void execute() override;
  void settle(Napi::Env env, std::exception_ptr failure) override;
  void deliverProgress(Napi::Env env) override;

 private:
  void callOnProgress(Napi::Env env);

  Napi::Env env_;
  AsyncRuntime& runtime_;
  Napi::Promise::Deferred deferred_;
  Work work_;
  Resolve resolve_;
  Reject reject_;
  Finish finish_;
  // What the abort listener reaches the job through; shared with the listener, which may
  // outlive the job. JavaScript thread only.
  struct AbortLink {
    AsyncJob* job;
  };
  void cutAbortLink();

  Napi::ObjectReference signal_;
  Napi::FunctionReference abortListener_;
  std::shared_ptr<AbortLink> abortLink_;
  Napi::FunctionReference onProgress_;
  std::uint64_t total_ = 0;
  bool reportsProgress_ = false;  // set before submission, read by the work
  std::atomic<std::uint64_t> done_{0};
  std::optional<std::uint64_t> reported_;  // JavaScript thread only
  bool settled_ = false;
};

// An AbortSignal option: undefined when absent; else it must be an AbortSignal (an object with
// a boolean `aborted` and an addEventListener method), or a TypeError "{member} options.signal
// must be an AbortSignal; got {type}." is thrown.
std::optional<Napi::Object> readSignal(const Napi::Object& options, const std::string& member);

// The error a Promise member rejects with when aborted: a DOMException named "AbortError"
// (an Error named "AbortError" where DOMException is missing), with the signal's reason as
// its cause.
Napi::Value makeAbortError(Napi::Env env, const std::string& message, Napi::Value reason);

}  // namespace quiver
