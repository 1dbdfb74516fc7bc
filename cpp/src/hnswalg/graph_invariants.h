// The structural invariants of a graph, checked in one pass over its records and links
// (time proportional to elements plus links, no allocation beyond the message). The graph
// reader uses it to reject damaged bodies before anything searches them; tests and fuzz
// drivers use it after every operation they try. Call it only while no insertion or resize
// is running.
//
// Checked: the parameters and the record layout agree with each other (M between 2 and
// 32767 and within both list capacities, list and record sizes, field offsets, a finite
// positive level scale, efConstruction >= M, capacity at most 2^32 - 1 and covered by every
// per-slot structure); every element's top layer lies in [0, top_level] and an element above
// layer 0 has an upper block; every link count is within its list's capacity; every
// neighbour id is below cur_element_count, differs from the element itself and names an
// element whose top layer is at least the layer of the link; entry_point is 0xFFFFFFFF and
// top_level -1 exactly when the graph is empty, otherwise the entry point is an element
// whose top layer is top_level; deleted_count equals the number of deletion marks; and
// label_map holds exactly one entry per element, mapping each element's stored label to it.
#pragma once

#include <optional>
#include <string>

#include "hnswalg/graph_core.h"

namespace quiver {

// A description of the first violated invariant, naming the element concerned, or nothing
// when the graph is sound.
std::optional<std::string> findInvariantViolation(const GraphCore& graph);

// Throws std::runtime_error carrying the description when an invariant is violated.
void requireGraphInvariants(const GraphCore& graph);

}  // namespace quiver
