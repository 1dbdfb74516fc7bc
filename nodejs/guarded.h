// The guarded region of a binding member: the stretch of a member that calls into the
// index and builds the JavaScript result, inside which every failure reaches JavaScript as
// an exception carrying the failure's message.
#pragma once

#include <napi.h>

#include <exception>
#include <utility>

#include "base/index_errors.h"

namespace quiver {

// When env shuts down while a member runs (its worker is terminated, or the process exits),
// Node-API refuses every call that could run JavaScript: the member fails at its next
// conversion, or while building its result, and its error can no longer be thrown into
// JavaScript. The module is built so that node-addon-api then drops that error and the
// callback returns quietly; otherwise the failed throw would leave a noexcept callback as a
// C++ exception and abort the whole process. The environment's objects, and the index with
// them, are freed as it is torn down.
#ifndef NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS
#error "The module must be built with NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS (CMakeLists.txt)."
#endif

// Runs body() and returns what it returns. Failures leave as exceptions that node-addon-api's
// callback wrapper throws into JavaScript:
// - a quiver::ValueRangeError (a NaN, an infinity or an overflowing norm in a vector)
//   becomes a RangeError with its what() text;
// - every other std::exception (everything else the index raises, allocation failures)
//   becomes a plain Error with its what() text;
// - a Napi::Error raised by a failed Node-API call becomes a plain Error with the same
//   message, so a conversion that would give a TypeError outside the region gives an Error
//   inside it;
// - a Napi::TypeError or Napi::RangeError is one the binding made itself for its own
//   argument checks, and passes unchanged.
// Runs on the JavaScript thread of env, like every member.
template <typename Body>
decltype(auto) guarded(Napi::Env env, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const Napi::TypeError&) {
    throw;
  } catch (const Napi::RangeError&) {
    throw;
  } catch (const Napi::Error& error) {
    throw Napi::Error::New(env, error.Message());
  } catch (const ValueRangeError& error) {
    throw Napi::RangeError::New(env, error.what());
  } catch (const std::exception& error) {
    throw Napi::Error::New(env, error.what());
  }
}

}  // namespace quiver
