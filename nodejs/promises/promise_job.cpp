/*
 * Carries one Promise call through its life on two sides: work_ runs on a module thread, and
 * settling happens on the JavaScript thread. While the work runs, a helper thread polls the shared
 * counter done_ and asks the runtime to deliver progress, so the work itself only has to count. An
 * abort merely sets the job's stop flag; the work has to notice it and end by itself. Settling
 * detaches the signal, runs finish_, makes the last progress call and only then resolves or
 * rejects. The signal and the progress callback have to be attached before the job is submitted.
 */
#include "promises/promise_job.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "conversions/values.h"
#include "error_region.h"

namespace quiver {

namespace {

constexpr std::chrono::milliseconds kProgressInterval{100};

// Hands an error thrown by a user callback to the process, as an event listener's would be.
void reportUncaught(Napi::Env env, const Napi::Error& error) {
  napi_fatal_exception(env, error.Value());
}

}  // namespace

PromiseJob::PromiseJob(Napi::Env env, Napi::Promise::Deferred deferred, Work work, Resolve resolve,
                       Reject reject, Finish finish)
    : env_(env),
      runtime_(AsyncRuntime::of(env)),
      deferred_(std::move(deferred)),
      work_(std::move(work)),
      resolve_(std::move(resolve)),
      reject_(std::move(reject)),
      finish_(std::move(finish)) {}

PromiseJob::~PromiseJob() {
  cutAbortLink();
  // A job dropped unsettled (it could not be submitted, or its environment ended) still undoes
  // its member's bookkeeping.
  if (!settled_) finish_(env_);
}

void PromiseJob::cutAbortLink() {
  if (abortLink_) abortLink_->job = nullptr;
}

void PromiseJob::watchSignal(Napi::Object signal) {
  const Napi::Env env = signal.Env();
  abortLink_ = std::make_shared<AbortLink>(AbortLink{this});
  // The function owns its copy of the link, which is freed when the function is collected.
  Napi::Function listener = Napi::Function::New(
      env,
      [link = abortLink_](const Napi::CallbackInfo&) {
        if (link->job != nullptr) link->job->requestStop();
      },
      "quiverAbort");
  Napi::Object once = Napi::Object::New(env);
  once.Set("once", true);
  signal.Get("addEventListener")
      .As<Napi::Function>()
      .Call(signal, {Napi::String::New(env, "abort"), listener, once});
  // Both references are kept because removeEventListener needs the very same function object that
  // was registered.
  signal_ = Napi::Persistent(signal);
  abortListener_ = Napi::Persistent(listener);
}

void PromiseJob::reportProgressTo(Napi::Function onProgress, std::uint64_t total) {
  onProgress_ = Napi::Persistent(onProgress);
  total_ = total;
  reportsProgress_ = true;
}

void PromiseJob::execute() {
  if (onProgress_.IsEmpty()) {
    work_(*this);
    return;
  }
  // These locals are shared with the ticker by reference, so the ticker must be joined before they
  // go out of scope.
  std::mutex lock;
  std::condition_variable finished;
  bool over = false;
  std::thread ticker([&] {
    std::unique_lock<std::mutex> guard(lock);
    std::uint64_t last = 0;
    // wait_for returns false on a timeout, which runs the body, and true once over is set, which
    // ends the loop. With counts of 0, 40 and 40 at three successive ticks, only the second asks
    // for a report.
    while (!finished.wait_for(guard, kProgressInterval, [&] { return over; })) {
      const std::uint64_t done = done_.load(std::memory_order_relaxed);
      if (done != last) runtime_.reportProgress(this);
      last = done;
    }
  });
  // Stops the ticker on every way out of execute, including a throw from work_; destroying a
  // thread that is still joinable would terminate the process. Being declared last, it is
  // destroyed first, while the lock and the flag still exist.
  struct StopTicker {
    std::mutex& lock;
    std::condition_variable& finished;
    bool& over;
    std::thread& ticker;
    ~StopTicker() {
      {
        // Setting the flag under the lock keeps the notification from falling between the ticker's
        // check and its sleep, which would delay the join by up to one interval.
        std::lock_guard<std::mutex> guard(lock);
        over = true;
      }
      finished.notify_all();
      ticker.join();
    }
  } stopTicker{lock, finished, over, ticker};
  work_(*this);
}

void PromiseJob::callOnProgress(Napi::Env env) {
  const std::uint64_t done = done_.load();
  // Recorded before the call, so a callback that throws is not called again by deliverProgress for
  // the same count.
  reported_ = done;
  try {
    onProgress_.Call({Napi::Number::New(env, static_cast<double>(done)),
                      Napi::Number::New(env, static_cast<double>(total_))});
  } catch (const Napi::Error& error) {
    reportUncaught(env, error);
  }
}

void PromiseJob::deliverProgress(Napi::Env env) {
  // A request can arrive after its count was already reported, since callOnProgress reads the live
  // counter; such a request is dropped.
  if (onProgress_.IsEmpty() || reported_ == done_.load()) return;
  callOnProgress(env);
}

void PromiseJob::settle(Napi::Env env, std::exception_ptr failure) {
  // The work is over: from here on an abort (even one from removeEventListener itself) is
  // nothing to this job.
  cutAbortLink();
  Napi::Value reason = env.Undefined();
  if (!signal_.IsEmpty()) {
    try {
      Napi::Object signal = signal_.Value();
      signal.Get("removeEventListener")
          .As<Napi::Function>()
          .Call(signal, {Napi::String::New(env, "abort"), abortListener_.Value()});
      reason = signal.Get("reason");
    } catch (const Napi::Error& error) {
      reportUncaught(env, error);
    }
  }
  // Set before finish_ is called, so that the destructor does not run it a second time.
  settled_ = true;
  finish_(env);
  if (!onProgress_.IsEmpty()) callOnProgress(env);
  if (failure) {
    deferred_.Reject(reject_(env, failure, reason));
    return;
  }
  // A failure while building the result turns into a rejection, so the Promise does not stay
  // pending.
  try {
    deferred_.Resolve(resolve_(env));
  } catch (...) {
    deferred_.Reject(jsErrorFor(env, std::current_exception(), Stage::Member));
  }
}

// Only undefined counts as absent; null gets the TypeError. The type of `aborted` is checked, not
// its value, so an already aborted signal is returned like any other.
std::optional<Napi::Object> readSignal(const Napi::Object& options, const std::string& member) {
  const Napi::Value value = options.Get("signal");
  if (value.IsUndefined()) return std::nullopt;
  if (value.IsObject()) {
    const Napi::Object signal = value.As<Napi::Object>();
    if (signal.Get("aborted").IsBoolean() && signal.Get("addEventListener").IsFunction() &&
        signal.Get("removeEventListener").IsFunction()) {
      return signal;
    }
  }
  throw Napi::TypeError::New(
      options.Env(),
      member + " options.signal must be an AbortSignal; got " + describeType(value) + ".");
}

Napi::Value makeAbortError(Napi::Env env, const std::string& message, Napi::Value reason) {
  Napi::Object error;
  const Napi::Value domException = env.Global().Get("DOMException");
  if (domException.IsFunction()) {
    error = domException.As<Napi::Function>().New(
        {Napi::String::New(env, message), Napi::String::New(env, "AbortError")});
  } else {
    error = Napi::Error::New(env, message).Value();
    error.Set("name", "AbortError");
  }
  if (!reason.IsUndefined()) error.Set("cause", reason);
  return error;
}

}  // namespace quiver
