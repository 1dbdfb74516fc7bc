#include "conversions/fast_paths.h"

#include <string>

#include "addon_data.h"

namespace quiver {

namespace {

Napi::Value installFastPaths(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const char* const names[] = {"readVector", "readRows", "toArrays", "toArraysInSlices"};
  constexpr int kPaths = 4;
  if (!info[0].IsObject()) {
    throw Napi::TypeError::New(
        env, "installFastPaths() expects { readVector, readRows, toArrays, toArraysInSlices }");
  }
  const Napi::Object paths = info[0].As<Napi::Object>();
  Napi::Function functions[kPaths];
  for (int i = 0; i < kPaths; ++i) {
    const Napi::Value value = paths.Get(names[i]);
    if (!value.IsFunction()) {
      throw Napi::TypeError::New(
          env, std::string("installFastPaths() ") + names[i] + " must be a function");
    }
    functions[i] = value.As<Napi::Function>();
  }
  AddonData* data = env.GetInstanceData<AddonData>();
  data->readVector = Napi::Persistent(functions[0]);
  data->readRows = Napi::Persistent(functions[1]);
  data->toArrays = Napi::Persistent(functions[2]);
  data->toArraysInSlices = Napi::Persistent(functions[3]);
  return env.Undefined();
}

}  // namespace

void defineFastPathInstaller(Napi::Env env, Napi::Object exports) {
  const Napi::Value key = Napi::Symbol::For(env, "quiver-node.installFastPaths");
  exports.DefineProperty(Napi::PropertyDescriptor::Value(
      key.As<Napi::Name>(), Napi::Function::New(env, installFastPaths, "installFastPaths"),
      napi_configurable));
}

namespace {

std::optional<Napi::TypedArrayOf<float>> asFloat32Array(const Napi::Value& answer) {
  if (!answer.IsTypedArray() ||
      answer.As<Napi::TypedArray>().TypedArrayType() != napi_float32_array) {
    return std::nullopt;
  }
  return answer.As<Napi::TypedArrayOf<float>>();
}

}  // namespace

std::optional<Napi::TypedArrayOf<float>> fastReadVector(Napi::Env env, const Napi::Value& array,
                                                        std::size_t length) {
  const Napi::FunctionReference& reader = env.GetInstanceData<AddonData>()->readVector;
  if (reader.IsEmpty()) return std::nullopt;
  auto values =
      asFloat32Array(reader.Call({array, Napi::Number::New(env, static_cast<double>(length))}));
  if (!values || values->ElementLength() != length) return std::nullopt;
  return values;
}

std::optional<Napi::TypedArrayOf<float>> fastReadRows(Napi::Env env, const Napi::Value& array,
                                                      std::size_t columns, std::size_t first) {
  const Napi::FunctionReference& reader = env.GetInstanceData<AddonData>()->readRows;
  if (reader.IsEmpty() || columns == 0) return std::nullopt;
  auto values =
      asFloat32Array(reader.Call({array, Napi::Number::New(env, static_cast<double>(columns)),
                                  Napi::Number::New(env, static_cast<double>(first))}));
  if (!values || values->ElementLength() % columns != 0) return std::nullopt;
  return values;
}

std::optional<Napi::Array> fastToArrays(Napi::Env env, const Napi::TypedArray& values,
                                        std::size_t rows, std::size_t columns) {
  const AddonData* data = env.GetInstanceData<AddonData>();
  if (data->toArrays.IsEmpty()) return std::nullopt;
  const Napi::Value answer =
      data->toArrays.Call({values, Napi::Number::New(env, static_cast<double>(rows)),
                           Napi::Number::New(env, static_cast<double>(columns))});
  if (!answer.IsArray()) return std::nullopt;
  return answer.As<Napi::Array>();
}

std::optional<Napi::Value> fastToArraysInSlices(Napi::Env env, const Napi::Float64Array& ids,
                                                const Napi::Float32Array& distances,
                                                std::size_t rows, std::size_t columns) {
  const AddonData* data = env.GetInstanceData<AddonData>();
  if (data->toArraysInSlices.IsEmpty()) return std::nullopt;
  const Napi::Value answer = data->toArraysInSlices.Call(
      {ids, distances, Napi::Number::New(env, static_cast<double>(rows)),
       Napi::Number::New(env, static_cast<double>(columns))});
  if (!answer.IsPromise()) return std::nullopt;
  return answer;
}

}  // namespace quiver
