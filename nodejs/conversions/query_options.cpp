/*
 * Turns the options object of a query into a QueryOptions value, starting from its defaults and
 * replacing them as options are read. Options are read in a fixed order, so with several bad ones
 * the first read decides the error.
 */
#include "conversions/query_options.h"

#include "conversions/ids.h"
#include "conversions/values.h"

namespace quiver {

bool isQueryOptions(const Napi::Value& value) {
  // Null and functions have their own napi types, so the first test already excludes them.
  return value.Type() == napi_object && !value.IsArray() && !value.IsTypedArray();
}

std::vector<std::string> queryOptionNames() {
  return {"exact", "filter", "numThreads", "queryEf", "typedResults"};
}

QueryOptions toQueryOptions(const Napi::Object& options, const std::string& member) {
  QueryOptions result;
  result.numThreads = readCountOption(options, "numThreads", member);
  result.queryEf = readCountOption(options, "queryEf", member);
  const Napi::Value filter = options.Get("filter");
  if (!filter.IsUndefined() && !filter.IsNull()) {
    result.filter = toIdFilter(filter, member + " options.filter");
  }
  result.resultForm = toResultForm(options.Get("typedResults"), member + " options.typedResults");
  const Napi::Value exact = options.Get("exact");
  // Unlike filter, exact does not accept null: it reaches the TypeError below.
  if (!exact.IsUndefined()) {
    if (!exact.IsBoolean()) {
      throw Napi::TypeError::New(options.Env(), member + " options.exact must be a boolean; got " +
                                                    describeType(exact) + ".");
    }
    result.exact = exact.As<Napi::Boolean>().Value();
  }
  return result;
}

}  // namespace quiver
