// Leaf ordering by the ordering core's AMD.
#include "metis/leaf.hpp"

#include <limits>

#include "base/require.hpp"
#include "base/saturate.hpp"
#include "metis/work_meter.hpp"
#include "ordering-core/amd.hpp"

namespace kelvo::metis {

namespace oc = ordering_core;

// Works in three steps: copy the lists with the diagonal added, let AMD order them, then translate
// its local vertices to global ids. All error returns come before the first write to `inverse`, so
// a returned error leaves it unchanged.
oc::OrderingExpected<void> order_leaf_amd(const Graph& g, std::span<const std::int32_t> ids,
                                          std::int32_t offset, std::vector<std::int32_t>& inverse,
                                          std::uint32_t& leaves) {
  leaves = base::saturating_add(leaves, std::uint32_t{1});
  const auto n = static_cast<std::size_t>(g.n);
  if (n == 0) return {};
  KELVO_REQUIRE(ids.size() >= n, "order_leaf_amd: fewer ids than vertices");
  // The exact final length of `adj`: every stored neighbour plus one diagonal entry per vertex.
  // Bounding it here keeps the 32-bit casts of `adj.size()` below from overflowing.
  const std::uint64_t entries = g.adjncy.size() + n;
  count_work(2 * entries);
  if (entries > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(oc::OrderingError::index_overflow());
  }
  // Each list with the vertex itself inserted before its first larger neighbour; ascending lists
  // stay ascending, as the ordering core expects of a pattern with its diagonal.
  std::vector<std::int32_t> xadj;
  std::vector<std::int32_t> adj;
  xadj.reserve(n + 1);
  adj.reserve(entries);
  xadj.push_back(0);
  for (std::int32_t v = 0; v < g.n; ++v) {
    bool placed = false;
    for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
      // For v = 2 with neighbours 0, 1, 4, the 2 goes in when 4 is met, giving 0, 1, 2, 4.
      // `placed` stops a second insertion at later, larger neighbours.
      if (!placed && g.adjncy[p] > v) {
        adj.push_back(v);
        placed = true;
      }
      adj.push_back(g.adjncy[p]);
    }
    // Without a larger neighbour v comes last; a vertex with no neighbours gets a list holding
    // just itself.
    if (!placed) adj.push_back(v);
    xadj.push_back(static_cast<std::int32_t>(adj.size()));
  }
  const auto view = oc::GraphView::create(n, xadj, adj);
  if (!view) return std::unexpected(oc::OrderingError::malformed_input());
  auto perm = oc::order_amd(*view);
  if (!perm) return std::unexpected(perm.error());
  KELVO_REQUIRE(perm->size() == n, "order_leaf_amd: minimum degree returned a short permutation");
  for (std::size_t k = 0; k < n; ++k) {
    // `perm` maps position to local vertex, while `inverse` maps global id to position. With
    // offset 10, k = 2, x = 5 and ids[5] = 40, inverse[40] becomes 12.
    const std::int32_t x = (*perm)[k];
    KELVO_REQUIRE(x >= 0 && static_cast<std::size_t>(x) < n,
                  "order_leaf_amd: minimum degree returned a vertex out of range");
    const std::int32_t id = ids[static_cast<std::size_t>(x)];
    KELVO_REQUIRE(id >= 0 && static_cast<std::size_t>(id) < inverse.size(),
                  "order_leaf_amd: global id outside the inverse permutation");
    inverse[static_cast<std::size_t>(id)] = offset + static_cast<std::int32_t>(k);
  }
  return {};
}

oc::OrderingExpected<void> order_leaf_amd(const Graph& g, std::span<const std::int32_t> ids,
                                          std::int32_t offset, std::vector<std::int32_t>& inverse,
                                          NdStats& stats) {
  return order_leaf_amd(g, ids, offset, inverse, stats.leaves);
}

}  // namespace kelvo::metis
