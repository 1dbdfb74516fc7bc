/*
 * Loads a saved index from a file path or a copied buffer and wraps it in a new JavaScript
 * instance. fromFile and fromBuffer check the arguments and share readOptions; run then opens a
 * view or a stream, working on the call's own members without touching JavaScript; result hands
 * the loaded index to the class constructor through AddonData. The steps have to come in that
 * order, and a call gives its result once, since the buffer's bytes and the loaded index are moved
 * out on use.
 */
#include "calls/load_call.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "addon_data.h"
#include "conversions/values.h"
#include "error_region.h"
#include "io/streams.h"

namespace quiver {

LoadCall LoadCall::fromFile(const Napi::CallbackInfo& info, PromiseControls* promise) {
  LoadCall call(Source::File, promise ? "loadIndexAsync()" : "loadIndex()");
  if (!info[0].IsString()) {
    throw Napi::TypeError::New(info.Env(),
                               call.member_ + " missing required argument: 'path' (a string)");
  }
  call.path_ = toPath(info[0], call.member_);
  if (promise) call.kinds_ = FileKinds::RegularOnly;
  call.readOptions(info[1], promise);
  return call;
}

LoadCall LoadCall::fromBuffer(const Napi::CallbackInfo& info, PromiseControls* promise) {
  LoadCall call(Source::Buffer, promise ? "fromBufferAsync()" : "fromBuffer()");
  if (!info[0].IsBuffer()) {
    throw Napi::TypeError::New(info.Env(),
                               call.member_ + " missing required argument: 'buffer' (a Buffer)");
  }
  const auto buffer = info[0].As<Napi::Buffer<char>>();
  // The copy frees the load from the Buffer's memory, which JavaScript could change while a module
  // thread reads.
  call.bytes_.assign(buffer.Data(), buffer.Length());
  call.readOptions(info[1], promise);
  return call;
}

void LoadCall::readOptions(const Napi::Value& value, PromiseControls* promise) {
  // Without an object, expected_, reuse_ and view_ keep their defaults and a twin gets no signal.
  if (!isObject(value)) return;
  if (promise) {
    std::vector<std::string> known = {"space", "numDimensions", "storageDataType",
                                      "reuseDeletedSlots"};
    // Only a file can be opened as a view, so fromBufferAsync() refuses the key.
    if (source_ == Source::File) known.push_back("view");
    readPromiseOptions(value, member_, *promise, std::move(known));
  }
  const Napi::Object options = value.As<Napi::Object>();
  if (options.Has("space")) {
    expected_.space = static_cast<SpaceType>(toLow8(options.Get("space")));
  }
  if (options.Has("numDimensions")) {
    // Any 32-bit value: a negative one tells data without a header that no count was given.
    expected_.numDimensions = static_cast<std::int32_t>(toIntegerInRange(
        options.Get("numDimensions"), member_ + " numDimensions", kInt32Min, kInt32Max));
  }
  // The number is not judged here, unlike in the constructor of a new index: an unknown type can
  // surface in run as a LoadError.
  if (options.Has("storageDataType")) {
    expected_.storageDataType =
        static_cast<StorageDataType>(toLow8(options.Get("storageDataType")));
  }
  reuse_ = SlotReuse::read(options, member_);
  // Only an own property counts, as for reuseDeletedSlots.
  if (source_ == Source::File && options.HasOwnProperty("view")) {
    const Napi::Value view = options.Get("view");
    if (!view.IsUndefined() && !view.IsBoolean()) {
      throw Napi::TypeError::New(options.Env(), member_ + " option 'view' must be a boolean");
    }
    view_ = !view.IsUndefined() && view.As<Napi::Boolean>().Value();
  }
}

std::shared_ptr<ReadStream> LoadCall::openStream() {
  if (source_ == Source::File) return std::make_shared<FileReadStream>(path_, kinds_);
  return std::make_shared<BufferReadStream>(std::move(bytes_));
}

void LoadCall::run(const BatchControl&) {
  // A twin runs this on a module thread, where no JavaScript error can be made, so
  // TypeErrorFailure stands for the TypeError until the JavaScript thread takes over.
  try {
    loaded_ = view_ ? viewIndex(path_, expected_) : loadIndex(openStream(), expected_);
  } catch (const LoadError& error) {
    // Data without metadata, and an unknown storage type for it, are the caller's mistakes.
    // A buffer given a negative dimension count is not "without metadata": it fails as the
    // index does, with a plain Error.
    if (error.kind() == LoadFailure::UnknownStorage) throw TypeErrorFailure(error.what());
    if (error.kind() == LoadFailure::NoMetadata) {
      if (source_ == Source::File) {
        throw TypeErrorFailure(
            "Index file has no metadata. Please provide space, numDimensions, and "
            "storageDataType options.");
      }
      // No count and a count of 0 both give 0 here and become the TypeError; -1 goes on to the
      // rethrow below.
      if (expected_.numDimensions.value_or(0) == 0) {
        throw TypeErrorFailure(
            "Index buffer has no metadata. Please provide space, numDimensions, and "
            "storageDataType options.");
      }
    }
    throw;
  }
  reuse_.applyTo(*loaded_);
}

Napi::Value LoadCall::result(Napi::Env env) { return wrapInNewInstance(env, std::move(loaded_)); }

Napi::Object wrapInNewInstance(Napi::Env env, std::shared_ptr<Index> index) {
  AddonData& data = *env.GetInstanceData<AddonData>();
  // Whatever happens to the construction, the index is not left for a later one.
  struct Adoption {
    AddonData& data;
    ~Adoption() { data.adoptedIndex.reset(); }
  } adoption{data};
  // Set only after adoption exists, so its destructor clears the slot both when New returns and
  // when it throws.
  data.adoptedIndex = std::move(index);
  return data.indexConstructor.New({});
}

}  // namespace quiver
