// The construction new Index(options): options is an object (or function) with the required
// space and numDimensions and the optional M, efConstruction, randomSeed, maxElements,
// storageDataType and reuseDeletedSlots, read as JavaScript reads them (inherited properties
// included, except for reuseDeletedSlots, slot_reuse.h); absent ones take the defaults of
// IndexOptions (index/index_options.h) and Float32.
//
// Reading throws the TypeErrors "Index() missing required argument: 'options' (an object)",
// "Index() missing required arguments: 'space' and 'numDimensions'" and, for a storage type
// that is not known, unknownStorageReceivedMessage() (base/storage_data_type.h); the Node-API
// error for an option that is not a number; and a RangeError for numDimensions outside
// [1, 2^31 - 1], M outside [2, largestM()], efConstruction outside [0, 2^31 - 1] or
// maxElements outside [0, largestCapacity()] (index/index_options.h). Building throws what
// the library throws (an unknown space, memory running out).
#pragma once

#include <napi.h>

#include <memory>

#include "calls/slot_reuse.h"
#include "index/index.h"
#include "index/index_factory.h"

namespace quiver {

class CreateCall {
 public:
  explicit CreateCall(const Napi::CallbackInfo& info);

  // The new index.
  std::shared_ptr<Index> run() const;

 private:
  StorageDataType storage_ = StorageDataType::Float32;
  IndexOptions options_;
  SlotReuse reuse_;
};

}  // namespace quiver
