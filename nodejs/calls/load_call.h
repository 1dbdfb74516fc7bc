// The load calls: the static loadIndex(path, options?) and fromBuffer(buffer, options?), and
// their Promise twins loadIndexAsync and fromBufferAsync. Options are the caller's
// expectations of the data (space, numDimensions, storageDataType: LoadExpectations,
// index_factory.h), reuseDeletedSlots (slot_reuse.h), for the file loads view, and for the
// twins a signal; an options argument that is not an object counts as none. The twins refuse
// keys beyond these (readPromiseOptions); the synchronous loads, like the constructor, read the
// options they know and leave the rest alone. view: true opens the file as a read-only view
// (viewIndex, index_factory.h) instead of reading it; absent or undefined means false, anything
// else but a boolean throws the TypeError "{member} option 'view' must be a boolean". The steps
// are those of call_shells.h; a load cannot stop midway.
//
// Reading throws the TypeErrors "{member} missing required argument: 'path' (a string)" or
// "... 'buffer' (a Buffer)", the path errors of toPath (values.h), and the RangeError of a
// numDimensions the 32-bit reading would wrap. The work raises the library's loading errors as
// Errors, except that data without metadata fails with the TypeError "Index file has no
// metadata. Please provide space, numDimensions, and storageDataType options." (a file) or
// "Index buffer has no metadata. ..." (a buffer, when no dimension count or 0 was given), and
// an unknown storage type for such data with the TypeError "Unknown storage data type
// received.". The Promise twins read regular files only (a pipe or a device could keep a
// module thread, and the teardown that joins it, waiting).
#pragma once

#include <napi.h>

#include <memory>
#include <string>
#include <utility>

#include "calls/call_shells.h"
#include "calls/slot_reuse.h"
#include "index/index.h"
#include "index/index_factory.h"
#include "io/file_kinds.h"

namespace quiver {

class ReadStream;

class LoadCall {
 public:
  // Read the arguments of loadIndex and fromBuffer, or, given `promise`, those of their
  // twins, whose options fill *promise.
  static LoadCall fromFile(const Napi::CallbackInfo& info, PromiseControls* promise = nullptr);
  static LoadCall fromBuffer(const Napi::CallbackInfo& info, PromiseControls* promise = nullptr);

  void run(const BatchControl& control);
  // A new instance of the class Index holding the loaded index (wrapInNewInstance).
  Napi::Value result(Napi::Env env);
  Napi::Value promiseResult(Napi::Env env) { return result(env); }
  bool stopsBetweenRows() const { return false; }
  std::string stoppedMessage(const BatchStoppedError&) const { return abortedBeforeStart(member_); }
  const std::string& member() const { return member_; }

 private:
  enum class Source { File, Buffer };

  LoadCall(Source source, std::string member) : source_(source), member_(std::move(member)) {}
  void readOptions(const Napi::Value& options, PromiseControls* promise);
  std::shared_ptr<ReadStream> openStream();

  Source source_;
  std::string member_;
  std::string path_;
  FileKinds kinds_ = FileKinds::Any;
  std::string bytes_;
  LoadExpectations expected_;
  bool view_ = false;
  SlotReuse reuse_;
  std::shared_ptr<Index> loaded_;
};

// A new instance of env's class Index that holds `index`. The class constructor adopts it
// (AddonData::adoptedIndex) without reading any options, so nothing that JavaScript code has
// put on Object.prototype can change or break the new instance.
Napi::Object wrapInNewInstance(Napi::Env env, std::shared_ptr<Index> index);

}  // namespace quiver
