/*
 * Hands out the owned index, or throws once the handle has been emptied.
 */
#include "index_handle.h"

#include <stdexcept>

namespace quiver {

const std::shared_ptr<Index>& IndexHandle::shared() const {
  if (!index_)
    throw std::runtime_error("Index.close() was called; this index can no longer be used.");
  return index_;
}

}  // namespace quiver
