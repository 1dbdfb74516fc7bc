// The module entry: node calls napi_register_module_v1 once per environment that loads the
// module, and that ends in initModule below.
#include <napi.h>

#include <cstdint>
#include <memory>

#include "addon_data.h"
#include "base/space_type.h"
#include "base/storage_data_type.h"
#include "conversions/fast_paths.h"
#include "index_object.h"

namespace quiver {

namespace {

void setNumber(Napi::Env env, Napi::Object& object, const char* name, std::uint8_t value) {
  object.Set(name, Napi::Number::New(env, value));
}

Napi::Object makeSpace(Napi::Env env) {
  Napi::Object space = Napi::Object::New(env);
  setNumber(env, space, "Euclidean", static_cast<std::uint8_t>(SpaceType::Euclidean));
  setNumber(env, space, "Cosine", static_cast<std::uint8_t>(SpaceType::Cosine));
  setNumber(env, space, "InnerProduct", static_cast<std::uint8_t>(SpaceType::InnerProduct));
  space.Freeze();
  return space;
}

Napi::Object makeStorageDataType(Napi::Env env) {
  Napi::Object storage = Napi::Object::New(env);
  setNumber(env, storage, "Float8", static_cast<std::uint8_t>(StorageDataType::Float8));
  setNumber(env, storage, "Float32", static_cast<std::uint8_t>(StorageDataType::Float32));
  setNumber(env, storage, "E4M3", static_cast<std::uint8_t>(StorageDataType::E4M3));
  storage.Freeze();
  return storage;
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
