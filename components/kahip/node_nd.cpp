// The recursion trusts its subgraphs to be toolkit graphs (no self loops, no repeats, symmetric)
// and checks once, at the end, that every vertex received exactly one position in range. A
// subgraph whose search leaves a side empty becomes one minimum-degree leaf whatever its size; a
// search that finds no separator splits the subgraph into the two sides of its bisection with
// nothing between them, which is still a valid ordering, only with more fill.
#include "kahip/node_nd.hpp"

#include <algorithm>
#include <optional>

#include "kahip/cycle.hpp"
#include "metis/random.hpp"
#include "metis/subgraph.hpp"
#include "ordering-core/amd.hpp"

namespace kelvo::kahip {
namespace {

namespace oc = ordering_core;

constexpr std::string_view kInvalidPosition = "kahip nd produced invalid permutation";
constexpr std::string_view kDuplicatePosition = "kahip nd produced duplicate position";

// Orders each component of g, in ascending component number, at consecutive offsets.
oc::OrderingExpected<void> order_components(const metis::Graph& g, const metis::Components& comps,
                                            std::span<const std::int32_t> ids, std::int32_t offset,
                                            std::vector<std::int32_t>& inverse,
                                            const KahipOptions& options, std::uint64_t& rng,
                                            KahipStats& stats) {
  std::vector<metis::Subgraph> parts = metis::split_into_groups(g, comps.component, comps.count);
  for (metis::Subgraph& part : parts) {
    // Read before part.graph is moved into the recursion, because the offset still has to advance
    // by it afterwards.
    const std::int32_t size = part.graph.n;
    if (size == 0) continue;
    // The generator is passed on by reference, so each component continues the random stream where
    // the previous one left it. Visiting the components in another order could therefore change
    // the permutation.
    auto r = nd_recurse(std::move(part.graph), metis::compose_index_map(part.vertices, ids), offset,
                        inverse, options, rng, stats);
    if (!r) return r;
    // Components of 3 and 5 vertices starting at offset 10 take positions 10 to 12 and 13 to 17.
    offset += size;
  }
  return {};
}

// Vertex numbers local to the labelled graph, not global ids: the two sides a and b and the
// separator s.
struct Split {
  std::vector<std::int32_t> a, b, s;
};

// Scans the vertices upwards, so each list is ascending. A label other than 1 and 2 counts as side
// a, which puts every vertex in exactly one list; the position ranges in nd_recurse rely on that.
Split split_by_label(const Labels& labels) {
  Split out;
  for (std::size_t v = 0; v < labels.size(); ++v) {
    const auto x = static_cast<std::int32_t>(v);
    if (labels[v] == 1) {
      out.b.push_back(x);
    } else if (labels[v] == 2) {
      out.s.push_back(x);
    } else {
      out.a.push_back(x);
    }
  }
  return out;
}

// Turns vertex-to-position into position-to-vertex: {2, 0, 1} becomes {1, 2, 0}. With n vertices,
// n positions, none out of range and none used twice, every position is filled, so gaps need no
// check of their own.
oc::OrderingExpected<std::vector<std::int32_t>> invert(const std::vector<std::int32_t>& inverse) {
  const auto n = static_cast<std::int64_t>(inverse.size());
  std::vector<std::int32_t> perm(inverse.size(), -1);
  for (std::size_t v = 0; v < inverse.size(); ++v) {
    const std::int32_t p = inverse[v];
    // Also catches a vertex the recursion never reached, whose entry is still -1.
    if (p < 0 || p >= n) return std::unexpected(oc::OrderingError::internal(kInvalidPosition));
    if (perm[p] != -1) return std::unexpected(oc::OrderingError::internal(kDuplicatePosition));
    perm[p] = static_cast<std::int32_t>(v);
  }
  return perm;
}

}  // namespace

oc::OrderingExpected<std::vector<std::int32_t>> node_nd(const oc::GraphView& view,
                                                        const KahipOptions& options,
                                                        KahipStats& stats) {
  auto g = metis::Graph::from_view(view);
  if (!g) return std::unexpected(g.error());
  std::vector<std::int32_t> inverse(static_cast<std::size_t>(g->n), -1);
  std::uint64_t rng = metis::splitmix64::start(options.seed);
  const metis::Components comps = metis::connected_components(*g);
  stats.components = static_cast<std::uint32_t>(comps.count);
  std::vector<std::int32_t> ids(static_cast<std::size_t>(g->n));
  // At the top level local and global numbers agree, so the map starts as the identity and is
  // composed with each subgraph's own numbering further down.
  for (std::int32_t v = 0; v < g->n; ++v) ids[v] = v;
  auto r = order_components(*g, comps, ids, 0, inverse, options, rng, stats);
  if (!r) return std::unexpected(r.error());
  return invert(inverse);
}

// Takes g and ids by value so that they can be freed before the recursive calls. Positions are
// written straight into the shared inverse, and sibling calls get disjoint ranges of it.
oc::OrderingExpected<void> nd_recurse(metis::Graph g, std::vector<std::int32_t> ids,
                                      std::int32_t offset, std::vector<std::int32_t>& inverse,
                                      const KahipOptions& options, std::uint64_t& rng,
                                      KahipStats& stats) {
  if (g.n == 0) return {};
  if (g.n == 1) {
    inverse[ids[0]] = offset;
    return {};
  }
  // Taking out a separator can leave a side in several pieces, so connectivity is tested at every
  // level and the separator searches below see connected graphs only.
  const metis::Components comps = metis::connected_components(g);
  if (comps.count >= 2) {
    // This cannot loop: each part comes back to nd_recurse as a single component and passes this
    // test.
    return order_components(g, comps, ids, offset, inverse, options, rng, stats);
  }
  if (g.n <= effort_settings(options.effort).leaf_size) {
    return order_leaf_amd(g, ids, offset, inverse);
  }

  std::optional<Labels> labels = multilevel_vertex_separator(g, options, rng, stats);
  if (!labels) labels = flow_refined_bisection(g, options, rng, stats);
  Split split = split_by_label(*labels);
  labels.reset();
  // Both sides must be non-empty for the recursion to shrink. With an empty separator and one
  // empty side, the other side would be all of g again.
  if (split.a.empty() || split.b.empty()) return order_leaf_amd(g, ids, offset, inverse);

  // Copied out because split is cleared before the second recursive call needs the size of side a.
  const auto size_a = static_cast<std::int32_t>(split.a.size());
  const auto size_b = static_cast<std::int32_t>(split.b.size());
  // The separator takes the last positions of the range. With offset 1000, sides of 120 and 130
  // vertices and a separator of 10, side a gets 1000 to 1119, side b 1120 to 1249 and the
  // separator 1250 to 1259. This has to happen while ids still exists.
  for (std::size_t k = 0; k < split.s.size(); ++k) {
    inverse[ids[split.s[k]]] = offset + size_a + size_b + static_cast<std::int32_t>(k);
  }
  metis::Subgraph a = metis::induced_subgraph(g, split.a);
  metis::Subgraph b = metis::induced_subgraph(g, split.b);
  std::vector<std::int32_t> ids_a = metis::compose_index_map(a.vertices, ids);
  std::vector<std::int32_t> ids_b = metis::compose_index_map(b.vertices, ids);
  // Nothing of this level is needed below it: release it before going down.
  g = metis::Graph{};
  ids = {};
  split = {};
  auto r = nd_recurse(std::move(a.graph), std::move(ids_a), offset, inverse, options, rng, stats);
  if (!r) return r;
  return nd_recurse(std::move(b.graph), std::move(ids_b), offset + size_a, inverse, options, rng,
                    stats);
}

// Builds a copy of g in the row form the minimum-degree code expects, orders it, and writes the
// result through ids into inverse.
oc::OrderingExpected<void> order_leaf_amd(const metis::Graph& g, std::span<const std::int32_t> ids,
                                          std::int32_t offset, std::vector<std::int32_t>& inverse) {
  if (g.n == 0) return {};
  // Minimum degree wants each row ascending with the vertex itself in it.
  std::vector<std::int32_t> xadj{0};
  std::vector<std::int32_t> adjncy;
  xadj.reserve(static_cast<std::size_t>(g.n) + 1);
  // Room for all neighbours plus one diagonal entry per vertex.
  adjncy.reserve(g.adjncy.size() + static_cast<std::size_t>(g.n));
  for (std::int32_t i = 0; i < g.n; ++i) {
    const auto row_begin = adjncy.size();
    const auto nbrs = g.neighbours(i);
    adjncy.insert(adjncy.end(), nbrs.begin(), nbrs.end());
    std::sort(adjncy.begin() + static_cast<std::ptrdiff_t>(row_begin), adjncy.end());
    // Only the current row is searched, and the vertex goes in front of its first larger
    // neighbour. For vertex 3 with neighbours 5 and 1, the row is sorted to 1, 5 and becomes 1, 3,
    // 5.
    const auto at =
        std::upper_bound(adjncy.begin() + static_cast<std::ptrdiff_t>(row_begin), adjncy.end(), i);
    adjncy.insert(at, i);
    xadj.push_back(static_cast<std::int32_t>(adjncy.size()));
  }
  const auto view = oc::GraphView::create(static_cast<std::uint64_t>(g.n), xadj, adjncy);
  if (!view) return std::unexpected(oc::OrderingError::malformed_input());
  auto perm = oc::order_amd(*view);
  if (!perm) return std::unexpected(perm.error());
  for (std::size_t l = 0; l < perm->size(); ++l) {
    // The permutation holds local vertex numbers by position, so ids is needed to reach the global
    // entry.
    inverse[ids[(*perm)[l]]] = offset + static_cast<std::int32_t>(l);
  }
  return {};
}

}  // namespace kelvo::kahip
