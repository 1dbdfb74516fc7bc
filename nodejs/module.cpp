// The module entry: node calls napi_register_module_v1 once per environment that loads the
// module, and that ends in initModule below.
#include <napi.h>

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "addon_data.h"
#include "base/space_type.h"
#include "base/storage_data_type.h"
#include "conversions/fast_paths.h"
#include "index_object.h"

namespace quiver {

namespace {

struct NamedValue {
  const char* name;
  std::uint8_t value;
};

// A frozen object with one number property per entry, in the order given.
Napi::Object makeValueObject(Napi::Env env, std::initializer_list<NamedValue> entries) {
  Napi::Object object = Napi::Object::New(env);
  for (const NamedValue& entry : entries) {
    object.Set(entry.name, Napi::Number::New(env, entry.value));
  }
  object.Freeze();
  return object;
}

template <typename Enum>
NamedValue entry(const char* name, Enum value) {
  return {name, static_cast<std::uint8_t>(value)};
}

Napi::Object makeSpace(Napi::Env env) {
  return makeValueObject(
      env, {entry("Euclidean", SpaceType::Euclidean), entry("Cosine", SpaceType::Cosine),
            entry("InnerProduct", SpaceType::InnerProduct)});
}

Napi::Object makeStorageDataType(Napi::Env env) {
  return makeValueObject(
      env, {entry("Float8", StorageDataType::Float8), entry("Float32", StorageDataType::Float32),
            entry("E4M3", StorageDataType::E4M3)});
}

}  // namespace

// Sets Index, Space and StorageDataType on exports, in that order (the two value objects
// frozen, so no caller can change what every other caller reads), and keeps the class
// function in this environment's AddonData; then defines the hidden installer of the
// JavaScript fast paths (fast_paths.h). A failing Node-API call throws and fails the load.
Napi::Object initModule(Napi::Env env, Napi::Object exports) {
  const Napi::Function indexClass = IndexObject::defineClass(env);
  auto data = std::make_unique<AddonData>();
  data->indexConstructor = Napi::Persistent(indexClass);
  env.SetInstanceData(data.get());
  data.release();  // owned by the environment, which deletes it at shutdown

  exports.Set("Index", indexClass);
  exports.Set("Space", makeSpace(env));
  exports.Set("StorageDataType", makeStorageDataType(env));
  defineFastPathInstaller(env, exports);
  return exports;
}

}  // namespace quiver

using quiver::initModule;

// node_api_module_get_api_version_v1, defined by the registration below, returns NAPI_VERSION.
static_assert(NAPI_VERSION == 8, "the module is built against Node-API version 8");

NODE_API_MODULE(quiver_node, initModule)
