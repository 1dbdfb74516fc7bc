#include "index_object.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "addon_data.h"
#include "calls/add_call.h"
#include "calls/call_shells.h"
#include "calls/create_call.h"
#include "calls/load_call.h"
#include "calls/query_call.h"
#include "calls/save_call.h"
#include "conversions/arrays_out.h"
#include "conversions/ids.h"
#include "conversions/index_text.h"
#include "conversions/values.h"
#include "conversions/vector_input.h"
#include "error_region.h"
#include "hnswalg/graph_core.h"

namespace quiver {

namespace {

// A capacity: resize(newSize) and the maxElements setter, as the graph bounds it.
std::uint64_t toCapacity(const Napi::Value& value, const std::string& what) {
  return static_cast<std::uint64_t>(
      toIntegerInRange(value, what, 0, static_cast<std::int64_t>(GraphCore::kMaxCapacity)));
}

// The number an accessor reads from the index.
template <typename Read>
Napi::Value numberOf(Napi::Env env, const IndexHandle& index, Read read) {
  return workRegion(env, [&]() -> Napi::Value {
    return Napi::Number::New(env, static_cast<double>(read(*index)));
  });
}

// Nothing is kept from a load's start but the Promise.
PromiseJob::Finish nothingPending() {
  return [](Napi::Env) {};
}

}  // namespace

Napi::Function IndexObject::defineClass(Napi::Env env) {
  std::vector<PropertyDescriptor> members = {
      InstanceMethod<&IndexObject::addItem>("addItem"),
      InstanceMethod<&IndexObject::addItems>("addItems"),
      InstanceMethod<&IndexObject::query>("query"),
      InstanceMethod<&IndexObject::getVector>("getVector"),
      InstanceMethod<&IndexObject::getVectors>("getVectors"),
      InstanceMethod<&IndexObject::markDeleted>("markDeleted"),
      InstanceMethod<&IndexObject::unmarkDeleted>("unmarkDeleted"),
      InstanceMethod<&IndexObject::resize>("resize"),
      InstanceMethod<&IndexObject::saveIndex>("saveIndex"),
      StaticMethod<&IndexObject::loadIndex>("loadIndex"),
      InstanceMethod<&IndexObject::getDistance>("getDistance"),
      InstanceMethod<&IndexObject::toBuffer>("toBuffer"),
      StaticMethod<&IndexObject::fromBuffer>("fromBuffer"),
      InstanceMethod<&IndexObject::has>("has"),
      InstanceMethod<&IndexObject::toString>("toString"),
      InstanceAccessor<&IndexObject::space>("space"),
      InstanceAccessor<&IndexObject::numDimensions>("numDimensions"),
      InstanceAccessor<&IndexObject::M>("M"),
      InstanceAccessor<&IndexObject::efConstruction>("efConstruction"),
      InstanceAccessor<&IndexObject::maxElements, &IndexObject::setMaxElements>("maxElements"),
      InstanceAccessor<&IndexObject::storageDataType>("storageDataType"),
      InstanceAccessor<&IndexObject::numElements>("numElements"),
      InstanceAccessor<&IndexObject::ids>("ids"),
      InstanceAccessor<&IndexObject::ef, &IndexObject::setEf>("ef"),
      InstanceAccessor<&IndexObject::length>("length"),
      // The Promise members, after the synchronous ones.
      InstanceMethod<&IndexObject::addItemsAsync>("addItemsAsync"),
      InstanceMethod<&IndexObject::queryAsync>("queryAsync"),
      InstanceMethod<&IndexObject::saveIndexAsync>("saveIndexAsync"),
      InstanceMethod<&IndexObject::toBufferAsync>("toBufferAsync"),
      StaticMethod<&IndexObject::loadIndexAsync>("loadIndexAsync"),
      StaticMethod<&IndexObject::fromBufferAsync>("fromBufferAsync"),
      InstanceMethod<&IndexObject::inspect>(Napi::Symbol::For(env, "nodejs.util.inspect.custom")),
      InstanceMethod<&IndexObject::close>("close"),
  };
  // Symbol.dispose is defined by runtimes that know `using` declarations.
  const Napi::Value dispose = env.Global().Get("Symbol").As<Napi::Object>().Get("dispose");
  if (dispose.IsSymbol()) {
    members.push_back(InstanceMethod<&IndexObject::close>(dispose.As<Napi::Symbol>()));
  }
  return DefineClass(env, "Index", members);
}

IndexObject::IndexObject(const Napi::CallbackInfo& info) : Napi::ObjectWrap<IndexObject>(info) {
  const Napi::Env env = info.Env();
  AddonData* data = env.GetInstanceData<AddonData>();
  if (data->adoptedIndex) {
    index_.open(std::move(data->adoptedIndex));
  } else {
    memberRegion(env, [&] {
      const CreateCall call = CreateCall::forConstructor(info);
      index_.open(workRegion(env, [&] { return call.run(); }));
    });
  }
  reportMemory(env);
}

IndexObject::~IndexObject() {
  if (reportedMemory_ != 0) {
    Napi::MemoryManagement::AdjustExternalMemory(Env(), -reportedMemory_);
  }
}

Napi::Value IndexObject::close(const Napi::CallbackInfo& info) {
  index_.close();
  reportMemory(info.Env());
  return info.Env().Undefined();
}

void IndexObject::reportMemory(Napi::Env env) {
  const auto now = index_.isOpen() ? static_cast<std::int64_t>(index_->memoryUsage()) : 0;
  if (now != reportedMemory_) {
    Napi::MemoryManagement::AdjustExternalMemory(env, now - reportedMemory_);
    reportedMemory_ = now;
  }
}

void IndexObject::refuseWhilePending(Napi::Env env, Access mode, const char* member) const {
  for (std::size_t other = 0; other < kAccessModes; ++other) {
    if (pendingAsync_[other] == 0 || !accessesConflict(mode, static_cast<Access>(other))) continue;
    const char* pending = static_cast<Access>(other) == Access::Add
                              ? "an addItemsAsync()"
                              : "a saveIndexAsync() or toBufferAsync()";
    throw Napi::Error::New(env, std::string(member) + " is refused while " + pending +
                                    " on this index is pending; await it first.");
  }
}

std::function<void(Napi::Env)> IndexObject::pendingUntilSettled(std::optional<Access> mode) {
  if (mode) ++pendingAsync_[static_cast<std::size_t>(*mode)];
  auto reference = std::make_shared<Napi::ObjectReference>(Napi::Persistent(Value()));
  return [this, mode, reference](Napi::Env env) {
    if (mode) --pendingAsync_[static_cast<std::size_t>(*mode)];
    // The work may have added elements or lent out new visited marks.
    reportMemory(env);
    reference->Reset();
  };
}

Napi::Value IndexObject::addItem(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const Napi::Value added = memberRegion(env, [&] {
    AddItemCall call = AddItemCall::forAddItem(info, index_);
    refuseWhilePending(env, Access::Add, "addItem()");
    return runNow(env, call);
  });
  reportMemory(env);
  return added;
}

Napi::Value IndexObject::addItems(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const Napi::Value added = memberRegion(env, [&] {
    AddCall call = AddCall::forAddItems(info, index_);
    refuseWhilePending(env, Access::Add, "addItems()");
    return runNow(env, call);
  });
  reportMemory(env);
  return added;
}

Napi::Value IndexObject::addItemsAsync(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return promiseRegion(env, [&] {
    index_.checkOpen();
    PromiseControls controls;
    auto call = std::make_shared<AddCall>(AddCall::forAddItemsAsync(info, index_, controls));
    return runAsPromise(env, call, controls, [this] { return pendingUntilSettled(Access::Add); });
  });
}

Napi::Value IndexObject::query(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const Napi::Value found = memberRegion(env, [&] {
    QueryCall call = QueryCall::forQuery(info, index_);
    return runNow(env, call);
  });
  // Queries on more threads than before lend out new visited marks.
  reportMemory(env);
  return found;
}

Napi::Value IndexObject::queryAsync(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return promiseRegion(env, [&] {
    index_.checkOpen();
    PromiseControls controls;
    auto call = std::make_shared<QueryCall>(QueryCall::forQueryAsync(info, index_, controls));
    return runAsPromise(env, call, controls, [this] { return pendingUntilSettled(std::nullopt); });
  });
}

Napi::Value IndexObject::getVector(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return memberRegion(env, [&] {
    const std::uint64_t id = toIdArgument(info[0], "getVector()");
    return workRegion(env, [&] { return vectorToJsArray(env, index_->getVector(id)); });
  });
}

Napi::Value IndexObject::getVectors(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return memberRegion(env, [&] {
    if (!isIdList(info[0])) {
      throw Napi::TypeError::New(
          env, "getVectors() missing required argument: 'ids' (an array of numbers)");
    }
    const std::vector<std::uint64_t> ids = toIdList(info[0], "getVectors()");
    return workRegion(env, [&] { return matrixToJsArrays(env, index_->getVectors(ids)); });
  });
}

Napi::Value IndexObject::markDeleted(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  memberRegion(env, [&] {
    const std::uint64_t id = toIdArgument(info[0], "markDeleted()");
    refuseWhilePending(env, Access::Mark, "markDeleted()");
    workRegion(env, [&] { index_->markDeleted(id); });
  });
  return env.Undefined();
}

Napi::Value IndexObject::unmarkDeleted(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  memberRegion(env, [&] {
    const std::uint64_t id = toIdArgument(info[0], "unmarkDeleted()");
    refuseWhilePending(env, Access::Mark, "unmarkDeleted()");
    workRegion(env, [&] { index_->unmarkDeleted(id); });
  });
  return env.Undefined();
}

Napi::Value IndexObject::resize(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  memberRegion(env, [&] {
    if (!info[0].IsNumber()) {
      throw Napi::TypeError::New(env, "resize() missing required argument: 'newSize' (a number)");
    }
    const std::uint64_t newSize = toCapacity(info[0], "resize() newSize");
    refuseWhilePending(env, Access::Resize, "resize()");
    workRegion(env, [&] { index_->resize(newSize); });
  });
  reportMemory(env);
  return env.Undefined();
}

Napi::Value IndexObject::getDistance(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return memberRegion(env, [&] {
    if (info.Length() < 2 || !isVectorInput(info[0]) || !isVectorInput(info[1])) {
      throw Napi::TypeError::New(
          env, "getDistance() missing required arguments: 'a' and 'b' (both arrays)");
    }
    std::vector<float> a = toVector(info[0], index_->numDimensions());
    std::vector<float> b = toVector(info[1], index_->numDimensions());
    return workRegion(env, [&] {
      return Napi::Number::New(env, index_->getDistance(std::move(a), std::move(b)));
    });
  });
}

Napi::Value IndexObject::has(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return memberRegion(env, [&] {
    const std::uint64_t id = toIdArgument(info[0], "has()");
    return workRegion(env, [&] { return Napi::Boolean::New(env, index_->hasId(id)); });
  });
}

Napi::Value IndexObject::saveIndex(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return memberRegion(env, [&] {
    SaveCall call = SaveCall::forSaveIndex(info, index_);
    refuseWhilePending(env, Access::Snapshot, "saveIndex()");
    return runNow(env, call);
  });
}

Napi::Value IndexObject::toBuffer(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return memberRegion(env, [&] {
    SaveCall call = SaveCall::forToBuffer(info, index_);
    refuseWhilePending(env, Access::Snapshot, "toBuffer()");
    return runNow(env, call);
  });
}

Napi::Value IndexObject::saveIndexAsync(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return promiseRegion(env, [&] {
    index_.checkOpen();
    PromiseControls controls;
    auto call = std::make_shared<SaveCall>(SaveCall::forSaveIndexAsync(info, index_, controls));
    return runAsPromise(env, call, controls,
                        [this] { return pendingUntilSettled(Access::Snapshot); });
  });
}

Napi::Value IndexObject::toBufferAsync(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return promiseRegion(env, [&] {
    index_.checkOpen();
    PromiseControls controls;
    auto call = std::make_shared<SaveCall>(SaveCall::forToBufferAsync(info, index_, controls));
    return runAsPromise(env, call, controls,
                        [this] { return pendingUntilSettled(Access::Snapshot); });
  });
}

Napi::Value IndexObject::loadIndex(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return memberRegion(env, [&] {
    LoadCall call = LoadCall::forLoadIndex(info);
    return runNow(env, call);
  });
}

Napi::Value IndexObject::fromBuffer(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return memberRegion(env, [&] {
    LoadCall call = LoadCall::forFromBuffer(info);
    return runNow(env, call);
  });
}

Napi::Value IndexObject::loadIndexAsync(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return promiseRegion(env, [&] {
    PromiseControls controls;
    auto call = std::make_shared<LoadCall>(LoadCall::forLoadIndexAsync(info, controls));
    return runAsPromise(env, call, controls, nothingPending);
  });
}

Napi::Value IndexObject::fromBufferAsync(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return promiseRegion(env, [&] {
    PromiseControls controls;
    auto call = std::make_shared<LoadCall>(LoadCall::forFromBufferAsync(info, controls));
    return runAsPromise(env, call, controls, nothingPending);
  });
}

Napi::Value IndexObject::toString(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return workRegion(
      env, [&] { return Napi::String::New(env, indexText(*index_, IndexTextForm::ToString)); });
}

Napi::Value IndexObject::inspect(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  // Printing a closed index is no misuse of it.
  if (!index_.isOpen()) return Napi::String::New(env, "Index { closed }");
  return workRegion(
      env, [&] { return Napi::String::New(env, indexText(*index_, IndexTextForm::Inspect)); });
}

Napi::Value IndexObject::space(const Napi::CallbackInfo& info) {
  return numberOf(info.Env(), index_,
                  [](const Index& index) { return static_cast<std::uint8_t>(index.space()); });
}

Napi::Value IndexObject::numDimensions(const Napi::CallbackInfo& info) {
  return numberOf(info.Env(), index_, [](const Index& index) { return index.numDimensions(); });
}

Napi::Value IndexObject::M(const Napi::CallbackInfo& info) {
  return numberOf(info.Env(), index_, [](const Index& index) { return index.M(); });
}

Napi::Value IndexObject::efConstruction(const Napi::CallbackInfo& info) {
  return numberOf(info.Env(), index_, [](const Index& index) { return index.efConstruction(); });
}

Napi::Value IndexObject::maxElements(const Napi::CallbackInfo& info) {
  return numberOf(info.Env(), index_, [](const Index& index) { return index.maxElements(); });
}

void IndexObject::setMaxElements(const Napi::CallbackInfo& info, const Napi::Value& value) {
  const Napi::Env env = info.Env();
  memberRegion(env, [&] {
    if (!value.IsNumber()) throw Napi::TypeError::New(env, "maxElements must be set to a number");
    const std::uint64_t newSize = toCapacity(value, "maxElements");
    refuseWhilePending(env, Access::Resize, "setting maxElements");
    workRegion(env, [&] { index_->resize(newSize); });
  });
  reportMemory(env);
}

Napi::Value IndexObject::storageDataType(const Napi::CallbackInfo& info) {
  return numberOf(info.Env(), index_, [](const Index& index) {
    return static_cast<std::uint8_t>(index.storageDataType());
  });
}

Napi::Value IndexObject::numElements(const Napi::CallbackInfo& info) {
  return numberOf(info.Env(), index_, [](const Index& index) { return index.numElements(); });
}

Napi::Value IndexObject::ids(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return workRegion(env, [&] { return idsToJsArray(env, index_->ids()); });
}

Napi::Value IndexObject::ef(const Napi::CallbackInfo& info) {
  return numberOf(info.Env(), index_, [](const Index& index) { return index.ef(); });
}

void IndexObject::setEf(const Napi::CallbackInfo& info, const Napi::Value& value) {
  const Napi::Env env = info.Env();
  memberRegion(env, [&] {
    if (!value.IsNumber()) throw Napi::TypeError::New(env, "ef must be set to a number");
    const auto ef = static_cast<std::uint64_t>(toIntegerInRange(value, "ef", 0, kInt32Max));
    workRegion(env, [&] { index_->setEf(ef); });
  });
}

Napi::Value IndexObject::length(const Napi::CallbackInfo& info) {
  return numberOf(info.Env(), index_, [](const Index& index) { return index.idCount(); });
}

}  // namespace quiver
