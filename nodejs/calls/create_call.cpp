#include "calls/create_call.h"

#include <cstdint>
#include <string>

#include "conversions/values.h"
#include "hnswalg/graph_core.h"

namespace quiver {

namespace {

// Capacities and the link count are bounded by the graph; breadths by the 32-bit values the
// index takes and reports.
constexpr auto kMaxCapacity = static_cast<std::int64_t>(GraphCore::kMaxCapacity);
constexpr auto kMaxM = static_cast<std::int64_t>(GraphCore::kMaxM);

bool isKnownStorageType(std::uint8_t value) {
  return value == static_cast<std::uint8_t>(StorageDataType::Float8) ||
         value == static_cast<std::uint8_t>(StorageDataType::Float32) ||
         value == static_cast<std::uint8_t>(StorageDataType::E4M3);
}

}  // namespace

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
  const auto readOptional = [&options](const char* name, std::int64_t min, std::int64_t max,
                                       std::uint64_t fallback) -> std::uint64_t {
    if (!options.Has(name)) return fallback;
    return static_cast<std::uint64_t>(
        toIntegerInRange(options.Get(name), std::string("Index() ") + name, min, max));
  };
  parameters.M = readOptional("M", 2, kMaxM, parameters.M);
  parameters.efConstruction =
      readOptional("efConstruction", 0, kInt32Max, parameters.efConstruction);
  // The seed counts its low 32 bits, however large the number.
  if (options.Has("randomSeed")) {
    parameters.randomSeed = static_cast<std::uint64_t>(toInt64(options.Get("randomSeed")));
  }
  parameters.maxElements = readOptional("maxElements", 0, kMaxCapacity, parameters.maxElements);
  if (options.Has("storageDataType")) {
    const std::uint8_t storage = toLow8(options.Get("storageDataType"));
    if (!isKnownStorageType(storage)) {
      throw Napi::TypeError::New(env, "Unknown storage data type received.");
    }
    storage_ = static_cast<StorageDataType>(storage);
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
