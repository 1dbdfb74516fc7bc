/*
 * Names and recognises spaces; neither switch has a default, so unlisted values reach the final
 * return.
 */
#include "base/space_type.h"

namespace quiver {

std::string spaceTypeName(SpaceType space) {
  switch (space) {
    case SpaceType::Euclidean:
      return "Euclidean";
    case SpaceType::InnerProduct:
      return "InnerProduct";
    case SpaceType::Cosine:
      return "Cosine";
  }
  // The cast prints a number, not a character: 7 gives "(value 7)".
  return "Unknown space type (value " + std::to_string(static_cast<unsigned>(space)) + ")";
}

bool isKnownSpace(SpaceType space) {
  switch (space) {
    case SpaceType::Euclidean:
    case SpaceType::InnerProduct:
    case SpaceType::Cosine:
      return true;
  }
  return false;
}

}  // namespace quiver
