/*
 * Exposes the graph's own limits without making callers include its header.
 */
#include "index/index_options.h"

#include "hnswalg/graph_core.h"

namespace quiver {

std::uint64_t largestM() { return GraphCore::kMaxM; }

std::uint64_t largestCapacity() { return GraphCore::kMaxCapacity; }

}  // namespace quiver
