// IndexHandle: the index behind one JavaScript Index instance. The constructor opens it once;
// close() empties it. Reaching the index of a closed handle throws std::runtime_error
// "Index.close() was called; this index can no longer be used.", which the member's error
// region (error_region.h) turns into an Error. JavaScript thread only.
#pragma once

#include <memory>
#include <utility>

#include "index/index.h"

namespace quiver {

class IndexHandle {
 public:
  void open(std::shared_ptr<Index> index) { index_ = std::move(index); }
  // Releases this handle's share; work of Promise members still running keeps its own.
  void close() { index_.reset(); }
  bool isOpen() const { return index_ != nullptr; }
  // Throws the closed error unless open.
  void checkOpen() const { shared(); }

  Index& operator*() const { return *shared(); }
  Index* operator->() const { return shared().get(); }
  // A further owner, for work that must outlive a close().
  const std::shared_ptr<Index>& shared() const;

 private:
  std::shared_ptr<Index> index_;
};

}  // namespace quiver
