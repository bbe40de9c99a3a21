#include "kahip/flow_refine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/saturate.hpp"
#include "kahip/flow.hpp"

namespace kelvo::kahip {
namespace {

/// How far from the cut the band reaches, in edges.
constexpr std::int32_t kBandDepth = effort_settings(0).flow_band_depth;
/// A side may weigh this much times half the total weight (rounded up).
constexpr double kBalanceFactor = 1.2;
constexpr std::uint64_t kOutside = std::numeric_limits<std::uint64_t>::max();

/// The band around a cut and its flow network.
struct Band {
  /// Per vertex: edges to the nearest boundary vertex, −1 beyond the band.
  std::vector<std::int32_t> distance;
  /// Band vertices, ascending; band vertex k is network node k.
  std::vector<std::uint64_t> region;
  /// Per vertex: its node, or kOutside.
  std::vector<std::uint64_t> node;
  std::vector<FlowEdge> edges;
  std::uint64_t source = 0;
  std::uint64_t sink = 0;
};

// Breadth-first from the boundary (ascending), expanding vertices closer than the band depth.
// Returns false when there is no boundary.
bool measure_distances(const WideGraph& g, const Labels& labels, Band& band) {
  band.distance.assign(g.n, -1);
  std::vector<std::uint64_t> queue;
  for (std::uint64_t v = 0; v < g.n; ++v) {
    for (std::uint64_t k = g.xadj[v]; k < g.xadj[v + 1]; ++k) {
      if (labels[g.adjncy[k]] != labels[v]) {
        band.distance[v] = 0;
        queue.push_back(v);
        break;
      }
    }
  }
  if (queue.empty()) return false;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint64_t v = queue[head];
    const std::int32_t d = band.distance[v];
    if (d >= kBandDepth) continue;
    for (std::uint64_t k = g.xadj[v]; k < g.xadj[v + 1]; ++k) {
      const std::uint64_t w = g.adjncy[k];
      if (band.distance[w] >= 0) continue;
      band.distance[w] = d + 1;
      queue.push_back(w);
    }
  }
  return true;
}

// Inner edges both ways with the edge weight, then the terminal edges of the band's outermost
// layer on each side. Returns false when a side has no terminal edge.
bool build_network(const WideGraph& g, const Labels& labels, Band& band) {
  const std::uint64_t r = band.region.size();
  band.node.assign(g.n, kOutside);
  for (std::uint64_t k = 0; k < r; ++k) band.node[band.region[k]] = k;
  band.source = r;
  band.sink = r + 1;
  std::int64_t inner_total = 0;
  for (const std::uint64_t u : band.region) {
    for (std::uint64_t k = g.xadj[u]; k < g.xadj[u + 1]; ++k) {
      const std::uint64_t w = g.adjncy[k];
      if (w <= u || band.node[w] == kOutside) continue;
      band.edges.push_back({band.node[u], band.node[w], g.adjwgt[k]});
      band.edges.push_back({band.node[w], band.node[u], g.adjwgt[k]});
      const std::int64_t both_ways = base::saturating_add(g.adjwgt[k], g.adjwgt[k]);
      inner_total = base::saturating_add(inner_total, both_ways);
    }
  }
  std::int32_t far[2] = {-1, -1};
  for (const std::uint64_t v : band.region) {
    far[labels[v]] = std::max(far[labels[v]], band.distance[v]);
  }
  const std::int64_t terminal = inner_total / 2 + 1;
  bool has_source_edge = false;
  bool has_sink_edge = false;
  for (const std::uint64_t v : band.region) {
    if (band.distance[v] != far[labels[v]]) continue;
    if (labels[v] == 0) {
      band.edges.push_back({band.source, band.node[v], terminal});
      has_source_edge = true;
    } else {
      band.edges.push_back({band.node[v], band.sink, terminal});
      has_sink_edge = true;
    }
  }
  return has_source_edge && has_sink_edge;
}

std::int64_t heavier_side(const WideGraph& g, const Labels& labels) {
  std::int64_t w[2] = {0, 0};
  for (std::uint64_t v = 0; v < g.n; ++v) {
    w[labels[v]] = base::saturating_add(w[labels[v]], g.vwgt[v]);
  }
  return std::max(w[0], w[1]);
}

std::int64_t balance_bound(const WideGraph& g) {
  const std::int64_t total = g.total_vertex_weight();
  const std::int64_t half_up = total / 2 + total % 2;
  return base::saturating_cast<std::int64_t>(
      std::floor(kBalanceFactor * static_cast<double>(half_up)));
}

}  // namespace

std::vector<std::uint64_t> flow_region_vertices(std::span<const std::int32_t> distances) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t v = 0; v < distances.size(); ++v) {
    if (distances[v] >= 0) out.push_back(v);
  }
  return out;
}

void flow_refine(const metis::Graph& h, Labels& labels, KahipStats& stats) {
  const WideGraph g = WideGraph::from_graph(h);
  stats.largest_flow_graph = std::max(stats.largest_flow_graph, g.n);
  if (g.n == 0 || labels.size() != g.n) return;
  if (std::any_of(labels.begin(), labels.end(), [](std::uint8_t l) { return l > 1; })) return;
  const std::int64_t cut0 = g.cut_weight(labels);

  Band band;
  if (!measure_distances(g, labels, band)) return;
  band.region = flow_region_vertices(band.distance);
  if (band.region.size() < 2) return;
  if (!build_network(g, labels, band)) return;

  const std::uint64_t nodes = band.region.size() + 2;
  const auto forward = max_flow(nodes, band.edges, band.source, band.sink);
  std::vector<FlowEdge> reversed = band.edges;
  for (FlowEdge& e : reversed) std::swap(e.from, e.to);
  const auto backward = max_flow(nodes, reversed, band.sink, band.source);
  if (!forward || !backward) return;

  // A: the source side of the cut closest to the source is side 0. B: what reaches the sink in
  // the closest cut to the sink is side 1.
  Labels a = labels;
  Labels b = labels;
  for (std::uint64_t k = 0; k < band.region.size(); ++k) {
    const std::uint64_t v = band.region[k];
    a[v] = forward->source_side[k] != 0 ? 0 : 1;
    b[v] = backward->source_side[k] != 0 ? 1 : 0;
  }
  const std::int64_t bound = balance_bound(g);
  const Labels* chosen = nullptr;
  std::int64_t chosen_cut = cut0;
  for (const Labels* c : {&a, &b}) {
    const std::int64_t cut = g.cut_weight(*c);
    if (heavier_side(g, *c) <= bound && cut < chosen_cut) {
      chosen = c;
      chosen_cut = cut;
    }
  }
  if (chosen != nullptr) labels = *chosen;
}

}  // namespace kelvo::kahip
