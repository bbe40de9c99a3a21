// Small graph fixtures and the brute-force oracle of the ordering-core tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "ordering-core/graph_view.hpp"

namespace kelvo::ordering_core::test {

/// Owned adjacency arrays; `view()` validates them.
struct Graph {
  std::uint64_t n = 0;
  std::vector<std::int32_t> xadj{0};
  std::vector<std::int32_t> adjncy;

  GraphView view() const {
    auto v = GraphView::create(n, xadj, adjncy);
    if (!v) ADD_FAILURE() << "fixture is not a valid graph view";
    return v.value_or(*GraphView::create(0, zero_, {}));
  }

 private:
  static inline const std::vector<std::int32_t> zero_{0};
};

/// The symmetric graph of an undirected edge list, lists sorted, each vertex listing itself too
/// when `with_diagonal` (as callers pass patterns with their diagonal).
inline Graph from_edges(std::uint64_t n, const std::vector<std::pair<int, int>>& edges,
                        bool with_diagonal = true) {
  std::vector<std::vector<std::int32_t>> lists(n);
  for (auto [a, b] : edges) {
    if (a == b) continue;
    lists[a].push_back(b);
    lists[b].push_back(a);
  }
  Graph g;
  g.n = n;
  for (std::uint64_t v = 0; v < n; ++v) {
    if (with_diagonal) lists[v].push_back(static_cast<std::int32_t>(v));
    std::sort(lists[v].begin(), lists[v].end());
    lists[v].erase(std::unique(lists[v].begin(), lists[v].end()), lists[v].end());
    g.adjncy.insert(g.adjncy.end(), lists[v].begin(), lists[v].end());
    g.xadj.push_back(static_cast<std::int32_t>(g.adjncy.size()));
  }
  return g;
}

inline Graph path(int n) {
  std::vector<std::pair<int, int>> e;
  for (int i = 0; i + 1 < n; ++i) e.emplace_back(i, i + 1);
  return from_edges(static_cast<std::uint64_t>(n), e);
}

/// Vertex 0 joined to every other vertex.
inline Graph star(int n) {
  std::vector<std::pair<int, int>> e;
  for (int i = 1; i < n; ++i) e.emplace_back(0, i);
  return from_edges(static_cast<std::uint64_t>(n), e);
}

inline Graph complete(int n) {
  std::vector<std::pair<int, int>> e;
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) e.emplace_back(i, j);
  }
  return from_edges(static_cast<std::uint64_t>(n), e);
}

/// An Erdős–Rényi-like graph: each pair joined with probability `density`, plus `hubs` vertices
/// joined to most others (so that some are dense for large n).
inline Graph random_graph(std::mt19937_64& rng, int n, double density, int hubs) {
  std::vector<std::pair<int, int>> e;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      const bool hub = i < hubs && u(rng) < 0.9;
      if (hub || u(rng) < density) e.emplace_back(i, j);
    }
  }
  // Relabel so that hubs are not always the lowest vertices.
  std::vector<int> label(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) label[i] = i;
  std::shuffle(label.begin(), label.end(), rng);
  for (auto& [a, b] : e) {
    a = label[a];
    b = label[b];
  }
  return from_edges(static_cast<std::uint64_t>(n), e, u(rng) < 0.5);
}

/// Whether `perm` holds every vertex 0..n-1 exactly once.
inline bool is_permutation(const std::vector<std::int32_t>& perm, std::uint64_t n) {
  if (perm.size() != n) return false;
  std::vector<char> seen(n, 0);
  for (auto v : perm) {
    if (v < 0 || static_cast<std::uint64_t>(v) >= n || seen[v]) return false;
    seen[v] = 1;
  }
  return true;
}

/// Off-diagonal nonzeros of the Cholesky factor of the graph's pattern in the order `perm`, by
/// eliminating a dense boolean matrix: small graphs only.
inline std::uint64_t brute_force_nnz_l(const Graph& g, const std::vector<std::int32_t>& perm) {
  const auto n = static_cast<std::size_t>(g.n);
  std::vector<std::size_t> pos(n);
  for (std::size_t k = 0; k < n; ++k) pos[static_cast<std::size_t>(perm[k])] = k;
  std::vector<char> a(n * n, 0);
  for (std::size_t v = 0; v < n; ++v) {
    for (auto p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
      a[pos[v] * n + pos[static_cast<std::size_t>(g.adjncy[p])]] = 1;
    }
  }
  std::uint64_t count = 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::vector<std::size_t> below;
    for (std::size_t i = k + 1; i < n; ++i) {
      if (a[i * n + k]) below.push_back(i);
    }
    count += below.size();
    for (auto i : below) {
      for (auto j : below) a[i * n + j] = 1;
    }
  }
  return count;
}

}  // namespace kelvo::ordering_core::test
