// StorageIndexPeer: the graph behind a typed index, for the invariant checks of tests and fuzz
// drivers. Not part of the library's surface.
#pragma once

#include "hnswalg/hierarchical_nsw.h"
#include "index/storage_index.h"

namespace quiver {

struct StorageIndexPeer {
  template <typename T>
  static const HierarchicalNSW<T>& graph(const StorageIndex<T>& index) {
    return *index.graph_;
  }
};

}  // namespace quiver
