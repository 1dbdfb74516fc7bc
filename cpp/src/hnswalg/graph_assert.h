// Checks of internal invariants that no input can break. A failed check throws
// std::logic_error naming this module and the condition, so a broken invariant surfaces as
// an error instead of undefined behaviour.
#pragma once

#include <stdexcept>
#include <string>

namespace quiver {

inline void graphAssert(bool holds, const char* condition) {
  if (!holds)
    throw std::logic_error(std::string("Assertion failed in cpp/src/hnswalg: ") + condition);
}

}  // namespace quiver
