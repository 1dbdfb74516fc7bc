// The error region: the one place where a failure becomes the JavaScript error a member
// throws, or the one its Promise rejects with. Every member runs inside a member region (a
// Promise member inside a promise region); the stretch that calls the index and builds the
// result runs inside a work region nested in it. The region decides by what failed and where:
//
//   failure                                          member region    work region
//   Napi::TypeError or Napi::RangeError, made by     as it is         as it is
//     the binding for its own argument checks
//   any other Napi::Error: a failed Node-API call    as it is         a plain Error with
//     (a TypeError for a non-number) or a pending                     the same message
//     JavaScript exception (a throwing getter)
//   TypeErrorFailure                                 a TypeError      a TypeError
//   ValueRangeError (a NaN, an infinity or an        a RangeError     a RangeError
//     overflowing norm in a vector)
//   any other std::exception (what the index         a plain Error    a plain Error
//     raises, a closed index, memory running out)
//   anything else                                    the Error "Unknown failure."
//
// Messages are the failure's own what() text. JavaScript thread only.
#pragma once

#include <napi.h>

#include <exception>
#include <stdexcept>
#include <utility>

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

// A failure that reaches JavaScript as a TypeError with this message, raised where no
// JavaScript value can be made (on a module thread).
class TypeErrorFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Which column of the table above applies.
enum class Stage { Member, Work };

// The JavaScript error that `failure` becomes in `stage`.
Napi::Value jsErrorFor(Napi::Env env, std::exception_ptr failure, Stage stage);

// Throws the failure being handled as the JavaScript error it becomes in `stage`; one that
// leaves as it is is rethrown unchanged, so that an enclosing region still tells the
// binding's own TypeErrors from the failures of Node-API calls. Call it in a catch block.
[[noreturn]] void throwAsJsError(Napi::Env env, Stage stage);

// A Promise already rejected with `error`.
Napi::Value rejectedPromise(Napi::Env env, Napi::Value error);

// Runs body() and returns what it returns; a failure leaves as the error it becomes in `stage`.
template <typename Body>
decltype(auto) inRegion(Napi::Env env, Stage stage, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    throwAsJsError(env, stage);
  }
}

// The region of a synchronous member.
template <typename Body>
decltype(auto) memberRegion(Napi::Env env, Body&& body) {
  return inRegion(env, Stage::Member, std::forward<Body>(body));
}

// The part of a member that calls the index and builds its result.
template <typename Body>
decltype(auto) workRegion(Napi::Env env, Body&& body) {
  return inRegion(env, Stage::Work, std::forward<Body>(body));
}

// The twin of memberRegion for a Promise member, which never throws: runs body(), which
// returns the member's Promise, and returns that; a failure instead returns a Promise
// rejected with the error memberRegion would throw.
template <typename Body>
Napi::Value promiseRegion(Napi::Env env, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return rejectedPromise(env, jsErrorFor(env, std::current_exception(), Stage::Member));
  }
}

}  // namespace quiver
