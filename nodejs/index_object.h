// IndexObject: the native side of one JavaScript Index instance.
//
// The JavaScript class Index has 33 members, defined in this order: addItem, addItems,
// query, getVector, getVectors, markDeleted, unmarkDeleted, resize, saveIndex, loadIndex
// (static), getDistance, toBuffer, fromBuffer (static), has, toString, and the accessors
// space, numDimensions, M, efConstruction, maxElements (with setter), storageDataType,
// numElements, ids, ef (with setter) and length; then isDeleted and the accessor
// numLiveElements; then the Promise members addItemsAsync,
// queryAsync, saveIndexAsync, toBufferAsync, loadIndexAsync (static) and fromBufferAsync
// (static); then the util.inspect hook, keyed by Symbol.for("nodejs.util.inspect.custom"),
// close, and Symbol.dispose (where the runtime defines it) as another name for close, so
// that `using index = new Index(...)` releases the index at the end of its block.
//
// Memory: the native index's memory is reported to V8 as external memory
// (Napi::MemoryManagement::AdjustExternalMemory) after every member that can change it and
// given back when the index is released, so that garbage collection is driven by the real
// size of the indexes it could free. close() releases the index at once (work of Promise
// members still running keeps it until it settles); after it every member other than close
// throws the Error "Index.close() was called; this index can no longer be used." (arguments
// are still checked first).
//
// Every member runs in the error region of error_region.h. It first reads its arguments,
// throwing a TypeError with fixed wording when one is missing or of the wrong type (an
// optional argument of the wrong type counts as absent, except an id or a list of ids, which
// is a TypeError) and a RangeError for ids, counts and sizes outside their range
// (conversions/); only then may it refuse to run beside pending work (below); then it calls
// the index and builds its result in the work region, so that whatever the index raises
// becomes a plain Error with its message. The members of one call family share their
// reading, their work and their result (calls/call_shells.h).
// All members run on the JavaScript thread that owns the instance. The Promise members
// (addItemsAsync, queryAsync, saveIndexAsync, toBufferAsync and the static loadIndexAsync and
// fromBufferAsync) read and copy their arguments there, run the index's work on the module's
// threads (promises/async_work.h) and settle on the JavaScript thread; they never throw: every
// failure while the arguments are read (an argument error, a getter that closes the index)
// rejects without queuing any work. While a Promise member is pending the instance stays
// alive, and a synchronous member whose work must not overlap it (the table of access_gate.h)
// throws an Error instead of waiting.
#pragma once

#include <napi.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "index/access_gate.h"
#include "index_handle.h"

namespace quiver {

class IndexObject : public Napi::ObjectWrap<IndexObject> {
 public:
  // Defines the class Index for env. The caller keeps the function (AddonData) so that
  // loadIndex and fromBuffer can create instances.
  static Napi::Function defineClass(Napi::Env env);

  // new Index(options): the options are read as calls/create_call.h says; an Error with the
  // index's message when the index cannot be built.
  explicit IndexObject(const Napi::CallbackInfo& info);
  // Gives the memory still reported for the index back to V8's count.
  ~IndexObject() override;

 private:
  // Adding and querying.
  Napi::Value addItem(const Napi::CallbackInfo& info);
  Napi::Value addItems(const Napi::CallbackInfo& info);
  Napi::Value query(const Napi::CallbackInfo& info);

  // Vector access and maintenance.
  Napi::Value getVector(const Napi::CallbackInfo& info);
  Napi::Value getVectors(const Napi::CallbackInfo& info);
  Napi::Value markDeleted(const Napi::CallbackInfo& info);
  Napi::Value unmarkDeleted(const Napi::CallbackInfo& info);
  // Both of the above: `deleted` tells which.
  Napi::Value setDeletedMark(const Napi::CallbackInfo& info, bool deleted);
  Napi::Value resize(const Napi::CallbackInfo& info);
  Napi::Value getDistance(const Napi::CallbackInfo& info);
  // has(id): whether the index holds the id, marked deleted or not; isDeleted(id): whether
  // it holds the id marked deleted (false for an id it does not hold).
  Napi::Value has(const Napi::CallbackInfo& info);
  Napi::Value isDeleted(const Napi::CallbackInfo& info);

  // Promise members.
  Napi::Value addItemsAsync(const Napi::CallbackInfo& info);
  Napi::Value queryAsync(const Napi::CallbackInfo& info);
  Napi::Value saveIndexAsync(const Napi::CallbackInfo& info);
  Napi::Value toBufferAsync(const Napi::CallbackInfo& info);
  static Napi::Value loadIndexAsync(const Napi::CallbackInfo& info);
  static Napi::Value fromBufferAsync(const Napi::CallbackInfo& info);

  // Persistence. The two loads return a new instance of the class.
  Napi::Value saveIndex(const Napi::CallbackInfo& info);
  Napi::Value toBuffer(const Napi::CallbackInfo& info);
  static Napi::Value loadIndex(const Napi::CallbackInfo& info);
  static Napi::Value fromBuffer(const Napi::CallbackInfo& info);

  // The texts of conversions/index_text.h; inspect gives "Index { closed }" after close().
  Napi::Value toString(const Napi::CallbackInfo& info);
  Napi::Value inspect(const Napi::CallbackInfo& info);

  // Accessors.
  Napi::Value space(const Napi::CallbackInfo& info);
  Napi::Value numDimensions(const Napi::CallbackInfo& info);
  Napi::Value M(const Napi::CallbackInfo& info);
  Napi::Value efConstruction(const Napi::CallbackInfo& info);
  Napi::Value maxElements(const Napi::CallbackInfo& info);
  void setMaxElements(const Napi::CallbackInfo& info, const Napi::Value& value);
  Napi::Value storageDataType(const Napi::CallbackInfo& info);
  Napi::Value numElements(const Napi::CallbackInfo& info);
  Napi::Value ids(const Napi::CallbackInfo& info);
  Napi::Value ef(const Napi::CallbackInfo& info);
  void setEf(const Napi::CallbackInfo& info, const Napi::Value& value);
  Napi::Value length(const Napi::CallbackInfo& info);
  // The elements not marked deleted: the most a query without a filter can find.
  Napi::Value numLiveElements(const Napi::CallbackInfo& info);
  // Both setters: unless `value` is a number the TypeError "{name} must be set to a number";
  // then it is read as an integer from 0 to max, refused as "setting {name}" while Promise
  // work in a mode conflicting with `mode` is pending, and given to set in the work region.
  template <typename Set>
  void setInteger(const Napi::CallbackInfo& info, const Napi::Value& value, const std::string& name,
                  std::int64_t max, std::optional<Access> mode, Set set);

  // Releases the native index now instead of at garbage collection. Calling it again does
  // nothing.
  Napi::Value close(const Napi::CallbackInfo& info);

  // The shells of the members that are calls (calls/call_shells.h). runCall: read() makes the
  // call, which is refused while Promise work in a mode that conflicts with `mode` is pending,
  // then runs now. runCallAsPromise: a closed index rejects before anything is read; then
  // read(promise) makes the call, which runs as a Promise counted pending in `mode` until it
  // settles.
  template <typename Read>
  Napi::Value runCall(const Napi::CallbackInfo& info, std::optional<Access> mode, Read read);
  template <typename Read>
  Napi::Value runCallAsPromise(const Napi::CallbackInfo& info, std::optional<Access> mode,
                               Read read);

  // The refusals of a member that runs in `mode`, once its arguments are read: on a read-only
  // view every mode but Snapshot changes the index, and the member throws the Error of
  // ReadOnlyViewError (index_errors.h) naming it; otherwise the Error "{member} is refused
  // while {pending} on this index is pending; await it first." when a pending Promise
  // member's mode conflicts with `mode`.
  void refuseWhilePending(Napi::Env env, Access mode, const char* member) const;
  static bool changesIndex(Access mode) { return mode != Access::Snapshot; }
  // Counts a Promise member of `mode` (none for queries) as pending and keeps the instance
  // alive; the returned step, run when it settles, undoes both.
  std::function<void(Napi::Env)> pendingUntilSettled(std::optional<Access> mode);

  // Brings V8's count of external memory in line with what the index holds now.
  void reportMemory(Napi::Env env);

  IndexHandle index_;
  std::int64_t reportedMemory_ = 0;  // bytes last reported to V8 for this instance
  // Promise members submitted and not yet settled, by access mode (queries have none).
  std::array<std::uint32_t, kAccessModes> pendingAsync_{};
};

}  // namespace quiver
