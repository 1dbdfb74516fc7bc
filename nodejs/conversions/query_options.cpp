#include "conversions/query_options.h"

#include <limits>

#include "conversions/conversions.h"

namespace quiver {

std::int32_t readCount(const Napi::Object& options, const char* name, const std::string& member) {
  const Napi::Value value = options.Get(name);
  const std::string what = member + " options." + name;
  if (value.IsUndefined()) return -1;
  if (!value.IsNumber()) {
    throw Napi::TypeError::New(options.Env(),
                               what + " must be a number; got " + describeType(value) + ".");
  }
  return static_cast<std::int32_t>(toIntegerInRange(value, what,
                                                    std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max()));
}

bool isQueryOptions(const Napi::Value& value) {
  return value.Type() == napi_object && !value.IsArray() && !value.IsTypedArray();
}

QueryOptions toQueryOptions(const Napi::Object& options, const std::string& member) {
  QueryOptions result;
  result.numThreads = readCount(options, "numThreads", member);
  result.queryEf = readCount(options, "queryEf", member);
  const Napi::Value filter = options.Get("filter");
  if (!filter.IsUndefined() && !filter.IsNull()) {
    result.filter = toIdFilter(filter, member + " options.filter");
  }
  result.resultForm = toResultForm(options.Get("typedResults"), member + " options.typedResults");
  return result;
}

}  // namespace quiver
