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
  return "Unknown space type (value " + std::to_string(static_cast<unsigned>(space)) + ")";
}

}  // namespace quiver
