// The state the module keeps for one Node.js environment (the main thread or a worker).
// It is the environment's instance data: set once when the module loads there, read on that
// environment's JavaScript thread only, and deleted when the environment shuts down. No
// state is shared between environments, so the module loads in several workers at once.
#pragma once

#include <napi.h>

#include <memory>

#include "conversions/fast_paths.h"
#include "index/index.h"

namespace quiver {

class AsyncRuntime;

struct AddonData {
  // The class function Index of this environment, through which native code (loading)
  // creates new instances. Holds the class alive as long as the environment lives.
  Napi::FunctionReference indexConstructor;
  // An index that the next construction of Index adopts instead of reading options and
  // building one: how the loads wrap what they read. Set only for the duration of that one
  // constructor call (wrapInNewInstance, calls/load_call.h).
  std::shared_ptr<Index> adoptedIndex;
  // The JavaScript fast paths the package entry installs; empty when the module is loaded on
  // its own, and then Node-API does all the reading and writing.
  FastPaths fastPaths;
  // The module threads of this environment's Promise members, made on first use and freed
  // by the environment's cleanup hook (promises/async_work.h).
  AsyncRuntime* asyncRuntime = nullptr;
};

}  // namespace quiver
