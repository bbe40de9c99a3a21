// Generated graphs of the scotch tests: working graphs straight from edge lists (weights as
// asked), and patterns with several unknowns per grid node.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "metis/graph.hpp"
#include "support/edge_lists.hpp"

namespace kelvo::scotch::test {

using Edges = std::vector<std::pair<int, int>>;

/// The working graph of an undirected edge list: ascending lists, no self loops or repeats, unit
/// edge weights, vertex weights `vwgt` (all 1 when empty).
inline metis::Graph graph_from_edges(int n, const Edges& edges,
                                     std::vector<std::int32_t> vwgt = {}) {
  std::vector<std::vector<std::int32_t>> lists(static_cast<std::size_t>(n));
  for (auto [a, b] : edges) {
    if (a == b) continue;
    lists[static_cast<std::size_t>(a)].push_back(b);
    lists[static_cast<std::size_t>(b)].push_back(a);
  }
  metis::Graph g;
  g.n = n;
  for (auto& l : lists) {
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
    g.adjncy.insert(g.adjncy.end(), l.begin(), l.end());
    g.xadj.push_back(static_cast<std::int32_t>(g.adjncy.size()));
  }
  g.adjwgt.assign(g.adjncy.size(), 1);
  g.vwgt = vwgt.empty() ? std::vector<std::int32_t>(static_cast<std::size_t>(n), 1) : vwgt;
  return g;
}

using kelvo::test::complete_edges;
using kelvo::test::grid_edges;
using kelvo::test::path_edges;

/// `dofs` unknowns per node of a node graph: the unknowns of a node are coupled to each other and
/// to every unknown of each neighbouring node. Unknown d of node v is vertex v·dofs + d.
inline Edges blow_up(int nodes, const Edges& node_edges, int dofs) {
  Edges e;
  for (int v = 0; v < nodes; ++v)
    for (int a = 0; a < dofs; ++a)
      for (int b = a + 1; b < dofs; ++b) e.emplace_back(v * dofs + a, v * dofs + b);
  for (auto [u, v] : node_edges)
    for (int a = 0; a < dofs; ++a)
      for (int b = 0; b < dofs; ++b) e.emplace_back(u * dofs + a, v * dofs + b);
  return e;
}

/// A random graph of n vertices with about `degree`·n/2 edges.
inline Edges random_edges(std::mt19937_64& rng, int n, double degree) {
  Edges e;
  const auto m = static_cast<std::uint64_t>(degree * n / 2);
  for (std::uint64_t k = 0; k < m; ++k) {
    e.emplace_back(static_cast<int>(rng() % static_cast<std::uint64_t>(n)),
                   static_cast<int>(rng() % static_cast<std::uint64_t>(n)));
  }
  return e;
}

}  // namespace kelvo::scotch::test
