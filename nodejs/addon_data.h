// The state the module keeps for one Node.js environment (the main thread or a worker).
// It is the environment's instance data: set once when the module loads there, read on that
// environment's JavaScript thread only, and deleted when the environment shuts down. No
// state is shared between environments, so the module loads in several workers at once.
#pragma once

#include <napi.h>

#include <memory>

#include "index/index.h"

namespace quiver {

class AsyncRuntime;

struct AddonData {
  // The class function Index of this environment, through which native code (loading)
  // creates new instances. Holds the class alive as long as the environment lives.
  Napi::FunctionReference indexConstructor;
  // An index that the next construction of Index adopts instead of reading options and
  // building one: how the loads wrap what they read. Set only for the duration of that one
  // constructor call (IndexObject::newInstance).
  std::shared_ptr<Index> adoptedIndex;
  // A small JavaScript function that copies an array or Set of numbers into a Float64Array
  // (undefined when an element is not a number): far faster for long id lists than reading
  // element by element through Node-API. Compiled on first use (conversions.cpp).
  Napi::FunctionReference numbersAsFloat64Array;
  // The JavaScript fast paths the package entry installs (fast_paths.h); empty when the
  // module is loaded on its own, and then Node-API does all the reading and writing.
  Napi::FunctionReference readVector;
  Napi::FunctionReference readRows;
  Napi::FunctionReference toArrays;
  Napi::FunctionReference toArraysInSlices;
  // The module threads of this environment's Promise members, made on first use and freed
  // by the environment's cleanup hook (async_work.h).
  AsyncRuntime* asyncRuntime = nullptr;
};

}  // namespace quiver
