/*
 * Gives label 2 to a smallest set of boundary vertices that touches every cut edge. The boundary
 * is flagged once and listed per side, the two lists are numbered one after the other as flow
 * nodes, and the side of the minimum cut on which a node falls decides whether its vertex is
 * relabelled.
 */
#include "kahip/node_separator.hpp"

#include <algorithm>

#include "base/require.hpp"
#include "kahip/flow.hpp"

namespace kelvo::kahip {
namespace {

// A vertex is on the boundary when a neighbour carries the other of the two side labels.
std::vector<std::uint8_t> boundary_flags(const WideGraph& g, std::span<const std::uint8_t> labels) {
  std::vector<std::uint8_t> boundary(g.n, 0);
  for (std::uint64_t v = 0; v < g.n; ++v) {
    for (std::uint64_t k = g.xadj[v]; k < g.xadj[v + 1]; ++k) {
      if (labels[g.adjncy[k]] != labels[v]) {
        boundary[v] = 1;
        break;
      }
    }
  }
  return boundary;
}

}  // namespace

std::vector<std::uint64_t> boundary_vertices(std::span<const std::uint8_t> labels,
                                             std::span<const std::uint8_t> boundary,
                                             std::uint8_t side) {
  KELVO_REQUIRE(labels.size() == boundary.size(), "boundary_vertices: length mismatch");
  std::vector<std::uint64_t> out;
  for (std::uint64_t v = 0; v < labels.size(); ++v) {
    if (labels[v] == side && boundary[v] != 0) out.push_back(v);
  }
  return out;
}

std::optional<Labels> vertex_separator_from_bisection(const WideGraph& g,
                                                      std::span<const std::uint8_t> labels) {
  if (labels.size() != g.n) return std::nullopt;
  if (std::any_of(labels.begin(), labels.end(), [](std::uint8_t l) { return l > 1; })) {
    return std::nullopt;
  }
  const std::vector<std::uint8_t> boundary = boundary_flags(g, labels);
  const std::vector<std::uint64_t> l0 = boundary_vertices(labels, boundary, 0);
  const std::vector<std::uint64_t> l1 = boundary_vertices(labels, boundary, 1);
  if (l0.empty() || l1.empty()) return std::nullopt;

  // With 3 and 2 boundary vertices, side 0 gets nodes 0 to 2, side 1 nodes 3 and 4, the source is
  // 5 and the sink 6.
  const std::uint64_t source = l0.size() + l1.size();
  const std::uint64_t sink = source + 1;
  // Cutting all unit edges costs l0.size() + l1.size(), so one more than that keeps every cut edge
  // out of a minimum cut.
  const auto unbounded = static_cast<std::int64_t>(source + 1);
  // Vertices off the boundary keep 0, which is also a real node, so the map may be read for
  // boundary vertices only.
  std::vector<std::uint64_t> node(g.n, 0);
  for (std::uint64_t k = 0; k < l0.size(); ++k) node[l0[k]] = k;
  for (std::uint64_t k = 0; k < l1.size(); ++k) node[l1[k]] = l0.size() + k;

  std::vector<FlowEdge> edges;
  edges.reserve(l0.size() + l1.size());
  for (const std::uint64_t v : l0) edges.push_back({source, node[v], 1});
  for (const std::uint64_t v : l1) edges.push_back({node[v], sink, 1});
  for (const std::uint64_t v : l0) {
    for (std::uint64_t k = g.xadj[v]; k < g.xadj[v + 1]; ++k) {
      const std::uint64_t w = g.adjncy[k];
      if (labels[w] == 1) edges.push_back({node[v], node[w], unbounded});
    }
  }
  const auto flow = max_flow(sink + 1, edges, source, sink);
  if (!flow) return std::nullopt;

  Labels out(labels.begin(), labels.end());
  // A unit edge in the minimum cut marks a cover vertex: on side 0 a node cut off from the source,
  // on side 1 a node still on the source's side. If one side-0 vertex has two cut edges to
  // different vertices, it alone gets label 2.
  for (const std::uint64_t v : l0) {
    if (flow->source_side[node[v]] == 0) out[v] = 2;
  }
  for (const std::uint64_t v : l1) {
    if (flow->source_side[node[v]] != 0) out[v] = 2;
  }
  return out;
}

}  // namespace kelvo::kahip
