/*
 * Prepares a Promise member's controls, hands its job to the environment's runtime, and words the
 * rejection when the job stops or fails. readPromiseOptions fills the PromiseControls that
 * abortedAlready and submit read later, so it runs first. An abort is noticed either before
 * anything is queued, by abortedAlready, or afterwards inside the job, whose exception rejection
 * translates; both paths share the wording of abortedBeforeStart.
 */
#include "calls/call_shells.h"

#include <utility>

#include "conversions/values.h"
#include "promises/async_work.h"

namespace quiver {

std::optional<Napi::Object> readPromiseOptions(const Napi::Value& value, const std::string& member,
                                               PromiseControls& controls,
                                               std::vector<std::string> options) {
  if (value.IsUndefined() || value.IsNull()) return std::nullopt;
  if (value.Type() != napi_object || value.IsArray()) {
    throw Napi::TypeError::New(
        value.Env(), member + " options must be an object; got " + describeType(value) + ".");
  }
  const Napi::Object object = value.As<Napi::Object>();
  // Added here so that a member lists only its own options: toBufferAsync() passes an empty list
  // and still accepts a signal.
  options.emplace_back("signal");
  refuseUnknownOptions(object, member, std::move(options));
  controls.signal = readSignal(object, member);
  return object;
}

std::string abortedBeforeStart(const std::string& member) {
  return member + " was aborted before it started.";
}

namespace promise_shell {

std::optional<Napi::Value> abortedAlready(Napi::Env env, const PromiseControls& controls,
                                          const std::string& member) {
  if (!controls.signal || !controls.signal->Get("aborted").ToBoolean()) return std::nullopt;
  return makeAbortError(env, abortedBeforeStart(member), controls.signal->Get("reason"));
}

Napi::Value rejection(Napi::Env env, std::exception_ptr failure, Napi::Value reason,
                      const std::string& member,
                      const std::function<std::string(const BatchStoppedError&)>& stopped) {
  try {
    // Only rethrowing shows which type an exception_ptr holds, so the catch clauses below do the
    // sorting.
    std::rethrow_exception(failure);
  } catch (const StoppedBeforeStart&) {
    return makeAbortError(env, abortedBeforeStart(member), reason);
  } catch (const BatchStoppedError& error) {
    return makeAbortError(env, stopped(error), reason);
  } catch (...) {
    return jsErrorFor(env, std::current_exception(), Stage::Work);
  }
}

void submit(Napi::Env env, std::unique_ptr<PromiseJob> job, const PromiseControls& controls) {
  // The last statement gives the job away, so progress and signal must be attached before it.
  if (controls.onProgress) job->reportProgressTo(*controls.onProgress, controls.progressTotal);
  if (controls.signal) job->watchSignal(*controls.signal);
  AsyncRuntime::of(env).submit(std::move(job));
}

}  // namespace promise_shell

}  // namespace quiver
