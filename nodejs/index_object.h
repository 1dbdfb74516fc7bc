// IndexObject: the native side of one JavaScript Index instance.
//
// The JavaScript class Index has 31 members, defined in this order: addItem, addItems,
// query, getVector, getVectors, markDeleted, unmarkDeleted, resize, saveIndex, loadIndex
// (static), getDistance, toBuffer, fromBuffer (static), has, toString, and the accessors
// space, numDimensions, M, efConstruction, maxElements (with setter), storageDataType,
// numElements, ids, ef (with setter) and length; then the Promise members addItemsAsync,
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
// Every member first tests its arguments and throws a TypeError with fixed wording when one
// is missing or of the wrong type (an optional argument of the wrong type counts as absent,
// except an id or a list of ids, which is a TypeError); then it converts them
// (conversions.h), refusing ids, counts and sizes outside their range with a RangeError, and
// calls the index inside a guarded region (guarded.h), so that whatever the index raises
// becomes a plain Error with its message.
// All members run on the JavaScript thread that owns the instance. The Promise members
// (addItemsAsync, queryAsync, saveIndexAsync, toBufferAsync and the static loadIndexAsync and
// fromBufferAsync) read and copy their arguments there, run the index's work on the module's
// threads (async_work.h) and settle on the JavaScript thread; they never throw: every failure
// while the arguments are read (an argument error, a getter that closes the index) rejects
// without queuing any work. While a Promise member is pending the instance stays alive, and
// a synchronous member whose work must not overlap it (the table of access_gate.h) throws
// an Error instead of waiting.
#pragma once

#include <napi.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "index/access_gate.h"
#include "index/index.h"

namespace quiver {

class IndexObject : public Napi::ObjectWrap<IndexObject> {
 public:
  // Defines the class Index for env. The caller keeps the function (AddonData) so that
  // loadIndex and fromBuffer can create instances.
  static Napi::Function defineClass(Napi::Env env);

  // new Index(options): options is an object (or function) with the required space and
  // numDimensions and the optional M, efConstruction, randomSeed, maxElements and
  // storageDataType. Throws the TypeErrors "Index() missing required argument: 'options'
  // (an object)", "Index() missing required arguments: 'space' and 'numDimensions'" and
  // "Unknown storage data type received.", the Node-API error for an option that is not a
  // number, a RangeError for numDimensions outside [1, 2^31 - 1], M outside [2, 32767],
  // efConstruction outside [0, 2^31 - 1] or maxElements outside [0, 2^32 - 1], and an Error
  // with the index's message when the index cannot be built. Options are read as JavaScript
  // reads them, inherited properties included.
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
  Napi::Value resize(const Napi::CallbackInfo& info);
  Napi::Value getDistance(const Napi::CallbackInfo& info);
  Napi::Value has(const Napi::CallbackInfo& info);

  // Promise members.
  Napi::Value addItemsAsync(const Napi::CallbackInfo& info);
  Napi::Value queryAsync(const Napi::CallbackInfo& info);
  Napi::Value saveIndexAsync(const Napi::CallbackInfo& info);
  Napi::Value toBufferAsync(const Napi::CallbackInfo& info);
  static Napi::Value loadIndexAsync(const Napi::CallbackInfo& info);
  static Napi::Value fromBufferAsync(const Napi::CallbackInfo& info);

  // Throws the Error "{member} cannot run while {async member} on this index is pending;
  // await it first." when a pending Promise member's mode conflicts with `mode`.
  void refuseWhilePending(Napi::Env env, Access mode, const char* member) const;
  // Counts a Promise member of `mode` (none for queries) as pending and keeps the instance
  // alive; the returned step, run when it settles, undoes both.
  std::function<void(Napi::Env)> pendingUntilSettled(std::optional<Access> mode);

  // Persistence. The two loads return a new instance of the class.
  Napi::Value saveIndex(const Napi::CallbackInfo& info);
  Napi::Value toBuffer(const Napi::CallbackInfo& info);
  static Napi::Value loadIndex(const Napi::CallbackInfo& info);
  static Napi::Value fromBuffer(const Napi::CallbackInfo& info);

  // "Index(space=..., dimensions=..., storageDatatType=..., M=..., efConstruction=...,
  // numElements=..., maxElements=...)".
  Napi::Value toString(const Napi::CallbackInfo& info);
  // util.inspect(index): the fields of toString(), as "Index { space: 'Cosine', ... }";
  // "Index { closed }" after close().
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

  // Releases the native index now instead of at garbage collection. Calling it again does
  // nothing.
  Napi::Value close(const Napi::CallbackInfo& info);

  // A new instance of env's class Index that holds index. The class constructor adopts it
  // (AddonData::adoptedIndex) without reading any options, so nothing that JavaScript code
  // has put on Object.prototype can change or break the new instance.
  static Napi::Object newInstance(Napi::Env env, std::shared_ptr<Index> index);

  // Brings V8's count of external memory in line with what the index holds now.
  void reportMemory(Napi::Env env);

  // The index behind an instance: shared with nobody else, set once by the constructor and
  // emptied only by close(), after which reaching the index through -> throws
  // std::runtime_error with the closed message above.
  class IndexHandle {
   public:
    IndexHandle& operator=(std::shared_ptr<Index> index) {
      index_ = std::move(index);
      return *this;
    }
    Index* operator->() const;
    // A further owner, for work of Promise members that must outlive a close().
    std::shared_ptr<Index> shared() const;
    bool isOpen() const { return index_ != nullptr; }
    void release() { index_.reset(); }

   private:
    std::shared_ptr<Index> index_;
  };

  IndexHandle index_;
  std::int64_t reportedMemory_ = 0;  // bytes last reported to V8 for this instance
  // Promise members submitted and not yet settled, by access mode (queries have none).
  std::array<std::uint32_t, kAccessModes> pendingAsync_{};
};

}  // namespace quiver
