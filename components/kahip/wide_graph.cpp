/*
 * Copies a toolkit graph into the sorted 64-bit form and measures cuts and vertex weight on it
 * with sums that stop at the 64-bit limit instead of overflowing.
 */
#include "kahip/wide_graph.hpp"

#include <algorithm>
#include <utility>

#include "base/require.hpp"
#include "base/saturate.hpp"

namespace kelvo::kahip {

WideGraph WideGraph::from_graph(const metis::Graph& g) {
  WideGraph w;
  w.n = static_cast<std::uint64_t>(g.n);
  w.xadj.reserve(w.n + 1);
  w.adjncy.reserve(g.adjncy.size());
  w.adjwgt.reserve(g.adjncy.size());
  w.vwgt.reserve(w.n);
  std::vector<std::pair<std::uint64_t, std::int64_t>> row;
  for (std::int32_t v = 0; v < g.n; ++v) {
    const auto nbrs = g.neighbours(v);
    const auto wgts = g.edge_weights(v);
    row.clear();
    for (std::size_t k = 0; k < nbrs.size(); ++k) {
      // Neighbour and weight travel as a pair so that sorting keeps them together: neighbours 7, 2
      // with weights 0, 4 end up as 2, 7 with weights 4, 1.
      row.emplace_back(static_cast<std::uint64_t>(nbrs[k]), std::max<std::int64_t>(wgts[k], 1));
    }
    std::stable_sort(row.begin(), row.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [u, wgt] : row) {
      w.adjncy.push_back(u);
      w.adjwgt.push_back(wgt);
    }
    // Stored after the row is appended; with the initial 0 this gives n + 1 entries.
    w.xadj.push_back(w.adjncy.size());
    w.vwgt.push_back(std::max<std::int64_t>(g.vwgt[v], 1));
  }
  return w;
}

std::int64_t WideGraph::cut_weight(std::span<const std::uint8_t> labels) const {
  KELVO_REQUIRE(labels.size() == n, "WideGraph::cut_weight: one label per vertex needed");
  std::int64_t cut = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t k = xadj[i]; k < xadj[i + 1]; ++k) {
      const std::uint64_t j = adjncy[k];
      // An edge is listed in both end rows, so only the entry in the lower-numbered row counts.
      if (j > i && labels[i] != labels[j]) cut = base::saturating_add(cut, adjwgt[k]);
    }
  }
  return cut;
}

std::int64_t WideGraph::total_vertex_weight() const {
  std::int64_t total = 0;
  for (const std::int64_t w : vwgt) total = base::saturating_add(total, w);
  return total;
}

}  // namespace kelvo::kahip
