// The kahip ordering against our metis nested dissection.
//
// Graphs: 2D 5-point and 3D 7-point grids, and random geometric graphs in the unit square with
// random trees hung on them so that the tree vertices make up 30% of the whole (the case the
// degree-one reduction is for). Each permutation's off-diagonal nnz(L) is counted here by one
// symbolic elimination, the same for both, and each ordering is timed as the best of rounds that
// alternate between the two. Prints a table, then
//   kahip-vs-metis-nd: fill-ratio-geomean=X time-ratio-geomean=Y            (all graphs)
//   kahip-vs-metis-nd-pendant: fill-ratio-geomean=X time-ratio-geomean=Y    (pendant-tree graphs)
// Ratios are kahip over metis: below 1 means kahip is better or faster.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "kahip/kahip.hpp"
#include "metis/metis.hpp"
#include "ordering-core/graph_view.hpp"

namespace {

using namespace kelvo;
using ordering_core::GraphView;
using Perm = std::vector<std::int32_t>;
using Edges = std::vector<std::pair<std::int32_t, std::int32_t>>;

constexpr int kRounds = 3;
constexpr double kPendantShare = 0.3;
/// Mean degree of the geometric cores.
constexpr double kGeometricDegree = 8.0;

struct Adjacency {
  std::string name;
  std::uint64_t n = 0;
  std::vector<std::int32_t> xadj{0};
  std::vector<std::int32_t> adjncy;
  bool pendant = false;
};

void print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// The symmetric pattern of an edge list, each row ascending with the vertex itself (as the
// ordering dispatch passes patterns).
Adjacency from_edges(std::string name, std::uint64_t n, const Edges& edges) {
  Adjacency a;
  a.name = std::move(name);
  a.n = n;
  std::vector<std::int64_t> count(n + 1, 0);
  for (const auto& [u, v] : edges) {
    ++count[u + 1];
    ++count[v + 1];
  }
  for (std::uint64_t v = 0; v < n; ++v) count[v + 1] += count[v] + 1;
  std::vector<std::int32_t> adj(static_cast<std::size_t>(count[n]));
  std::vector<std::int64_t> fill(count.begin(), count.end() - 1);
  for (std::uint64_t v = 0; v < n; ++v) adj[fill[v]++] = static_cast<std::int32_t>(v);
  for (const auto& [u, v] : edges) {
    adj[fill[u]++] = v;
    adj[fill[v]++] = u;
  }
  for (std::uint64_t v = 0; v < n; ++v) {
    const auto begin = adj.begin() + count[v];
    const auto end = adj.begin() + count[v + 1];
    std::sort(begin, end);
    a.adjncy.insert(a.adjncy.end(), begin, std::unique(begin, end));
    a.xadj.push_back(static_cast<std::int32_t>(a.adjncy.size()));
  }
  return a;
}

Adjacency grid(int dims, int m) {
  Edges e;
  const std::int64_t plane = static_cast<std::int64_t>(m) * m;
  const std::int64_t n = dims == 2 ? plane : plane * m;
  for (std::int64_t v = 0; v < n; ++v) {
    const std::int64_t c[3] = {v % m, (v / m) % m, v / plane};
    const std::int64_t stride[3] = {1, m, plane};
    for (int d = 0; d < dims; ++d) {
      if (c[d] + 1 < m) e.emplace_back(v, v + stride[d]);
    }
  }
  const std::string name =
      dims == 2 ? base::cat("grid2d-", m, "x", m) : base::cat("grid3d-", m, "x", m, "x", m);
  return from_edges(name, static_cast<std::uint64_t>(n), e);
}

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  std::int32_t below(std::int64_t k) { return static_cast<std::int32_t>(next() % k); }
};

// Points in the unit square joined when closer than the radius of mean degree 8 (cell buckets
// keep it linear), then random trees: each further vertex hangs under a random earlier vertex of
// the core or of the trees, until the trees hold 30% of the vertices.
Adjacency geometric_with_trees(std::int32_t n, std::uint64_t seed) {
  Rng rng{seed * 0x9E3779B97F4A7C15ull + 1};
  const auto core = static_cast<std::int32_t>(std::lround(n * (1.0 - kPendantShare)));
  const double radius = std::sqrt(kGeometricDegree / (M_PI * core));
  std::vector<double> x(core), y(core);
  for (std::int32_t i = 0; i < core; ++i) {
    x[i] = rng.unit();
    y[i] = rng.unit();
  }
  const int cells = std::max(1, static_cast<int>(1.0 / radius));
  auto cell = [cells](double t) { return std::min(cells - 1, static_cast<int>(t * cells)); };
  std::vector<std::vector<std::int32_t>> bucket(static_cast<std::size_t>(cells) * cells);
  for (std::int32_t i = 0; i < core; ++i) bucket[cell(y[i]) * cells + cell(x[i])].push_back(i);
  Edges e;
  for (std::int32_t i = 0; i < core; ++i) {
    const int cx = cell(x[i]), cy = cell(y[i]);
    for (int by = std::max(0, cy - 1); by <= std::min(cells - 1, cy + 1); ++by) {
      for (int bx = std::max(0, cx - 1); bx <= std::min(cells - 1, cx + 1); ++bx) {
        for (const std::int32_t j : bucket[by * cells + bx]) {
          const double dx = x[i] - x[j], dy = y[i] - y[j];
          if (i < j && dx * dx + dy * dy < radius * radius) e.emplace_back(i, j);
        }
      }
    }
  }
  for (std::int32_t v = core; v < n; ++v) e.emplace_back(rng.below(v), v);
  Adjacency a = from_edges(base::cat("geometric-trees-", n), static_cast<std::uint64_t>(n), e);
  a.pendant = true;
  return a;
}

// Off-diagonal nonzeros of L in the order `perm`, by walking each row's subtree of the
// elimination tree.
std::uint64_t nnz_l(const Adjacency& g, const Perm& perm) {
  const std::size_t n = g.n;
  std::vector<std::int64_t> pos(n), parent(n, -1), mark(n, -1);
  for (std::size_t k = 0; k < n; ++k) pos[perm[k]] = static_cast<std::int64_t>(k);
  std::uint64_t count = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const auto kk = static_cast<std::int64_t>(k);
    const std::int32_t i = perm[k];
    mark[k] = kk;
    for (std::int32_t q = g.xadj[i]; q < g.xadj[i + 1]; ++q) {
      for (std::int64_t p = pos[g.adjncy[q]]; p < kk && mark[p] != kk; p = parent[p]) {
        if (parent[p] == -1) parent[p] = kk;
        mark[p] = kk;
        ++count;
      }
    }
  }
  return count;
}

using Ordering = std::function<ordering_core::OrderingExpected<Perm>(const GraphView&)>;

struct Measured {
  bool ok = false;
  std::string error;
  Perm perm;
  double best_s = 1e300;
};

void time_once(const Ordering& order, const GraphView& view, Measured& m) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = order(view);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    m.error = r.error().debug();
    return;
  }
  m.ok = true;
  m.best_s = std::min(m.best_s, s);
  m.perm = std::move(*r);
}

struct Geomean {
  double log_fill = 0.0;
  double log_time = 0.0;
  int count = 0;
  void add(double fill, double time) {
    log_fill += std::log(fill);
    log_time += std::log(time);
    ++count;
  }
  std::string line(const char* label) const {
    if (count == 0) return base::cat(label, ": no graph measured\n");
    return base::cat(label, ": fill-ratio-geomean=", base::fixed(std::exp(log_fill / count), 3),
                     " time-ratio-geomean=", base::fixed(std::exp(log_time / count), 3), "\n");
  }
};

}  // namespace

int main() {
  std::vector<Adjacency> graphs;
  graphs.push_back(grid(2, 200));
  graphs.push_back(grid(2, 400));
  graphs.push_back(grid(3, 30));
  graphs.push_back(geometric_with_trees(30000, 1));
  graphs.push_back(geometric_with_trees(100000, 2));
  graphs.push_back(geometric_with_trees(300000, 3));

  const Ordering kahip = [](const GraphView& v) { return kahip::order_kahip(v); };
  const Ordering metis = [](const GraphView& v) { return metis::order_metis(v); };
  print(
      base::cat("graph                       n   nnzL-kahip   nnzL-metis  fill-ratio  "
                "kahip-s  metis-s  time-ratio\n"));
  Geomean all, pendant;
  for (const Adjacency& g : graphs) {
    const auto view = GraphView::create(g.n, g.xadj, g.adjncy);
    if (!view) {
      print(base::cat("skip ", g.name, ": invalid pattern\n"));
      continue;
    }
    Measured mk, mm;
    for (int round = 0; round < kRounds; ++round) {
      time_once(kahip, *view, mk);
      time_once(metis, *view, mm);
    }
    if (!mk.ok) {
      print(base::cat("skip ", g.name, ": kahip ", mk.error, "\n"));
      continue;
    }
    const std::uint64_t fk = nnz_l(g, mk.perm);
    if (!mm.ok) {
      print(base::cat(g.name, "  ", g.n, "  ", fk, "  -  -  ", base::fixed(mk.best_s, 3),
                      "  -  -   (metis: ", mm.error, ")\n"));
      continue;
    }
    const std::uint64_t fm = nnz_l(g, mm.perm);
    const double fill =
        static_cast<double>(fk) / static_cast<double>(std::max<std::uint64_t>(fm, 1));
    const double time = mk.best_s / mm.best_s;
    all.add(fill, time);
    if (g.pendant) pendant.add(fill, time);
    print(base::cat(g.name, "  ", g.n, "  ", fk, "  ", fm, "  ", base::fixed(fill, 3), "  ",
                    base::fixed(mk.best_s, 3), "  ", base::fixed(mm.best_s, 3), "  ",
                    base::fixed(time, 3), "\n"));
  }
  print(all.line("kahip-vs-metis-nd"));
  print(pendant.line("kahip-vs-metis-nd-pendant"));
  return 0;
}
