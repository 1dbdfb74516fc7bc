// The results of query() as JavaScript values. By default ids and distances are arrays of
// numbers (ids as by idToJs), and for a single query vector the result object is an empty
// array carrying the two properties. With the option typedResults: 'Float64Array' or
// 'BigUint64Array' (query_options.h) the result is a plain object
// whose `neighbors` is a typed array of that type and whose `distances` is a Float32Array,
// each flat: k values per query vector, one query after another.
#pragma once

#include <napi.h>

#include <string>

#include "index/index.h"

namespace quiver {

enum class ResultForm { Arrays, Float64Ids, BigUint64Ids };

// Reads the typedResults option: undefined means arrays; anything but 'Float64Array' or
// 'BigUint64Array' throws the TypeError "{what} must be 'Float64Array' or 'BigUint64Array';
// got {value}." (`what` names the option, e.g. "query() options.typedResults").
ResultForm toResultForm(const Napi::Value& typedResults, const std::string& what);

// The result objects. An id above 2^53 - 1 cannot go into a Float64Array exactly: it throws
// the RangeError "query() found id {id}, which a Float64Array cannot hold exactly; use
// typedResults: 'BigUint64Array'.".
Napi::Value singleResult(Napi::Env env, const QueryResult& result, ResultForm form);
Napi::Value batchResult(Napi::Env env, const BatchQueryResult& result, ResultForm form);

// What a batch queryAsync settles with: batchResult, or, for a large batch of arrays through
// the package entry, a Promise of the same value, built a slice of rows per turn of the event
// loop (fast_paths.h), which holds the loop for a few milliseconds at a time instead of for
// the whole result.
Napi::Value batchResultForPromise(Napi::Env env, const BatchQueryResult& result, ResultForm form);

}  // namespace quiver
