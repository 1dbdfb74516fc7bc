/*
 * Turns calls on a JavaScript Index into work on a native index. defineClass builds the class
 * function, and its constructor fills the handle that the instance members work through. Adding,
 * querying and saving go through runCall or runCallAsPromise, which take a reader for the
 * arguments and an optional access mode. Pending adds and saves are counted in pendingAsync_, and
 * refuseWhilePending checks those counts before conflicting synchronous work starts. reportMemory
 * compares the index's size with the last figure told to V8, so it has to follow work that may
 * change that size.
 */
#include "index_object.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "addon_data.h"
#include "base/index_errors.h"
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
#include "index/index_options.h"

namespace quiver {

namespace {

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
      InstanceMethod<&IndexObject::isDeleted>("isDeleted"),
      InstanceAccessor<&IndexObject::numLiveElements>("numLiveElements"),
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
  // Where the runtime lacks it, Get yields undefined, which is not a symbol, and the class is
  // defined without the alias.
  if (dispose.IsSymbol()) {
    members.push_back(InstanceMethod<&IndexObject::close>(dispose.As<Napi::Symbol>()));
  }
  return DefineClass(env, "Index", members);
}

// Fills the handle in one of two ways: by taking an index already waiting in AddonData, in which
// case the arguments are not read, or by reading the options and building one. AddonData must be
// set by then, which initModule does before it exports the class.
IndexObject::IndexObject(const Napi::CallbackInfo& info) : Napi::ObjectWrap<IndexObject>(info) {
  const Napi::Env env = info.Env();
  AddonData* data = env.GetInstanceData<AddonData>();
  if (data->adoptedIndex) {
    // Moving the pointer out leaves the slot empty, so the next construction reads its options
    // instead of adopting again.
    index_.open(std::move(data->adoptedIndex));
  } else {
    memberRegion(env, [&] {
      // Options are read outside the work region, so that an argument error keeps its own type;
      // only building the index runs inside it.
      const CreateCall call(info);
      index_.open(workRegion(env, [&] { return call.run(); }));
    });
  }
  reportMemory(env);
}

// The whole reported figure is taken back, so 4096 bytes reported become an adjustment of -4096.
// After close() the figure is already 0 and V8 is not called. reportMemory would not do here,
// because a handle that is still open would be measured again.
IndexObject::~IndexObject() {
  if (reportedMemory_ != 0) {
    Napi::MemoryManagement::AdjustExternalMemory(Env(), -reportedMemory_);
  }
}

Napi::Value IndexObject::close(const Napi::CallbackInfo& info) {
  // Emptying the handle comes first: reportMemory then sees a closed handle, counts 0 bytes and
  // withdraws all that was reported. On a second call both figures are 0 and nothing is adjusted.
  index_.close();
  reportMemory(info.Env());
  return info.Env().Undefined();
}

// V8 takes a change, not a total, so only the difference from the last report is sent. With 4096
// reported and 10240 in use it sends 6144; a close() after that sends -10240.
void IndexObject::reportMemory(Napi::Env env) {
  const auto now = index_.isOpen() ? static_cast<std::int64_t>(index_->memoryUsage()) : 0;
  if (now != reportedMemory_) {
    Napi::MemoryManagement::AdjustExternalMemory(env, now - reportedMemory_);
    reportedMemory_ = now;
  }
}

void IndexObject::refuseWhilePending(Napi::Env env, Access mode, const char* member) const {
  // A closed index fails in the work region, as every member does.
  if (changesIndex(mode) && index_.isOpen() && index_->isView()) throw ReadOnlyViewError(member);
  for (std::size_t other = 0; other < kAccessModes; ++other) {
    if (pendingAsync_[other] == 0 || !accessesConflict(mode, static_cast<Access>(other))) continue;
    // Only Add and Snapshot are ever passed to runCallAsPromise, so anything but Add is a save
    // here; a Promise member in another mode would need its own wording.
    const char* pending = static_cast<Access>(other) == Access::Add
                              ? "an addItemsAsync()"
                              : "a saveIndexAsync() or toBufferAsync()";
    throw Napi::Error::New(env, std::string(member) + " is refused while " + pending +
                                    " on this index is pending; await it first.");
  }
}

// Counts as soon as it is called, on the JavaScript thread, so a synchronous member called right
// after the Promise is returned already sees the count. Without a mode, as for queries, only the
// reference is taken.
std::function<void(Napi::Env)> IndexObject::pendingUntilSettled(std::optional<Access> mode) {
  if (mode) ++pendingAsync_[static_cast<std::size_t>(*mode)];
  // A std::function must be copyable and an ObjectReference is not, so the copies share one. The
  // reference is strong, which keeps garbage collection from destroying this object.
  auto reference = std::make_shared<Napi::ObjectReference>(Napi::Persistent(Value()));
  // The raw this stays valid because the captured reference holds the JavaScript object until the
  // last step.
  return [this, mode, reference](Napi::Env env) {
    if (mode) --pendingAsync_[static_cast<std::size_t>(*mode)];
    // The work may have added elements or lent out new visited marks.
    reportMemory(env);
    // Must stay last: once the reference is gone the instance may be collected, so nothing after
    // it may use this.
    reference->Reset();
  };
}

// Arguments come first, then the refusal, then the work, so a wrong argument is reported even
// while conflicting work is pending. A member without a mode, such as query(), skips the refusal.
template <typename Read>
Napi::Value IndexObject::runCall(const Napi::CallbackInfo& info, std::optional<Access> mode,
                                 Read read) {
  const Napi::Env env = info.Env();
  return memberRegion(env, [&] {
    auto call = read();
    if (mode) refuseWhilePending(env, *mode, call.member().c_str());
    return runNow(env, call);
  });
}

// Unlike runCall, this does not refuse the call over conflicting pending work; it checks for a
// closed handle, reads the arguments, then checks for a read-only view.
template <typename Read>
Napi::Value IndexObject::runCallAsPromise(const Napi::CallbackInfo& info,
                                          std::optional<Access> mode, Read read) {
  const Napi::Env env = info.Env();
  return promiseRegion(env, [&] {
    index_.checkOpen();
    PromiseControls promise;
    // The call lives on the heap because it has to outlast this method, and its type is whatever
    // read returns.
    auto call = std::make_shared<decltype(read(promise))>(read(promise));
    // Reading arguments can run JavaScript that closes the index, so for a changing mode index_->
    // checks again here and its throw becomes a rejection.
    if (mode && changesIndex(*mode) && index_->isView()) {
      throw ReadOnlyViewError(call->member());
    }
    // Counting is passed as a step rather than done here, so a throw above leaves pendingAsync_
    // untouched.
    return runAsPromise(env, call, promise, [&] { return pendingUntilSettled(mode); });
  });
}

Napi::Value IndexObject::addItem(const Napi::CallbackInfo& info) {
  const Napi::Value added = runCall(info, Access::Add, [&] { return AddItemCall(info, index_); });
  reportMemory(info.Env());
  return added;
}

Napi::Value IndexObject::addItems(const Napi::CallbackInfo& info) {
  const Napi::Value added = runCall(info, Access::Add, [&] { return AddCall(info, index_); });
  reportMemory(info.Env());
  return added;
}

// No report follows here, because the work may not have run yet; the step from pendingUntilSettled
// reports when it settles.
Napi::Value IndexObject::addItemsAsync(const Napi::CallbackInfo& info) {
  return runCallAsPromise(
      info, Access::Add, [&](PromiseControls& promise) { return AddCall(info, index_, &promise); });
}

Napi::Value IndexObject::query(const Napi::CallbackInfo& info) {
  // No mode is given, so a query is not refused here for pending work, not even for a pending
  // addItemsAsync().
  const Napi::Value found = runCall(info, std::nullopt, [&] { return QueryCall(info, index_); });
  // Queries on more threads than before lend out new visited marks.
  reportMemory(info.Env());
  return found;
}

Napi::Value IndexObject::queryAsync(const Napi::CallbackInfo& info) {
  return runCallAsPromise(info, std::nullopt, [&](PromiseControls& promise) {
    return QueryCall(info, index_, &promise);
  });
}

Napi::Value IndexObject::getVector(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return memberRegion(env, [&] {
    // The id is checked before the handle is touched, so on a closed index a bad id is still
    // reported as a bad id.
    const std::uint64_t id = toIdArgument(info[0], "getVector()");
    return workRegion(env, [&] { return vectorToJsArray(env, index_->getVector(id)); });
  });
}

Napi::Value IndexObject::getVectors(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return memberRegion(env, [&] {
    // A missing argument reads as undefined, so it takes the same branch as a value of the wrong
    // type.
    if (!isIdList(info[0])) {
      throw Napi::TypeError::New(
          env, "getVectors() missing required argument: 'ids' (an array of numbers)");
    }
    const std::vector<std::uint64_t> ids = toIdList(info[0], "getVectors()");
    return workRegion(env, [&] { return matrixToJsArrays(env, index_->getVectors(ids)); });
  });
}

Napi::Value IndexObject::markDeleted(const Napi::CallbackInfo& info) {
  return setDeletedMark(info, true);
}

Napi::Value IndexObject::unmarkDeleted(const Napi::CallbackInfo& info) {
  return setDeletedMark(info, false);
}

Napi::Value IndexObject::setDeletedMark(const Napi::CallbackInfo& info, bool deleted) {
  const Napi::Env env = info.Env();
  const char* member = deleted ? "markDeleted()" : "unmarkDeleted()";
  memberRegion(env, [&] {
    const std::uint64_t id = toIdArgument(info[0], member);
    refuseWhilePending(env, Access::Mark, member);
    workRegion(env, [&] { deleted ? index_->markDeleted(id) : index_->unmarkDeleted(id); });
  });
  return env.Undefined();
}

Napi::Value IndexObject::resize(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  memberRegion(env, [&] {
    if (!info[0].IsNumber()) {
      throw Napi::TypeError::New(env, "resize() missing required argument: 'newSize' (a number)");
    }
    // The lower bound of 0 makes the cast to unsigned lossless: -1 is rejected here instead of
    // turning into a huge size.
    const auto newSize = static_cast<std::uint64_t>(toIntegerInRange(
        info[0], "resize() newSize", 0, static_cast<std::int64_t>(largestCapacity())));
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
    // Asking for the dimensions goes through the handle, so a closed index throws here, before the
    // work region is entered.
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

Napi::Value IndexObject::isDeleted(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return memberRegion(env, [&] {
    const std::uint64_t id = toIdArgument(info[0], "isDeleted()");
    return workRegion(env, [&] { return Napi::Boolean::New(env, index_->isDeleted(id)); });
  });
}

Napi::Value IndexObject::saveIndex(const Napi::CallbackInfo& info) {
  // A snapshot does not count as changing the index, so a read-only view can be saved too.
  return runCall(info, Access::Snapshot, [&] { return SaveCall::toFile(info, index_); });
}

Napi::Value IndexObject::toBuffer(const Napi::CallbackInfo& info) {
  return runCall(info, Access::Snapshot, [&] { return SaveCall::toBuffer(info, index_); });
}

Napi::Value IndexObject::saveIndexAsync(const Napi::CallbackInfo& info) {
  return runCallAsPromise(info, Access::Snapshot, [&](PromiseControls& promise) {
    return SaveCall::toFile(info, index_, &promise);
  });
}

Napi::Value IndexObject::toBufferAsync(const Napi::CallbackInfo& info) {
  return runCallAsPromise(info, Access::Snapshot, [&](PromiseControls& promise) {
    return SaveCall::toBuffer(info, index_, &promise);
  });
}

Napi::Value IndexObject::loadIndex(const Napi::CallbackInfo& info) {
  return memberRegion(info.Env(), [&] {
    LoadCall call = LoadCall::fromFile(info);
    return runNow(info.Env(), call);
  });
}

Napi::Value IndexObject::fromBuffer(const Napi::CallbackInfo& info) {
  return memberRegion(info.Env(), [&] {
    LoadCall call = LoadCall::fromBuffer(info);
    return runNow(info.Env(), call);
  });
}

Napi::Value IndexObject::loadIndexAsync(const Napi::CallbackInfo& info) {
  return promiseRegion(info.Env(), [&] {
    PromiseControls promise;
    auto call = std::make_shared<LoadCall>(LoadCall::fromFile(info, &promise));
    return runAsPromise(info.Env(), call, promise, nothingPending);
  });
}

Napi::Value IndexObject::fromBufferAsync(const Napi::CallbackInfo& info) {
  return promiseRegion(info.Env(), [&] {
    PromiseControls promise;
    auto call = std::make_shared<LoadCall>(LoadCall::fromBuffer(info, &promise));
    return runAsPromise(info.Env(), call, promise, nothingPending);
  });
}

Napi::Value IndexObject::toString(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  // There are no arguments to read, so the work region alone is enough; it also covers the closed
  // handle's throw.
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
  // The same cast makes the numbers of the Space object in module.cpp, so the two can be compared
  // directly.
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
  // The same bound and mode as resize(), so both ways to change the capacity accept and refuse
  // alike; only the name in the messages differs.
  setInteger(info, value, "maxElements", static_cast<std::int64_t>(largestCapacity()),
             Access::Resize, [this](std::uint64_t newSize) { index_->resize(newSize); });
  reportMemory(info.Env());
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
  // No mode: setting ef is refused neither beside pending Promise work nor on a read-only view.
  setInteger(info, value, "ef", kInt32Max, std::nullopt,
             [this](std::uint64_t ef) { index_->setEf(ef); });
}

template <typename Set>
void IndexObject::setInteger(const Napi::CallbackInfo& info, const Napi::Value& value,
                             const std::string& name, std::int64_t max, std::optional<Access> mode,
                             Set set) {
  const Napi::Env env = info.Env();
  memberRegion(env, [&] {
    // The type is settled first and the range next, so the string "10" gives the TypeError and the
    // number -1 the range error.
    if (!value.IsNumber()) throw Napi::TypeError::New(env, name + " must be set to a number");
    const auto number = static_cast<std::uint64_t>(toIntegerInRange(value, name, 0, max));
    if (mode) refuseWhilePending(env, *mode, ("setting " + name).c_str());
    workRegion(env, [&] { set(number); });
  });
}

Napi::Value IndexObject::length(const Napi::CallbackInfo& info) {
  return numberOf(info.Env(), index_, [](const Index& index) { return index.idCount(); });
}

Napi::Value IndexObject::numLiveElements(const Napi::CallbackInfo& info) {
  return numberOf(info.Env(), index_, [](const Index& index) { return index.liveCount(); });
}

}  // namespace quiver
