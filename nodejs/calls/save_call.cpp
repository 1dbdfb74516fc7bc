/*
 * Saves an index to a path or into memory. Whether path_ holds a value decides the target
 * throughout: run writes the file or fills bytes_, and both result methods then return undefined
 * or a Buffer. run uses no JavaScript values, so a twin can call it on a module thread; it has to
 * finish before a result is built.
 */
#include "calls/save_call.h"

#include <utility>

#include "conversions/values.h"
#include "io/streams.h"

namespace quiver {

SaveCall SaveCall::toFile(const Napi::CallbackInfo& info, const IndexHandle& index,
                          PromiseControls* promise) {
  SaveCall call(promise ? "saveIndexAsync()" : "saveIndex()");
  if (!info[0].IsString()) {
    throw Napi::TypeError::New(info.Env(),
                               call.member_ + " missing required argument: 'path' (a string)");
  }
  call.path_ = toPath(info[0], call.member_);
  if (promise) {
    readPromiseOptions(info[1], call.member_, *promise, {});
    call.kinds_ = FileKinds::RegularOnly;
  }
  call.index_ = index.shared();
  return call;
}

SaveCall SaveCall::toBuffer(const Napi::CallbackInfo& info, const IndexHandle& index,
                            PromiseControls* promise) {
  SaveCall call(promise ? "toBufferAsync()" : "toBuffer()");
  if (promise) readPromiseOptions(info[0], call.member_, *promise, {});
  call.index_ = index.shared();
  return call;
}

void SaveCall::run(const BatchControl&) {
  if (path_) {
    index_->saveIndex(*path_, kinds_);
    return;
  }
  const auto stream = std::make_shared<BufferWriteStream>();
  index_->saveIndex(stream);
  bytes_ = stream->bytes();
}

Napi::Value SaveCall::result(Napi::Env env) {
  if (path_) return env.Undefined();
  return Napi::Buffer<char>::Copy(env, bytes_.data(), bytes_.size());
}

Napi::Value SaveCall::promiseResult(Napi::Env env) {
  if (path_) return env.Undefined();
  // The string lives on the heap so that its data outlasts the call; the finalizer deletes it once
  // the Buffer is collected, or at once if NewOrCopy has to copy. bytes_ is moved from, so this
  // result can be built only once.
  auto* owned = new std::string(std::move(bytes_));
  return Napi::Buffer<char>::NewOrCopy(
      env, owned->data(), owned->size(), [](Napi::Env, char*, std::string* data) { delete data; },
      owned);
}

}  // namespace quiver
