// The options of a query beyond the vectors and k: the worker thread count, the search
// breadth, an allow-list of ids and the form of the results. query() takes them as its third
// argument, either as an options object or, as before, as the positional numThreads and
// queryEf; queryAsync() as its options object.
#pragma once

#include <napi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conversions/query_output.h"
#include "index/index.h"

namespace quiver {

struct QueryOptions {
  std::int32_t numThreads = -1;  // -1: the index's default
  std::int32_t queryEf = -1;     // -1: the index's ef
  std::optional<IdFilter> filter;
  ResultForm resultForm = ResultForm::Arrays;  // typedResults (query_output.h)
  bool exact = false;  // measure every live (or allowed) element instead of searching
};

// Whether a third argument of query() is an options object: an object that is not an array,
// a typed array or a function. Anything else keeps the positional reading.
bool isQueryOptions(const Napi::Value& value);

// The keys of an options object of query() (queryAsync's add `signal`).
std::vector<std::string> queryOptionNames();

// Reads an options object. `numThreads` and `queryEf` are read by readCountOption (values.h).
// `filter` is undefined or null (no filter) or read by toIdFilter as "{member}
// options.filter"; `typedResults` by toResultForm as "{member} options.typedResults"; `exact`
// is undefined (false) or a boolean, else the TypeError "{member} options.exact must be a
// boolean; got {type}.". Runs on the JavaScript thread.
QueryOptions toQueryOptions(const Napi::Object& options, const std::string& member);

}  // namespace quiver
