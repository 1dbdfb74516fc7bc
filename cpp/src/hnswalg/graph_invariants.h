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
//
// Reachability is checked apart (findUnreachable): a graph that leaves an element unreachable
// is poorly built, not damaged, so the reader does not reject it; tests and tools ask for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hnswalg/graph_core.h"

namespace quiver {

// What findInvariantViolation checks of each element. A caller that has proven some parts
// already (the graph-body reader checks every record as it arrives, while it is in the cache:
// baseListsSound and the labels it maps) leaves them out; the first violation found is then
// the one a full check finds, as long as the parts left out hold.
struct InvariantScope {
  bool baseLists = true;  // the layer-0 lists and the deletion count
  bool labels = true;     // each element's label maps to it
};

// A description of the first violated invariant, naming the element concerned, or nothing
// when the graph is sound.
std::optional<std::string> findInvariantViolation(const GraphCore& graph,
                                                  InvariantScope scope = {});

// Whether the layer-0 lists of elements [begin, end) hold the invariants above (a count
// within the list's capacity, every neighbour below `count` and not the element itself); adds
// their deletion marks to `marks`. Reads the records only.
bool baseListsSound(const GraphCore& graph, std::uint64_t begin, std::uint64_t end,
                    std::uint64_t count, std::uint64_t& marks);

// Throws std::runtime_error carrying the description when an invariant is violated.
void requireGraphInvariants(const GraphCore& graph);

// The live elements a search cannot reach, ids in ascending order.
struct Reachability {
  // Live elements that no walk from the entry point reaches when it descends through the
  // layers as a search does: every element reached on a layer is a starting point on the layer
  // below, and the walk goes on to layer 0. Deleted elements are walked through.
  std::vector<std::uint32_t> unreachable;
  // Live elements that no element links to on layer 0 (none is expected of a graph of one
  // element).
  std::vector<std::uint32_t> withoutInLinks;

  bool allReachable() const { return unreachable.empty() && withoutInLinks.empty(); }
  // "3 unreachable (ids 4, 17, 90), 1 without in-links on layer 0 (id 17)", at most `shown`
  // ids of each list.
  std::string describe(std::size_t shown = 20) const;
};

// Walks the whole graph (time proportional to elements plus links, memory a byte per
// element). Links that break the invariants above are not followed. Call it only while no
// insertion or resize is running. Throws std::bad_alloc.
Reachability findUnreachable(const GraphCore& graph);

}  // namespace quiver
