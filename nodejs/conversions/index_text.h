// The parameters of an index as text, in the two forms JavaScript shows:
//   toString():      "Index(space=Cosine, dimensions=16, storageDatatType=Float32, M=12,
//                    efConstruction=200, numElements=0, maxElements=1)" (spelled so)
//   util.inspect():  "Index { space: 'Cosine', dimensions: 16, storageDataType: 'Float32', M: 12,
//                    efConstruction: 200, numElements: 0, maxElements: 1 }"
// (each on one line). Both list the same fields in the same order.
#pragma once

#include <string>

#include "index/index.h"

namespace quiver {

enum class IndexTextForm { ToString, Inspect };

std::string indexText(const Index& index, IndexTextForm form);

}  // namespace quiver
