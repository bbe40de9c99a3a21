// Graphs and checkers of the kahip tests, on top of the ordering-core fixtures.
#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "metis/graph.hpp"
#include "ordering-core/graph_fixtures.hpp"
#include "support/edge_lists.hpp"

namespace kelvo::kahip::test {

using ordering_core::test::from_edges;
using ordering_core::test::Graph;
using ordering_core::test::is_permutation;
using Edges = std::vector<std::pair<int, int>>;
using Perm = std::vector<std::int32_t>;
using kelvo::test::cycle_edges;
using kelvo::test::grid_edges;

/// Off-diagonal nonzeros of the Cholesky factor of g's pattern in the order `perm`, by walking
/// each row's subtree of the elimination tree: linear in the factor's size.
inline std::uint64_t nnz_l(const Graph& g, const Perm& perm) {
  const std::size_t n = g.n;
  std::vector<std::int64_t> pos(n), parent(n, -1), mark(n, -1);
  for (std::size_t k = 0; k < n; ++k) {
    pos[static_cast<std::size_t>(perm[k])] = static_cast<std::int64_t>(k);
  }
  std::uint64_t count = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const auto i = static_cast<std::size_t>(perm[k]);
    const auto kk = static_cast<std::int64_t>(k);
    mark[k] = kk;
    for (auto q = g.xadj[i]; q < g.xadj[i + 1]; ++q) {
      std::int64_t p = pos[static_cast<std::size_t>(g.adjncy[q])];
      if (p >= kk) continue;
      while (mark[p] != kk) {
        if (parent[p] == -1) parent[p] = kk;
        mark[p] = kk;
        ++count;
        p = parent[p];
      }
    }
  }
  return count;
}

/// A uniformly random labelled tree (each vertex joined to an earlier one, then relabelled).
inline Edges random_tree(std::mt19937_64& rng, int n) {
  std::vector<int> label(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) label[i] = i;
  std::shuffle(label.begin(), label.end(), rng);
  Edges e;
  for (int i = 1; i < n; ++i) {
    e.emplace_back(label[i], label[static_cast<int>(rng() % static_cast<std::uint64_t>(i))]);
  }
  return e;
}

/// `core` edges on vertices 0..n_core-1 with `pendant` more vertices hung as random trees: each new
/// vertex joins a random earlier vertex. Returns the edge list of n_core + pendant vertices.
inline Edges with_pendant_trees(std::mt19937_64& rng, Edges core, int n_core, int pendant) {
  for (int i = 0; i < pendant; ++i) {
    const int v = n_core + i;
    core.emplace_back(v, static_cast<int>(rng() % static_cast<std::uint64_t>(v)));
  }
  return core;
}

/// An undirected weighted edge.
struct WeightedEdge {
  int a, b, weight;
};

/// The toolkit graph of an edge list: rows in the order edges are met, unit vertex weights unless
/// `vwgt` is given. Rows are deliberately not sorted, as on coarse graphs.
inline metis::Graph toolkit_graph(int n, const std::vector<WeightedEdge>& edges,
                                  std::vector<std::int32_t> vwgt = {}) {
  std::vector<std::vector<std::pair<int, int>>> rows(static_cast<std::size_t>(n));
  for (const auto& e : edges) {
    rows[e.a].emplace_back(e.b, e.weight);
    rows[e.b].emplace_back(e.a, e.weight);
  }
  metis::Graph g;
  g.n = n;
  for (const auto& row : rows) {
    for (const auto& [u, w] : row) {
      g.adjncy.push_back(u);
      g.adjwgt.push_back(w);
    }
    g.xadj.push_back(static_cast<std::int32_t>(g.adjncy.size()));
  }
  g.vwgt = vwgt.empty() ? std::vector<std::int32_t>(static_cast<std::size_t>(n), 1) : vwgt;
  return g;
}

/// The unit-weight toolkit graph of an unweighted edge list.
inline metis::Graph toolkit_graph(int n, const Edges& edges) {
  std::vector<WeightedEdge> w;
  for (const auto& [a, b] : edges) w.push_back({a, b, 1});
  return toolkit_graph(n, w);
}

}  // namespace kelvo::kahip::test
