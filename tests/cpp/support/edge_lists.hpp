// Edge lists of the small graph families the ordering and partitioning tests build their graphs
// from, vertices numbered from 0. Each list's order is part of the fixture: the graph builders keep
// it, so a test's graph (and what an ordering makes of it) depends on it.
#pragma once

#include <utility>
#include <vector>

namespace kelvo::test {

using IntEdges = std::vector<std::pair<int, int>>;

/// The path 0 – 1 – … – n−1.
inline IntEdges path_edges(int n) {
  IntEdges e;
  for (int i = 0; i + 1 < n; ++i) e.emplace_back(i, i + 1);
  return e;
}

/// The path closed by the edge (n−1, 0). Below three vertices that edge would repeat one or be a
/// self-loop, so the path stays open.
inline IntEdges cycle_edges(int n) {
  IntEdges e = path_edges(n);
  if (n > 2) e.emplace_back(n - 1, 0);
  return e;
}

/// Every pair (i, j), i < j, in row order.
inline IntEdges complete_edges(int n) {
  IntEdges e;
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) e.emplace_back(i, j);
  }
  return e;
}

/// A kx × ky × kz grid with the 7-point stencil (5-point when kz = 1), vertex x + kx·(y + ky·z).
inline IntEdges grid_edges(int kx, int ky, int kz = 1) {
  IntEdges e;
  auto id = [&](int x, int y, int z) { return (z * ky + y) * kx + x; };
  for (int z = 0; z < kz; ++z) {
    for (int y = 0; y < ky; ++y) {
      for (int x = 0; x < kx; ++x) {
        if (x + 1 < kx) e.emplace_back(id(x, y, z), id(x + 1, y, z));
        if (y + 1 < ky) e.emplace_back(id(x, y, z), id(x, y + 1, z));
        if (z + 1 < kz) e.emplace_back(id(x, y, z), id(x, y, z + 1));
      }
    }
  }
  return e;
}

}  // namespace kelvo::test
