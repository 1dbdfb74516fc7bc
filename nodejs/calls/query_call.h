// The query calls: query(vectors, k?, numThreads? | options?, queryEf?) and its Promise twin
// queryAsync(vectors, k?, options?). The first argument is one vector or a batch (see
// isSingleVector, vector_input.h); options are those of query_options.h, and queryAsync's may
// also hold a signal. The steps are those of call_shells.h.
//
// Reading throws the TypeError "{member} missing required argument: 'vector' (an array or
// an array of arrays)" and the RangeError of a k outside [0, 2^31 - 1]. The rest (the options,
// the filter, the vectors) is read inside the work region, where a failed Node-API conversion
// (a non-number element) becomes a plain Error; the binding's own errors keep their class: the
// TypeError "{member} expected one- or two-dimensional input data (either a single query
// vector or multiple query vectors)" for a batch element that is not a vector, the option
// errors of query_options.h. A closed index fails there too.
#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "calls/call_shells.h"
#include "conversions/query_options.h"
#include "conversions/vector_input.h"
#include "index/index.h"
#include "index_handle.h"

namespace quiver {

class QueryCall {
 public:
  // Reads the arguments of query, or, given `promise`, those of queryAsync, whose options
  // fill *promise.
  QueryCall(const Napi::CallbackInfo& info, const IndexHandle& index,
            PromiseControls* promise = nullptr);

  void run(const BatchControl& control);
  Napi::Value result(Napi::Env env) const;
  // A large batch of arrays is built a slice of rows per turn of the event loop.
  Napi::Value promiseResult(Napi::Env env) const;
  bool stopsBetweenRows() const { return !single_; }
  // "{member} was aborted after {done} of {rows} queries."
  std::string stoppedMessage(const BatchStoppedError& error) const;
  const std::string& member() const { return member_; }

 private:
  std::string member_;
  std::shared_ptr<Index> index_;
  std::int32_t k_ = 1;
  QueryOptions options_;
  bool single_ = false;
  std::vector<float> vector_;  // a single query
  BatchRows queries_;          // a batch
  QueryResult found_;
  BatchQueryResult foundForEach_;
};

}  // namespace quiver
