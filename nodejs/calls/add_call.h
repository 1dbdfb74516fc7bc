// The add calls: addItem(vector, id?); addItems(vectors, ids?, numThreads?) and its Promise
// twin addItemsAsync(vectors, ids?, options?), whose options are { numThreads, signal,
// onProgress }. The steps are those of call_shells.h.
//
// Reading throws the TypeErrors "{member} missing required argument: 'vector' (an array)"
// (addItem) or "... 'vectors' (an array of arrays)", "{member} expected each element of
// 'vectors' to be an array", "{member} ids must be an array of numbers or BigInts, a
// BigUint64Array or a Float64Array; got {type}." and "{member} options.onProgress must be a
// function; got {type}.", the conversion errors of vector_input.h and ids.h, and the closed
// index's Error (the dimension count is asked for once the first argument passed its test).
// Rows of unequal length are refused when the reading ends, before the index is called.
#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calls/call_shells.h"
#include "conversions/vector_input.h"
#include "index/index.h"
#include "index_handle.h"

namespace quiver {

class AddItemCall {
 public:
  AddItemCall(const Napi::CallbackInfo& info, const IndexHandle& index);

  void run(const BatchControl& control);
  Napi::Value result(Napi::Env env) const;  // the id used
  bool stopsBetweenRows() const { return false; }
  const std::string& member() const { return member_; }

 private:
  std::string member_ = "addItem()";
  std::shared_ptr<Index> index_;
  std::vector<float> vector_;
  std::optional<std::uint64_t> id_;
  std::uint64_t added_ = 0;
};

class AddCall {
 public:
  // Reads the arguments of addItems, or, given `promise`, those of addItemsAsync, whose options
  // fill *promise.
  AddCall(const Napi::CallbackInfo& info, const IndexHandle& index,
          PromiseControls* promise = nullptr);

  void run(const BatchControl& control);
  Napi::Value result(Napi::Env env) const;  // the ids used, in row order
  Napi::Value promiseResult(Napi::Env env) const { return result(env); }
  bool stopsBetweenRows() const { return true; }
  // "{member} was aborted after inserting {done} of {rows} vectors."
  std::string stoppedMessage(const BatchStoppedError& error) const;
  const std::string& member() const { return member_; }

 private:
  std::string member_;
  std::shared_ptr<Index> index_;
  BatchRows vectors_;
  std::vector<std::uint64_t> ids_;
  std::int32_t numThreads_ = -1;
  std::vector<std::uint64_t> added_;
};

}  // namespace quiver
