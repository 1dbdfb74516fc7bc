/*
 * Checks a graph's structure and measures how well it is linked, without changing the graph. The
 * invariant check runs from the cheap scalar fields to the per-element records, and each test
 * makes the reads after it valid, so its order matters. It returns the first violation as text,
 * which the throwing wrapper turns into an exception. The reachability walk does not assume that
 * those invariants hold: it filters out bad links itself and collects ids instead of stopping at
 * the first finding.
 */
#include "hnswalg/graph_invariants.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace quiver {

namespace {

std::string number(std::uint64_t value) { return std::to_string(value); }

// Returns an empty string when the three parameters agree. With M 16, upper 16 and base 32 pass,
// while base 8 gives "max_base_links is 8 with M_ 16".
std::string layoutViolation(std::uint64_t M, std::uint64_t maxUpper, std::uint64_t maxBase) {
  if (M < 2 || M > GraphCore::kMaxM)
    return "M_ is " + number(M) + ", outside [2, " + number(GraphCore::kMaxM) + "]";
  if (maxUpper < M || maxUpper > 0xFFFF)
    return "max_upper_links is " + number(maxUpper) + " with M_ " + number(M);
  if (maxBase < M || maxBase > 0xFFFF)
    return "max_base_links is " + number(maxBase) + " with M_ " + number(M);
  return {};
}

}  // namespace

bool baseListsSound(const GraphCore& g, std::uint64_t begin, std::uint64_t end, std::uint64_t count,
                    std::uint64_t& marks) {
  const std::uint64_t capacity = g.linkCapacity(0);
  bool sound = true;
  // The loop does not stop at the first bad list, so the deletion marks of the whole range are
  // counted even when the result is false. `marks` is added to, not reset, which lets a caller sum
  // over consecutive ranges.
  for (std::uint64_t i = begin; i < end; ++i) {
    const unsigned char* list = g.linkList(static_cast<std::uint32_t>(i), 0);
    const std::uint64_t links = link_list::count(list);
    sound = sound && links <= capacity;
    // A count above the capacity has already cleared `sound`; the minimum keeps the reads within
    // the list all the same.
    for (std::uint64_t j = 0; j < std::min(links, capacity); ++j) {
      const std::uint32_t neighbour = link_list::at(list, j);
      sound = sound && neighbour < count && neighbour != i;
    }
    if (g.isDeleted(static_cast<std::uint32_t>(i))) ++marks;
  }
  return sound;
}

std::optional<std::string> findInvariantViolation(const GraphCore& g, InvariantScope scope) {
  const std::string bad = layoutViolation(g.M_, g.max_upper_links, g.max_base_links);
  if (!bad.empty()) return bad;
  // Each list takes 4 bytes per link plus 4 more: 16 links need 68 bytes, 32 links need 132.
  if (g.upper_list_size != 4 * g.max_upper_links + 4)
    return "upper_list_size is " + number(g.upper_list_size);
  if (g.base_list_size != 4 * g.max_base_links + 4)
    return "base_list_size is " + number(g.base_list_size);
  // The fields lie back to back: links, vector, then an 8-byte label. With a 132-byte base list
  // and 512-byte vectors, vector_at is 132, label_at 644 and record_size 652.
  if (g.links_at != 0 || g.vector_at != g.base_list_size ||
      g.label_at != g.base_list_size + g.vector_size || g.record_size != g.label_at + 8) {
    return "the record layout (links_at " + number(g.links_at) + ", vector_at " +
           number(g.vector_at) + ", label_at " + number(g.label_at) + ", record_size " +
           number(g.record_size) + ") does not match vectors of " + number(g.vector_size) +
           " bytes";
  }
  // The finiteness test is needed for NaN, which would pass the comparison with 0.
  if (!std::isfinite(g.level_scale) || g.level_scale <= 0.0)
    return "level_scale is not a positive number";
  if (g.efConstruction_ < g.M_)
    return "efConstruction " + number(g.efConstruction_) + " is below M_";

  const std::uint64_t capacity = g.maxElements_;
  const std::uint64_t count = g.cur_element_count.load();
  // This bound, together with count <= capacity below, makes the casts of element indexes to 32
  // bits in the loop lossless.
  if (capacity > GraphCore::kMaxCapacity)
    return "capacity " + number(capacity) + " exceeds 32-bit ids";
  if (count > capacity)
    return "cur_element_count " + number(count) + " exceeds the capacity " + number(capacity);
  // A view's records lie in its file, not in reserved slots.
  if ((!g.view_ && g.slots.reserved() < capacity) || !g.mark_pool ||
      g.mark_pool->markCount() < capacity) {
    return "a per-slot structure holds fewer than the capacity of " + number(capacity) + " slots";
  }

  const std::int32_t top = g.top_level.load();
  const std::uint32_t entry = g.entry_point.load();
  if (count == 0) {
    if (entry != GraphCore::kNoEntryPoint || top != -1) {
      return "an empty graph has entry point " + number(entry) + " and top level " +
             std::to_string(top);
    }
  } else {
    // Must come before topLayerOf(entry), which would otherwise be asked about an id that is no
    // element.
    if (entry >= count)
      return "entry point " + number(entry) + " is not below the element count " + number(count);
    if (g.topLayerOf(entry) != top) {
      return "entry point " + number(entry) + " has top layer " +
             std::to_string(g.topLayerOf(entry)) + " but the top level is " + std::to_string(top);
    }
  }

  // The messages are built only for a violation: this loop runs over every link of a graph
  // being loaded.
  std::uint64_t marks = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto id = static_cast<std::uint32_t>(i);
    const std::int32_t elementTop = g.topLayerOf(id);
    const auto element = [i] { return "element " + number(i); };
    if (elementTop < 0 || elementTop > top) {
      return element() + " has top layer " + std::to_string(elementTop) + " outside [0, " +
             std::to_string(top) + "]";
    }
    // Must precede the layer loop, which reads the lists above layer 0 of this element.
    if (elementTop > 0 && g.upperBlockOf(id) == nullptr) {
      return element() + " has top layer " + std::to_string(elementTop) + " but no upper block";
    }
    // Without baseLists the walk starts at layer 1, so an element whose top layer is 0 has no list
    // read here.
    for (std::int32_t layer = scope.baseLists ? 0 : 1; layer <= elementTop; ++layer) {
      const unsigned char* list = g.linkList(id, layer);
      const std::uint64_t links = link_list::count(list);
      // Checked before any link is read, so the loop below stays within the list.
      if (links > g.linkCapacity(layer)) {
        return element() + " has " + number(links) + " links at layer " + std::to_string(layer) +
               ", above " + number(g.linkCapacity(layer));
      }
      const auto link = [&] {
        return element() + " links at layer " + std::to_string(layer) + " to ";
      };
      for (std::uint64_t j = 0; j < links; ++j) {
        const std::uint32_t neighbour = link_list::at(list, j);
        // Also guards the topLayerOf(neighbour) call below. A link at layer 2 to an element whose
        // top layer is 1 is then refused there.
        if (neighbour >= count)
          return link() + number(neighbour) + ", not below the element count " + number(count);
        if (neighbour == id) return link() + "itself";
        // Every element is on layer 0 (its own top layer is checked on its turn), so only the
        // links of the upper layers need the neighbour's.
        if (layer > 0 && g.topLayerOf(neighbour) < layer) {
          return link() + number(neighbour) + ", whose top layer is " +
                 std::to_string(g.topLayerOf(neighbour));
        }
      }
    }
    if (scope.baseLists && g.isDeleted(id)) ++marks;
    if (!scope.labels) continue;
    const std::uint64_t label = g.labelOf(id);
    const auto found = g.label_map.find(label);
    if (!found) return element() + " has label " + number(label) + ", which label_map lacks";
    // Two elements sharing a label are caught here, since the map can give only one id for it.
    if (*found != id) {
      return element() + " has label " + number(label) + ", which label_map maps to element " +
             number(*found);
    }
  }
  // Once every element's label is known to map back to it, equal sizes rule out leftover entries.
  // This runs even when scope.labels is false, relying on the caller for the mapping itself.
  if (g.label_map.size() != count) {
    return "label_map holds " + number(g.label_map.size()) + " labels for " + number(count) +
           " elements";
  }
  // Without baseLists no marks were counted, so there is nothing to compare with.
  if (scope.baseLists && g.deleted_count.load() != marks) {
    return "deleted_count is " + number(g.deleted_count.load()) + " but " + number(marks) +
           " elements are marked";
  }
  return std::nullopt;
}

void requireGraphInvariants(const GraphCore& graph) {
  if (auto violation = findInvariantViolation(graph)) throw std::runtime_error(*violation);
}

Reachability findUnreachable(const GraphCore& g) {
  Reachability result;
  const std::uint64_t count = std::min(g.cur_element_count.load(), g.slots.reserved());
  const std::uint32_t entry = g.entry_point.load();
  if (count == 0) return result;
  // Visits only links that are in range, not to the element itself, and to a neighbour present on
  // that layer. The count is capped at the list's capacity.
  const auto linksOf = [&](std::uint32_t id, std::int32_t layer, auto&& visit) {
    if (layer > 0 && g.upperBlockOf(id) == nullptr) return;
    const unsigned char* list = g.linkList(id, layer);
    const std::uint64_t links =
        std::min<std::uint64_t>(link_list::count(list), g.linkCapacity(layer));
    for (std::uint64_t j = 0; j < links; ++j) {
      const std::uint32_t neighbour = link_list::at(list, j);
      if (neighbour < count && neighbour != id && g.topLayerOf(neighbour) >= layer)
        visit(neighbour);
    }
  };

  std::vector<unsigned char> reached(count, 0);
  std::vector<std::uint32_t> walk;
  // If the entry point is no element, the walk stays empty and every live element is reported as
  // unreachable.
  if (entry < count) {
    reached[entry] = 1;
    walk.push_back(entry);
  }
  // Every element reached so far is on the layer being walked: it was reached on a layer above
  // it or at this one.
  for (std::int32_t layer = std::min(g.top_level.load(), entry < count ? g.topLayerOf(entry) : 0);
       layer >= 0; --layer) {
    // Indexed because the visitor appends to `walk` during the loop, which would invalidate
    // iterators. Elements found on this layer are thus expanded on it too, and all of them carry
    // over to the next layer down.
    for (std::size_t i = 0; i < walk.size(); ++i) {
      if (g.topLayerOf(walk[i]) < layer) continue;
      linksOf(walk[i], layer, [&](std::uint32_t next) {
        if (reached[next]) return;
        // Marking before the push lets each id enter `walk` at most once.
        reached[next] = 1;
        walk.push_back(next);
      });
    }
  }

  std::vector<unsigned char> linkedTo(count, 0);
  // Links from every element count, including deleted and unreached ones. Two elements that link
  // only to each other can therefore be unreachable and still have in-links.
  for (std::uint64_t i = 0; i < count; ++i)
    linksOf(static_cast<std::uint32_t>(i), 0, [&](std::uint32_t next) { linkedTo[next] = 1; });
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto id = static_cast<std::uint32_t>(i);
    if (g.isDeleted(id)) continue;
    if (!reached[i]) result.unreachable.push_back(id);
    if (!linkedTo[i] && count > 1) result.withoutInLinks.push_back(id);
  }
  return result;
}

std::string Reachability::describe(std::size_t shown) const {
  // With `shown` 2, the ids 4, 17 and 90 give "3 unreachable (ids 4, 17, ...)"; the number in
  // front is always the full count.
  const auto list = [shown](const std::vector<std::uint32_t>& ids, const char* what) {
    std::string text = number(ids.size()) + what;
    if (ids.empty()) return text;
    text += ids.size() == 1 ? " (id " : " (ids ";
    for (std::size_t i = 0; i < ids.size() && i < shown; ++i)
      text += (i == 0 ? "" : ", ") + number(ids[i]);
    return text + (ids.size() > shown ? ", ...)" : ")");
  };
  return list(unreachable, " unreachable") + ", " +
         list(withoutInLinks, " without in-links on layer 0");
}

}  // namespace quiver
