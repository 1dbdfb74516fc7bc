/*
 * Carries out the add calls in three steps: the constructor turns the JavaScript arguments into
 * members, run hands these to the index, and result converts the ids the index returned. run works
 * from the members alone and takes no environment, so all argument errors are thrown by the
 * constructor. The index is held through a shared pointer from the end of the reading, which keeps
 * it alive until the call object is gone.
 */
#include "calls/add_call.h"

#include <utility>

#include "conversions/arrays_out.h"
#include "conversions/ids.h"
#include "conversions/values.h"
#include "conversions/vector_input.h"

namespace quiver {

AddItemCall::AddItemCall(const Napi::CallbackInfo& info, const IndexHandle& index) {
  if (!isVectorInput(info[0])) {
    throw Napi::TypeError::New(info.Env(),
                               member_ + " missing required argument: 'vector' (an array)");
  }
  vector_ = toVector(info[0], index->numDimensions());
  // Undefined and null both count as no id, and id_ then reaches the index empty.
  if (!info[1].IsUndefined() && !info[1].IsNull()) id_ = toId(info[1], member_ + " id");
  index_ = index.shared();
}

// The vector is moved out, so run can be called only once for each object.
void AddItemCall::run(const BatchControl&) { added_ = index_->addItem(std::move(vector_), id_); }

Napi::Value AddItemCall::result(Napi::Env env) const { return idToJs(env, added_); }

// A null promise means the plain member. member_ is set first because the error messages below
// begin with it.
AddCall::AddCall(const Napi::CallbackInfo& info, const IndexHandle& index, PromiseControls* promise)
    : member_(promise ? "addItemsAsync()" : "addItems()") {
  const Napi::Env env = info.Env();
  if (!isVectorInput(info[0])) {
    throw Napi::TypeError::New(
        env, member_ + " missing required argument: 'vectors' (an array of arrays)");
  }
  const std::string notARow = member_ + " expected each element of 'vectors' to be an array";
  // The Promise member's work outlives the call, so its rows are copied.
  vectors_ = promise ? BatchRows(toRows(info[0], index->numDimensions(), member_, notARow))
                     : toBatchRows(info[0], index->numDimensions(), member_, notARow);
  // Without a list ids_ stays empty; any other value that is neither undefined nor null is an
  // error.
  if (isIdList(info[1])) {
    ids_ = toIdList(info[1], member_);
  } else if (!info[1].IsUndefined() && !info[1].IsNull()) {
    throw Napi::TypeError::New(env, member_ +
                                        " ids must be an array of numbers or BigInts, a "
                                        "BigUint64Array or a Float64Array; got " +
                                        describeType(info[1]) + ".");
  }
  // addItems takes the thread count as its third argument, addItemsAsync inside an options object.
  // Where no options come back, numThreads_ keeps its -1.
  if (!promise) {
    numThreads_ = toOptionalCount(info[2], member_, "numThreads");
  } else if (const auto options =
                 readPromiseOptions(info[2], member_, *promise, {"numThreads", "onProgress"})) {
    numThreads_ = readCountOption(*options, "numThreads", member_);
    const Napi::Value onProgress = options->Get("onProgress");
    if (!onProgress.IsUndefined()) {
      // Only undefined counts as left out here: null is not a function and throws, unlike a null
      // for ids.
      if (!onProgress.IsFunction()) {
        throw Napi::TypeError::New(env, member_ + " options.onProgress must be a function; got " +
                                            describeType(onProgress) + ".");
      }
      promise->onProgress = onProgress.As<Napi::Function>();
    }
  }
  // Every argument is read: the rows are judged now. Rows of unequal length fail the batch as
  // the index would: a plain Error.
  workRegion(env, [&] { vectors_.bind(env); });
  // Needs the bind above, since the row count is read from the bound view.
  if (promise) promise->progressTotal = static_cast<std::uint64_t>(vectors_.view().rows());
  index_ = index.shared();
}

void AddCall::run(const BatchControl& control) {
  added_ = index_->addItems(vectors_.view(), ids_, numThreads_, control);
}

Napi::Value AddCall::result(Napi::Env env) const { return idsToJsArray(env, added_); }

// With 3 of 10 rows done this reads "addItemsAsync() was aborted after inserting 3 of 10 vectors."
std::string AddCall::stoppedMessage(const BatchStoppedError& error) const {
  return member_ + " was aborted after inserting " + std::to_string(error.rowsDone()) + " of " +
         std::to_string(error.rows()) + " vectors.";
}

}  // namespace quiver
