// The reuseDeletedSlots option of the constructor and of the loads (Index::setReuseDeletedSlots):
// absent or undefined means off; anything else but a boolean throws the TypeError "{member}
// option 'reuseDeletedSlots' must be a boolean". Only an own property counts, so a value
// planted on Object.prototype cannot switch it for every index. JavaScript thread only.
#pragma once

#include <napi.h>

#include <string>

#include "index/index.h"

namespace quiver {

struct SlotReuse {
  bool enabled = false;

  static SlotReuse read(const Napi::Object& options, const std::string& member);
  // Switches reuse on for a new or loaded index when the option asked for it.
  void applyTo(Index& index) const {
    if (enabled) index.setReuseDeletedSlots(true);
  }
};

}  // namespace quiver
