/*
 * Turns a JavaScript options object into a SlotReuse, with early returns leaving it switched off.
 */
#include "calls/slot_reuse.h"

namespace quiver {

SlotReuse SlotReuse::read(const Napi::Object& options, const std::string& member) {
  if (!options.HasOwnProperty("reuseDeletedSlots")) return SlotReuse{};
  // Read once, because Get may run a getter that answers differently next time.
  const Napi::Value value = options.Get("reuseDeletedSlots");
  if (value.IsUndefined()) return SlotReuse{};
  if (!value.IsBoolean()) {
    throw Napi::TypeError::New(options.Env(),
                               member + " option 'reuseDeletedSlots' must be a boolean");
  }
  return SlotReuse{value.As<Napi::Boolean>().Value()};
}

}  // namespace quiver
