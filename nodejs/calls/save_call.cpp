#include "calls/save_call.h"

#include <utility>

#include "conversions/values.h"
#include "io/streams.h"

namespace quiver {

SaveCall SaveCall::forSaveIndex(const Napi::CallbackInfo& info, const IndexHandle& index) {
  return toFile(info, index, nullptr);
}

SaveCall SaveCall::forToBuffer(const Napi::CallbackInfo& info, const IndexHandle& index) {
  return toBytes(info, index, nullptr);
}

SaveCall SaveCall::forSaveIndexAsync(const Napi::CallbackInfo& info, const IndexHandle& index,
                                     PromiseControls& controls) {
  return toFile(info, index, &controls);
}

SaveCall SaveCall::forToBufferAsync(const Napi::CallbackInfo& info, const IndexHandle& index,
                                    PromiseControls& controls) {
  return toBytes(info, index, &controls);
}

SaveCall SaveCall::toFile(const Napi::CallbackInfo& info, const IndexHandle& index,
                          PromiseControls* controls) {
  SaveCall call(controls ? "saveIndexAsync()" : "saveIndex()");
  if (!info[0].IsString()) {
    throw Napi::TypeError::New(info.Env(),
                               call.member_ + " missing required argument: 'path' (a string)");
  }
  call.path_ = toPath(info[0], call.member_);
  if (controls) {
    readPromiseOptions(info[1], call.member_, *controls);
    call.kinds_ = FileKinds::RegularOnly;
  }
  call.index_ = index.shared();
  return call;
}

SaveCall SaveCall::toBytes(const Napi::CallbackInfo& info, const IndexHandle& index,
                           PromiseControls* controls) {
  SaveCall call(controls ? "toBufferAsync()" : "toBuffer()");
  if (controls) readPromiseOptions(info[0], call.member_, *controls);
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
  auto* owned = new std::string(std::move(bytes_));
  return Napi::Buffer<char>::NewOrCopy(
      env, owned->data(), owned->size(), [](Napi::Env, char*, std::string* data) { delete data; },
      owned);
}

}  // namespace quiver
