/*
 * Sorts a caught C++ exception into the JavaScript error it becomes, either thrown on or returned
 * as a value for a Promise to reject with.
 */
#include "error_region.h"

#include "base/index_errors.h"

namespace quiver {

void throwAsJsError(Napi::Env env, Stage stage) {
  try {
    // Rethrowing needs an exception in flight; without one the process terminates. Handler order
    // matters, since Napi::Error is the base of the two types caught before it.
    throw;
  } catch (const Napi::TypeError&) {
    throw;
  } catch (const Napi::RangeError&) {
    throw;
  } catch (const Napi::Error& error) {
    if (stage == Stage::Member) throw;
    throw Napi::Error::New(env, error.Message());
  } catch (const TypeErrorFailure& failure) {
    throw Napi::TypeError::New(env, failure.what());
  } catch (const ValueRangeError& failure) {
    throw Napi::RangeError::New(env, failure.what());
  } catch (const std::exception& failure) {
    throw Napi::Error::New(env, failure.what());
  } catch (...) {
    throw Napi::Error::New(env, "Unknown failure.");
  }
}

Napi::Value jsErrorFor(Napi::Env env, std::exception_ptr failure, Stage stage) {
  try {
    try {
      // Rethrowing makes the stored failure current again, as throwAsJsError requires; the outer
      // handler then takes the resulting error's value.
      std::rethrow_exception(failure);
    } catch (...) {
      throwAsJsError(env, stage);
    }
  } catch (const Napi::Error& error) {
    return error.Value();
  }
}

Napi::Value rejectedPromise(Napi::Env env, Napi::Value error) {
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  deferred.Reject(error);
  return deferred.Promise();
}

}  // namespace quiver
