#include "calls/environment_shutdown.h"

namespace quiver {

bool isShuttingDown(Napi::Env env) {
  // Comparing two values runs no JavaScript, but Node-API checks first, as for every call that
  // could, whether the environment still takes JavaScript: it refuses once it is stopping.
  napi_value undefined = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok) return true;
  bool equal = false;
  return napi_strict_equals(env, undefined, undefined, &equal) != napi_ok;
}

StopOnShutdown::StopOnShutdown(Napi::Env env)
    : poll_([this, env] {
        if (isShuttingDown(env)) stop_.store(true);
      }),
      control_{&stop_, nullptr, &poll_} {}

}  // namespace quiver
