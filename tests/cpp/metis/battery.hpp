// Generated graphs of the nested-dissection tests: a named battery of structural edge cases and
// random families, all drawn from fixed seeds so every run sees the same graphs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "metis/graph.hpp"
#include "metis/random.hpp"
#include "ordering-core/graph_fixtures.hpp"
#include "support/edge_lists.hpp"

namespace kelvo::metis::test {

using Edges = std::vector<std::pair<int, int>>;
using ordering_core::test::from_edges;
using ViewGraph = ordering_core::test::Graph;

inline double unit(std::uint64_t& rng) {
  return static_cast<double>(splitmix64::next(rng) >> 11) * 0x1.0p-53;
}

inline int draw(std::uint64_t& rng, int k) {
  return static_cast<int>(splitmix64::below(rng, static_cast<std::uint64_t>(k)));
}

using kelvo::test::complete_edges;
using kelvo::test::cycle_edges;
using kelvo::test::path_edges;

/// Centre 0 joined to `leaves` leaves.
inline Edges star_edges(int leaves) {
  Edges e;
  for (int i = 1; i <= leaves; ++i) e.emplace_back(0, i);
  return e;
}

/// K(2, leaves): vertices 0 and 1 joined to each of the leaves 2..leaves+1.
inline Edges k2n_edges(int leaves) {
  Edges e;
  for (int i = 2; i < leaves + 2; ++i) {
    e.emplace_back(0, i);
    e.emplace_back(1, i);
  }
  return e;
}

/// An nx × ny grid; `nine` adds the diagonals (9-point stencil) to the 5-point one.
inline Edges grid2d_edges(int nx, int ny, bool nine) {
  Edges e;
  auto id = [nx](int x, int y) { return y * nx + x; };
  for (int y = 0; y < ny; ++y) {
    for (int x = 0; x < nx; ++x) {
      if (x + 1 < nx) e.emplace_back(id(x, y), id(x + 1, y));
      if (y + 1 < ny) e.emplace_back(id(x, y), id(x, y + 1));
      if (nine && x + 1 < nx && y + 1 < ny) e.emplace_back(id(x, y), id(x + 1, y + 1));
      if (nine && x > 0 && y + 1 < ny) e.emplace_back(id(x, y), id(x - 1, y + 1));
    }
  }
  return e;
}

/// A k×k×k grid; 7-point stencil, or every neighbour within one step in each axis (27-point).
inline Edges grid3d_edges(int k, bool full) {
  Edges e;
  auto id = [k](int x, int y, int z) { return (z * k + y) * k + x; };
  for (int z = 0; z < k; ++z) {
    for (int y = 0; y < k; ++y) {
      for (int x = 0; x < k; ++x) {
        for (int dz = -1; dz <= 1; ++dz) {
          for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
              const int taxi = std::abs(dx) + std::abs(dy) + std::abs(dz);
              if (taxi == 0 || (!full && taxi != 1)) continue;
              const int a = id(x, y, z);
              const int xx = x + dx, yy = y + dy, zz = z + dz;
              if (xx < 0 || yy < 0 || zz < 0 || xx >= k || yy >= k || zz >= k) continue;
              const int b = id(xx, yy, zz);
              if (a < b) e.emplace_back(a, b);
            }
          }
        }
      }
    }
  }
  return e;
}

/// Points in the unit square joined when closer than `radius` (cell buckets keep it linear).
inline Edges geometric_edges(int n, double radius, std::uint64_t seed) {
  std::uint64_t rng = seed;
  std::vector<double> x(static_cast<std::size_t>(n)), y(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    x[i] = unit(rng);
    y[i] = unit(rng);
  }
  const int cells = std::max(1, static_cast<int>(1.0 / radius));
  std::vector<std::vector<int>> bucket(static_cast<std::size_t>(cells) * cells);
  auto cell = [cells](double t) { return std::min(cells - 1, static_cast<int>(t * cells)); };
  for (int i = 0; i < n; ++i) bucket[cell(y[i]) * cells + cell(x[i])].push_back(i);
  Edges e;
  for (int i = 0; i < n; ++i) {
    const int cx = cell(x[i]), cy = cell(y[i]);
    for (int by = std::max(0, cy - 1); by <= std::min(cells - 1, cy + 1); ++by) {
      for (int bx = std::max(0, cx - 1); bx <= std::min(cells - 1, cx + 1); ++bx) {
        for (int j : bucket[by * cells + bx]) {
          const double dx = x[i] - x[j], dy = y[i] - y[j];
          if (i < j && dx * dx + dy * dy < radius * radius) e.emplace_back(i, j);
        }
      }
    }
  }
  return e;
}

/// A uniformly random recursive tree: vertex i > 0 hangs under a random earlier vertex.
inline Edges random_tree_edges(int n, std::uint64_t seed) {
  std::uint64_t rng = seed;
  Edges e;
  for (int i = 1; i < n; ++i) e.emplace_back(draw(rng, i), i);
  return e;
}

/// Preferential attachment: each new vertex joins `m` endpoints drawn from the edge ends so far.
inline Edges preferential_edges(int n, int m, std::uint64_t seed) {
  std::uint64_t rng = seed;
  Edges e;
  std::vector<int> ends;
  for (int i = 1; i < n; ++i) {
    for (int k = 0; k < m; ++k) {
      const int t = ends.empty() ? 0 : ends[draw(rng, static_cast<int>(ends.size()))];
      if (t == i) continue;
      e.emplace_back(t, i);
      ends.push_back(t);
      ends.push_back(i);
    }
  }
  return e;
}

/// Each pair joined with probability p.
inline Edges random_edges(int n, double p, std::uint64_t seed) {
  std::uint64_t rng = seed;
  Edges e;
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      if (unit(rng) < p) e.emplace_back(i, j);
    }
  }
  return e;
}

/// `b`'s vertices shifted past `na` and appended to `a`.
inline Edges disjoint_union(Edges a, int na, const Edges& b) {
  for (auto [u, v] : b) a.emplace_back(u + na, v + na);
  return a;
}

/// Vertices relabelled by a random permutation (so that structure is not tied to numbering).
inline Edges relabelled(Edges e, int n, std::uint64_t seed) {
  std::uint64_t rng = seed;
  std::vector<int> label(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) label[i] = i;
  for (int k = n; k >= 2; --k) std::swap(label[k - 1], label[draw(rng, k)]);
  for (auto& [a, b] : e) {
    a = label[a];
    b = label[b];
  }
  return e;
}

struct NamedGraph {
  std::string name;
  int n;
  Edges edges;
};

/// The battery the driver tests run over (small and medium sizes; the large star, K(2,n) and
/// isolated-vertex cases have tests of their own).
inline std::vector<NamedGraph> battery() {
  std::vector<NamedGraph> b;
  b.push_back({"empty", 0, {}});
  b.push_back({"one_vertex", 1, {}});
  b.push_back({"isolated_50", 50, {}});
  b.push_back({"path_1000", 1000, path_edges(1000)});
  b.push_back({"cycle_777", 777, cycle_edges(777)});
  b.push_back({"complete_60", 60, complete_edges(60)});
  b.push_back({"complete_300", 300, complete_edges(300)});
  b.push_back({"star_3000", 3001, star_edges(3000)});
  b.push_back({"k2n_3000", 3002, k2n_edges(3000)});
  b.push_back({"grid5_40x30", 1200, grid2d_edges(40, 30, false)});
  b.push_back({"grid9_35x35", 1225, grid2d_edges(35, 35, true)});
  b.push_back({"grid7_12", 1728, grid3d_edges(12, false)});
  b.push_back({"grid27_9", 729, grid3d_edges(9, true)});
  b.push_back({"geometric_2000", 2000, geometric_edges(2000, 0.04, 11)});
  b.push_back({"tree_1500", 1500, random_tree_edges(1500, 12)});
  b.push_back({"preferential_1500", 1500, preferential_edges(1500, 3, 13)});
  {
    Edges mix = grid2d_edges(20, 20, false);
    int n = 400;
    mix = disjoint_union(mix, n, star_edges(300));
    n += 301;
    n += 25;  // isolated vertices
    mix = disjoint_union(mix, n, path_edges(500));
    n += 500;
    b.push_back({"disconnected_mix", n, relabelled(mix, n, 14)});
  }
  return b;
}

/// The view arrays of an edge list, each vertex listing itself (as the dispatch passes patterns);
/// with every third entry repeated in place when `noisy` (the lists stay non-decreasing).
inline ViewGraph view_graph(int n, const Edges& e, bool noisy = false) {
  ViewGraph g = from_edges(static_cast<std::uint64_t>(n), e, true);
  if (!noisy) return g;
  ViewGraph d;
  d.n = g.n;
  for (std::uint64_t v = 0; v < g.n; ++v) {
    for (auto p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
      d.adjncy.push_back(g.adjncy[p]);
      if (p % 3 == 0) d.adjncy.push_back(g.adjncy[p]);
    }
    d.xadj.push_back(static_cast<std::int32_t>(d.adjncy.size()));
  }
  return d;
}

/// The working graph of an edge list.
inline Graph working_graph(int n, const Edges& e) {
  const ViewGraph v = view_graph(n, e);
  return *Graph::from_view(v.view());
}

}  // namespace kelvo::metis::test
