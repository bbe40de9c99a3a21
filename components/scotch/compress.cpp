// Graph compression: classes of vertices with equal closed neighbour lists and equal weights.
//
// A 64-bit fingerprint of each closed list (and weight) only sorts the vertices into candidate
// groups; membership is always decided by comparing the lists themselves, so the classes are the
// same whatever the fingerprint does. Groups come from sorting (fingerprint, vertex) pairs, never
// from a hash map, so nothing about the hash order reaches the result.
#include "scotch/compress.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <utility>

#include "base/require.hpp"
#include "base/saturate.hpp"
#include "base/siphash.hpp"

namespace kelvo::scotch {
namespace {

using std::int32_t;
using std::size_t;
using std::uint64_t;

// Closed neighbour lists of every vertex, concatenated: v's list is lists[start[v] .. start[v+1]).
struct ClosedLists {
  std::vector<size_t> start;
  std::vector<int32_t> lists;

  std::span<const int32_t> of(int32_t v) const noexcept {
    return std::span<const int32_t>(lists).subspan(start[v], start[v + 1] - start[v]);
  }
};

ClosedLists closed_lists(const metis::Graph& g) {
  const auto n = static_cast<size_t>(g.n);
  ClosedLists c;
  c.start.resize(n + 1);
  c.lists.reserve(g.adjncy.size() + n);
  c.start[0] = 0;
  for (int32_t v = 0; v < g.n; ++v) {
    bool placed = false;
    for (int32_t u : g.neighbours(v)) {
      if (!placed && u > v) {
        c.lists.push_back(v);
        placed = true;
      }
      c.lists.push_back(u);
    }
    if (!placed) c.lists.push_back(v);
    c.start[static_cast<size_t>(v) + 1] = c.lists.size();
  }
  return c;
}

uint64_t fingerprint(std::span<const int32_t> list, int32_t weight) noexcept {
  base::SipHash13 h;
  h.push_u64(list.size());
  for (int32_t x : list) h.push_u32(static_cast<std::uint32_t>(x));
  h.push_u32(static_cast<std::uint32_t>(weight));
  return h.finish();
}

// The class of every vertex and the number of classes: a vertex opens a class when no lower vertex
// took it; the members of its fingerprint group with its weight and its closed list join it.
std::pair<std::vector<int32_t>, int32_t> assign_classes(const metis::Graph& g,
                                                        const ClosedLists& closed) {
  const auto n = static_cast<size_t>(g.n);
  std::vector<std::pair<uint64_t, int32_t>> by_print(n);
  for (int32_t v = 0; v < g.n; ++v) {
    by_print[static_cast<size_t>(v)] = {fingerprint(closed.of(v), g.vwgt[v]), v};
  }
  std::sort(by_print.begin(), by_print.end());
  // group_begin[v]: where v's fingerprint group starts in `by_print`.
  std::vector<size_t> group_begin(n);
  for (size_t k = 0; k < n; ++k) {
    const bool starts = k == 0 || by_print[k].first != by_print[k - 1].first;
    group_begin[static_cast<size_t>(by_print[k].second)] =
        starts ? k : group_begin[static_cast<size_t>(by_print[k - 1].second)];
  }
  std::vector<int32_t> cls(n, -1);
  int32_t count = 0;
  for (int32_t l = 0; l < g.n; ++l) {
    if (cls[static_cast<size_t>(l)] >= 0) continue;
    cls[static_cast<size_t>(l)] = count;
    const std::span<const int32_t> list = closed.of(l);
    const uint64_t print = by_print[group_begin[static_cast<size_t>(l)]].first;
    for (size_t k = group_begin[static_cast<size_t>(l)]; k < n && by_print[k].first == print; ++k) {
      const int32_t m = by_print[k].second;
      if (m <= l || cls[static_cast<size_t>(m)] >= 0 || g.vwgt[m] != g.vwgt[l]) continue;
      const std::span<const int32_t> other = closed.of(m);
      if (std::ranges::equal(list, other)) cls[static_cast<size_t>(m)] = count;
    }
    ++count;
  }
  return {std::move(cls), count};
}

// The adjacency of the compressed graph: per class, the classes adjacent to any member, ascending,
// each with the summed weight of the edges between the two classes.
void build_compressed_edges(const metis::Graph& g, const std::vector<int32_t>& cls,
                            const std::vector<std::vector<int32_t>>& vertex_map,
                            metis::Graph& out) {
  const size_t nc = vertex_map.size();
  std::vector<int32_t> mark(nc, -1);
  std::vector<int32_t> weight(nc, 0);
  std::vector<int32_t> row;
  out.xadj.assign(1, 0);
  out.adjncy.clear();
  out.adjwgt.clear();
  for (size_t c = 0; c < nc; ++c) {
    row.clear();
    const auto cc = static_cast<int32_t>(c);
    for (int32_t m : vertex_map[c]) {
      const std::span<const int32_t> nbrs = g.neighbours(m);
      const std::span<const int32_t> wgts = g.edge_weights(m);
      for (size_t k = 0; k < nbrs.size(); ++k) {
        const int32_t cu = cls[static_cast<size_t>(nbrs[k])];
        if (cu == cc) continue;
        if (mark[static_cast<size_t>(cu)] != cc) {
          mark[static_cast<size_t>(cu)] = cc;
          weight[static_cast<size_t>(cu)] = wgts[k];
          row.push_back(cu);
        } else {
          weight[static_cast<size_t>(cu)] =
              base::saturating_add(weight[static_cast<size_t>(cu)], wgts[k]);
        }
      }
    }
    std::sort(row.begin(), row.end());
    for (int32_t cu : row) {
      out.adjncy.push_back(cu);
      out.adjwgt.push_back(weight[static_cast<size_t>(cu)]);
    }
    out.xadj.push_back(static_cast<int32_t>(out.adjncy.size()));
  }
}

}  // namespace

std::vector<int32_t> compressed_vertex_weights(std::span<const std::vector<int32_t>> vertex_map,
                                               const metis::Graph& graph) {
  std::vector<int32_t> w;
  w.reserve(vertex_map.size());
  for (const std::vector<int32_t>& members : vertex_map) {
    int32_t sum = 0;
    for (int32_t m : members) {
      KELVO_REQUIRE(m >= 0 && m < graph.n, "compressed_vertex_weights: member outside the graph");
      sum = base::saturating_add(sum, graph.vwgt[m]);
    }
    w.push_back(sum);
  }
  return w;
}

std::optional<CompressedGraph> compress_graph(const metis::Graph& graph, double compress_ratio) {
  if (graph.n == 0) return std::nullopt;
  const ClosedLists closed = closed_lists(graph);
  auto [cls, nc] = assign_classes(graph, closed);
  if (static_cast<double>(nc) / static_cast<double>(graph.n) >= compress_ratio) {
    return std::nullopt;
  }
  CompressedGraph out;
  out.vertex_map.resize(static_cast<size_t>(nc));
  for (int32_t v = 0; v < graph.n; ++v) out.vertex_map[static_cast<size_t>(cls[v])].push_back(v);
  out.graph.n = nc;
  out.graph.vwgt = compressed_vertex_weights(out.vertex_map, graph);
  build_compressed_edges(graph, cls, out.vertex_map, out.graph);
  return out;
}

}  // namespace kelvo::scotch
