// The save calls: saveIndex(path) and toBuffer(), and their Promise twins saveIndexAsync(path,
// options?) and toBufferAsync(options?), whose options may hold a signal. The steps are those
// of call_shells.h; a save cannot stop midway, so a Promise whose signal aborts before the
// save starts rejects without saving.
//
// Reading throws the TypeError "{member} missing required argument: 'path' (a string)" and
// the path errors of toPath (values.h). The Promise twins take regular files only (a pipe or a
// device could keep a module thread, and the teardown that joins it, waiting); saveIndex
// writes to what the path names.
#pragma once

#include <napi.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "calls/call_shells.h"
#include "index/index.h"
#include "index_handle.h"
#include "io/file_kinds.h"

namespace quiver {

class SaveCall {
 public:
  // Read the arguments of saveIndex and toBuffer, or, given `promise`, those of their twins,
  // whose options fill *promise.
  static SaveCall toFile(const Napi::CallbackInfo& info, const IndexHandle& index,
                         PromiseControls* promise = nullptr);
  static SaveCall toBuffer(const Napi::CallbackInfo& info, const IndexHandle& index,
                           PromiseControls* promise = nullptr);

  void run(const BatchControl& control);
  // undefined after a save to a path; else a Buffer holding a copy of the bytes.
  Napi::Value result(Napi::Env env);
  // The same, but the Buffer takes the bytes over, so a large index is not copied on the
  // JavaScript thread.
  Napi::Value promiseResult(Napi::Env env);
  bool stopsBetweenRows() const { return false; }
  std::string stoppedMessage(const BatchStoppedError&) const { return abortedBeforeStart(member_); }
  const std::string& member() const { return member_; }

 private:
  explicit SaveCall(std::string member) : member_(std::move(member)) {}

  std::string member_;
  std::shared_ptr<Index> index_;
  std::optional<std::string> path_;  // none: to a buffer
  FileKinds kinds_ = FileKinds::Any;
  std::string bytes_;
};

}  // namespace quiver
