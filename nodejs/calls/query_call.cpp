/*
 * Reads one vector or a batch with its options, searches the index and builds the JavaScript
 * result. The constructor sets single_, and that flag steers what follows: run fills found_ for
 * one vector and foundForEach_ for a batch, and the result methods read the matching member. Only
 * the batch searches receive the BatchControl, which is why stopsBetweenRows answers by the same
 * flag. run has to come before either result.
 */
#include "calls/query_call.h"

#include <utility>

#include "conversions/query_output.h"
#include "conversions/values.h"
#include "conversions/vector_input.h"

namespace quiver {

QueryCall::QueryCall(const Napi::CallbackInfo& info, const IndexHandle& index,
                     PromiseControls* promise)
    : member_(promise ? "queryAsync()" : "query()") {
  const Napi::Env env = info.Env();
  const Napi::Value input = info[0];
  if (!isVectorInput(input)) {
    throw Napi::TypeError::New(
        env, member_ + " missing required argument: 'vector' (an array or an array of arrays)");
  }
  // Anything but a number, undefined included, leaves k_ at 1; 0 is accepted and -1 is out of
  // range.
  if (info[1].IsNumber()) {
    k_ = static_cast<std::int32_t>(toIntegerInRange(info[1], member_, "k", 0, kInt32Max));
  }
  std::optional<Napi::Object> promiseOptions;
  // The keys and the signal are handled before the work region; the values of the query's own
  // options are read inside it.
  if (promise) promiseOptions = readPromiseOptions(info[2], member_, *promise, queryOptionNames());
  workRegion(env, [&] {
    // The options, the filter included, are read before any vector.
    if (promise) {
      if (promiseOptions) options_ = toQueryOptions(*promiseOptions, member_);
    } else if (isQueryOptions(info[2])) {
      const Napi::Object options = info[2].As<Napi::Object>();
      refuseUnknownOptions(options, member_, queryOptionNames());
      options_ = toQueryOptions(options, member_);
    } else {
      // The positional form: query(v, 5, 2, 50) gives numThreads 2 and queryEf 50. With an options
      // object the fourth argument is not read.
      options_.numThreads = toOptionalCount(info[2], member_, "numThreads");
      options_.queryEf = toOptionalCount(info[3], member_, "queryEf");
    }
    const std::int32_t dimensions = index->numDimensions();
    single_ = isSingleVector(input, dimensions);
    if (single_) {
      vector_ = toVector(input, dimensions);
    } else {
      const std::string notARow =
          member_ +
          " expected one- or two-dimensional input data (either a single query vector or "
          "multiple query vectors)";
      // The Promise member's work outlives the call, so its rows are copied; the rows are the
      // last argument read, so they are judged at once.
      queries_ = promise ? BatchRows(toRows(input, dimensions, member_, notARow))
                         : toBatchRows(input, dimensions, member_, notARow);
      queries_.bind(env);
    }
    // Shared ownership keeps the index alive until the work is done, even if the handle lets go of
    // it meanwhile.
    index_ = index.shared();
  });
}

void QueryCall::run(const BatchControl& control) {
  const std::int32_t ef = options_.queryEf;
  // Points into options_, so it stays valid as long as the call does; null means no filter.
  const IdFilter* filter = options_.filter ? &*options_.filter : nullptr;
  if (options_.exact) {
    if (single_) {
      found_ = index_->queryExact(std::move(vector_), k_, options_.numThreads, ef, filter);
    } else {
      foundForEach_ =
          index_->queryExact(queries_.view(), k_, options_.numThreads, ef, filter, control);
    }
    return;
  }
  // This search takes no thread count, so for a single query numThreads is passed on only when
  // exact is set.
  if (single_) {
    found_ = options_.filter ? index_->query(std::move(vector_), k_, ef, *options_.filter)
                             : index_->query(std::move(vector_), k_, ef);
    return;
  }
  const std::int32_t threads = options_.numThreads;
  foundForEach_ = options_.filter
                      ? index_->query(queries_.view(), k_, threads, ef, *options_.filter, control)
                      : index_->query(queries_.view(), k_, threads, ef, control);
}

Napi::Value QueryCall::result(Napi::Env env) const {
  return single_ ? singleResult(env, found_, options_.resultForm)
                 : batchResult(env, foundForEach_, options_.resultForm);
}

Napi::Value QueryCall::promiseResult(Napi::Env env) const {
  return single_ ? singleResult(env, found_, options_.resultForm)
                 : batchResultForPromise(env, foundForEach_, options_.resultForm);
}

std::string QueryCall::stoppedMessage(const BatchStoppedError& error) const {
  return member_ + " was aborted after " + std::to_string(error.rowsDone()) + " of " +
         std::to_string(error.rows()) + " queries.";
}

}  // namespace quiver
