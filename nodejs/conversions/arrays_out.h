// Results towards JavaScript as arrays of numbers: ids, vectors and the rows of a matrix. The
// arrays are new; floats are widened to numbers and ids converted by idToJs (ids.h). Long
// ones are built by the JavaScript fast path when it is installed (fast_paths.h), with the
// same elements. JavaScript thread only.
#pragma once

#include <napi.h>

#include <cstdint>
#include <vector>

#include "base/matrix.h"

namespace quiver {

Napi::Array idsToJsArray(Napi::Env env, const std::vector<std::uint64_t>& ids);
Napi::Array vectorToJsArray(Napi::Env env, const std::vector<float>& vector);

// A new array with one new inner array per matrix row, holding the row's elements.
Napi::Array matrixToJsArrays(Napi::Env env, const Matrix<float>& matrix);
Napi::Array matrixToJsArrays(Napi::Env env, const Matrix<std::uint64_t>& ids);

}  // namespace quiver
