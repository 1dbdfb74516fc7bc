// The two shells over a call. A call family (add_call.h, query_call.h, save_call.h,
// load_call.h) writes each call once, as three steps:
//   read    on the JavaScript thread: the call's constructor (or named reader) checks the
//           arguments and copies them into the call (a synchronous member leaves a batch's
//           Float32Array values where they lie, BatchRows in vector_input.h); given
//           PromiseControls, it reads the Promise twin's options argument instead of the
//           synchronous member's;
//   run     on any thread: the work, given a BatchControl that may stop a batch between rows;
//   result  on the JavaScript thread again: the JavaScript value of what run left.
// A synchronous member runs the three in a row (runNow); its Promise twin runs `run` on a
// module thread and settles with the result (runAsPromise). The twins can therefore differ
// only in their shells: the trailing options argument (a Promise member's holds its signal),
// what stops a batch (the environment shutting down, or the signal), and how a failure
// arrives (thrown, or as the rejection).
//
// A call type provides:
//   void run(const BatchControl& control);
//   Napi::Value result(Napi::Env env);         the synchronous member's value
//   Napi::Value promiseResult(Napi::Env env);  the Promise's value: the same, perhaps built
//                                              otherwise (a large batch a slice at a time)
//   bool stopsBetweenRows() const;             false: work that cannot stop midway, which a
//                                              Promise does not start once its signal aborted
//   std::string stoppedMessage(const BatchStoppedError& error) const;
//                                              the AbortError's message for a batch that
//                                              stopped midway
//   const std::string& member() const;         the member as messages name it, "query()"
#pragma once

#include <napi.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/index_errors.h"
#include "calls/environment_shutdown.h"
#include "error_region.h"
#include "promises/promise_job.h"

namespace quiver {

// Runs the call's work and builds its result on env's JavaScript thread, inside the
// member's work region; a batch stops between rows once env shuts down.
template <typename Call>
Napi::Value runNow(Napi::Env env, Call& call) {
  return workRegion(env, [&]() -> Napi::Value {
    if (call.stopsBetweenRows()) {
      const StopOnShutdown stopping(env);
      call.run(stopping.control());
    } else {
      call.run(BatchControl{});
    }
    return call.result(env);
  });
}

// What the options object of a Promise member says about the Promise itself.
struct PromiseControls {
  std::optional<Napi::Object> signal;
  std::optional<Napi::Function> onProgress;  // called with (rows done, progressTotal)
  std::uint64_t progressTotal = 0;
};

// The options argument of a Promise member: none for undefined or null, else it must be an
// object that is not an array (else the TypeError "{member} options must be an object; got
// {type}.") whose keys are the member's own `options` and `signal` (else the TypeError of
// refuseUnknownOptions, values.h); its `signal` is read into `controls` (readSignal,
// promise_job.h). Returns the object for the member's own options.
std::optional<Napi::Object> readPromiseOptions(const Napi::Value& value, const std::string& member,
                                               PromiseControls& controls,
                                               std::vector<std::string> options);

// "{member} was aborted before it started.": the AbortError of a Promise whose signal aborted
// before its work began.
std::string abortedBeforeStart(const std::string& member);

// The pieces of runAsPromise that are the same for every call.
namespace promise_shell {

// Thrown by work that cannot stop midway when its signal aborted before it began.
struct StoppedBeforeStart {};

// The signal's AbortError when it has aborted already, else nothing.
std::optional<Napi::Value> abortedAlready(Napi::Env env, const PromiseControls& controls,
                                          const std::string& member);

// The rejection of a job that failed: an AbortError when it stopped (StoppedBeforeStart, or a
// BatchStoppedError worded by `stopped`), else the error the work region makes of it.
Napi::Value rejection(Napi::Env env, std::exception_ptr failure, Napi::Value reason,
                      const std::string& member,
                      const std::function<std::string(const BatchStoppedError&)>& stopped);

// Watches the signal, reports progress and queues the job.
void submit(Napi::Env env, std::unique_ptr<PromiseJob> job, const PromiseControls& controls);

}  // namespace promise_shell

// Runs the call's work on a module thread and returns a Promise of its promiseResult. A
// signal that has aborted already rejects at once and queues nothing; `beginPending` is
// called only once the work is certain to be queued, and the Finish it returns runs when the
// job settles (before the Promise does) or is dropped unsettled.
template <typename Call, typename BeginPending>
Napi::Value runAsPromise(Napi::Env env, std::shared_ptr<Call> call, const PromiseControls& controls,
                         BeginPending&& beginPending) {
  if (auto aborted = promise_shell::abortedAlready(env, controls, call->member())) {
    return rejectedPromise(env, *aborted);
  }
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  auto job = std::make_unique<PromiseJob>(
      env, deferred,
      [call](PromiseJob& job) {
        if (!call->stopsBetweenRows() && job.stopRequested()) {
          throw promise_shell::StoppedBeforeStart{};
        }
        call->run(job.control());
      },
      [call](Napi::Env env) { return call->promiseResult(env); },
      [call](Napi::Env env, std::exception_ptr failure, Napi::Value reason) {
        return promise_shell::rejection(
            env, failure, reason, call->member(),
            [&call](const BatchStoppedError& error) { return call->stoppedMessage(error); });
      },
      std::forward<BeginPending>(beginPending)());
  promise_shell::submit(env, std::move(job), controls);
  return deferred.Promise();
}

}  // namespace quiver
