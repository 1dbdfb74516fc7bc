/*
 * Turns the options object of a new index into IndexOptions, a storage type and a slot-reuse
 * setting, then builds the index from them. The constructor does all the reading and checking of
 * JavaScript values; run touches none and uses only the stored members. An optional setting that
 * is absent keeps the value its member was initialised with. The slot reuse goes on separately,
 * once the index exists.
 */
#include "calls/create_call.h"

#include <cstdint>
#include <string>

#include "base/storage_data_type.h"
#include "conversions/values.h"
#include "index/index_options.h"

namespace quiver {

CreateCall::CreateCall(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!isObject(info[0])) {
    throw Napi::TypeError::New(env, "Index() missing required argument: 'options' (an object)");
  }
  const Napi::Object options = info[0].As<Napi::Object>();
  if (!options.Has("space") || !options.Has("numDimensions")) {
    throw Napi::TypeError::New(env,
                               "Index() missing required arguments: 'space' and 'numDimensions'");
  }
  IndexOptions& parameters = options_;
  parameters.space = static_cast<SpaceType>(toLow8(options.Get("space")));
  parameters.numDimensions = static_cast<std::int32_t>(
      toIntegerInRange(options.Get("numDimensions"), "Index() numDimensions", 1, kInt32Max));
  // A property that is present but undefined counts as given here and goes to the number check
  // instead of taking the fallback.
  const auto readOptional = [&options](const char* name, std::int64_t min, std::int64_t max,
                                       std::uint64_t fallback) -> std::uint64_t {
    if (!options.Has(name)) return fallback;
    // Each min passed below is 0 or 2, so the cast never meets a negative number.
    return static_cast<std::uint64_t>(
        toIntegerInRange(options.Get(name), std::string("Index() ") + name, min, max));
  };
  // The link count and the capacity are bounded by the graph, the breadth by the 32-bit value
  // the index reports.
  parameters.M = readOptional("M", 2, static_cast<std::int64_t>(largestM()), parameters.M);
  parameters.efConstruction =
      readOptional("efConstruction", 0, kInt32Max, parameters.efConstruction);
  // The seed counts its low 32 bits, however large the number.
  if (options.Has("randomSeed")) {
    parameters.randomSeed = static_cast<std::uint64_t>(toInt64(options.Get("randomSeed")));
  }
  parameters.maxElements = readOptional(
      "maxElements", 0, static_cast<std::int64_t>(largestCapacity()), parameters.maxElements);
  if (options.Has("storageDataType")) {
    storage_ = static_cast<StorageDataType>(toLow8(options.Get("storageDataType")));
    // The cast takes in numbers that name no storage type, so the result is tested before run can
    // use it.
    if (!isKnownStorageDataType(storage_)) {
      throw Napi::TypeError::New(env, unknownStorageReceivedMessage());
    }
  }
  parameters.normAugmentation = true;
  reuse_ = SlotReuse::read(options, "Index()");
}

std::shared_ptr<Index> CreateCall::run() const {
  std::shared_ptr<Index> index = createIndex(storage_, options_);
  reuse_.applyTo(*index);
  return index;
}

}  // namespace quiver
