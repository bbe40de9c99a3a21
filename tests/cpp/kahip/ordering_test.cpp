// The kahip ordering end to end: the entry's small cases and keep-ratio threshold, the recursion's
// leaves, components and separator placement, the two separator searches, zero fill on trees,
// the factor of a reduced graph, and the nested-dissection battery (a repeatable permutation,
// components in ranges ordered by their lowest surviving vertex, minimum degree exactly where the
// reduction declines on a small connected graph).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <variant>

#include "kahip/cycle.hpp"
#include "kahip/data_reduction.hpp"
#include "kahip/kahip.hpp"
#include "kahip/node_nd.hpp"
#include "kahip_fixtures.hpp"
#include "metis/battery.hpp"
#include "metis/random.hpp"
#include "metis/subgraph.hpp"
#include "ordering-core/amd.hpp"

namespace kelvo::kahip {
namespace {

using namespace test;
namespace oc = ordering_core;
using metis::test::battery;
using metis::test::view_graph;

Perm kahip(const Graph& g, KahipStats* stats = nullptr) {
  KahipStats local;
  auto r = order_kahip_with(g.view(), KahipOptions{}, stats != nullptr ? *stats : local);
  EXPECT_TRUE(r.has_value()) << r.error().debug();
  return r.value_or(Perm{});
}

Perm amd(const Graph& g) {
  auto r = oc::order_amd(g.view());
  EXPECT_TRUE(r.has_value());
  return r.value_or(Perm{});
}

Perm node_nd_of(const Graph& g, KahipStats* stats = nullptr) {
  KahipStats local;
  auto r = node_nd(g.view(), KahipOptions{}, stats != nullptr ? *stats : local);
  EXPECT_TRUE(r.has_value()) << r.error().debug();
  return r.value_or(Perm{});
}

TEST(KahipEntry, SmallCases) {
  EXPECT_EQ(order_kahip(Graph{}.view()), Perm{});
  EXPECT_EQ(order_kahip(from_edges(3, {{0, 1}, {1, 2}}).view()), (Perm{2, 1, 0}));
  EXPECT_EQ(order_kahip(from_edges(1, {}).view()), (Perm{0}));
  // A cycle keeps every vertex: the dissection orders the input itself.
  const Graph cycle = from_edges(12, cycle_edges(12));
  KahipStats stats;
  EXPECT_EQ(kahip(cycle, &stats), node_nd_of(cycle));
  EXPECT_EQ(stats.nd_vertices, 12u);
}

TEST(KahipEntry, KeepRatioDecidesWhatTheDissectionSees) {
  Edges one = cycle_edges(199);
  one.emplace_back(0, 199);
  Edges two = cycle_edges(198);
  two.emplace_back(0, 198);
  two.emplace_back(5, 199);
  const Graph declined = from_edges(200, one);
  const Graph ahead = from_edges(200, two);
  KahipStats s1, s2;
  EXPECT_EQ(kahip(declined, &s1), node_nd_of(declined));
  EXPECT_EQ(s1.nd_vertices, 200u);
  const Perm p = kahip(ahead, &s2);
  EXPECT_EQ(s2.nd_vertices, 198u);
  // The two pendant vertices come right before the cycle vertices they hang from.
  const auto at = [&p](int v) { return std::find(p.begin(), p.end(), v) - p.begin(); };
  EXPECT_EQ(at(198) + 1, at(0));
  EXPECT_EQ(at(199) + 1, at(5));
}

TEST(KahipRecursion, LeavesAndComponents) {
  // A connected graph of at most 200 vertices is one minimum-degree leaf.
  const Graph grid = from_edges(150, grid_edges(15, 10));
  EXPECT_EQ(node_nd_of(grid), amd(grid));
  // Three components of 100 are three leaves, in the order of their lowest vertex, each in its
  // own range: vertex v of component c is 3k + c.
  Edges three;
  for (int c = 0; c < 3; ++c) {
    for (const auto& [a, b] : grid_edges(10, 10)) three.emplace_back(3 * a + c, 3 * b + c);
  }
  const Graph apart = from_edges(300, three);
  const Perm leaf = amd(from_edges(100, grid_edges(10, 10)));
  Perm expected;
  for (int c = 0; c < 3; ++c) {
    for (const std::int32_t v : leaf) expected.push_back(3 * v + c);
  }
  KahipStats stats;
  EXPECT_EQ(node_nd_of(apart, &stats), expected);
  EXPECT_EQ(stats.components, 3u);
  EXPECT_EQ(stats.separator_runs, 0u);
}

TEST(KahipRecursion, LeafSizeIsTwoHundred) {
  // A connected grid of 200 vertices is one minimum-degree leaf; one more vertex (joined to two
  // grid vertices, so nothing hangs) makes it a subgraph to dissect.
  for (const int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    Edges e = grid_edges(20, 10);
    if (extra == 1) {
      e.emplace_back(0, 200);
      e.emplace_back(1, 200);
    }
    const Graph g = from_edges(200 + extra, e);
    KahipStats stats;
    const Perm p = node_nd_of(g, &stats);
    ASSERT_TRUE(is_permutation(p, 200 + extra));
    if (extra == 0) {
      EXPECT_EQ(stats.separator_runs, 0u);
      EXPECT_EQ(p, amd(g));
    } else {
      EXPECT_GE(stats.separator_runs, 1u);
    }
  }
}

TEST(KahipRecursion, SeparatorTakesTheLastPositions) {
  // The top-level search of a connected graph runs first on the fresh generator: its separator
  // must fill the last positions in ascending order, side A the first ones.
  const int n = 1600;
  const Graph view = from_edges(n, grid_edges(40, 40));
  const auto g = metis::Graph::from_view(view.view());
  ASSERT_TRUE(g.has_value());
  std::uint64_t rng = metis::splitmix64::start(1);
  KahipStats search_stats;
  const auto labels = multilevel_vertex_separator(*g, KahipOptions{}, rng, search_stats);
  ASSERT_TRUE(labels.has_value());
  Perm a, s;
  for (int v = 0; v < n; ++v) {
    if ((*labels)[v] == 0) a.push_back(v);
    if ((*labels)[v] == 2) s.push_back(v);
  }
  ASSERT_FALSE(s.empty());
  const Perm p = node_nd_of(view);
  ASSERT_TRUE(is_permutation(p, n));
  EXPECT_TRUE(std::equal(s.begin(), s.end(), p.end() - static_cast<std::ptrdiff_t>(s.size())));
  Perm first(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(a.size()));
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, a);
}

TEST(KahipSearches, CountsFallbackAndDeterminism) {
  const KahipOptions o;
  // One vertex: every vertex lands on side 0, so there is no separator; the fallback is a
  // bisection all the same. Each search counts once.
  const metis::Graph single = toolkit_graph(1, Edges{});
  std::uint64_t rng = metis::splitmix64::start(1);
  KahipStats stats;
  EXPECT_FALSE(multilevel_vertex_separator(single, o, rng, stats).has_value());
  EXPECT_EQ(flow_refined_bisection(single, o, rng, stats).size(), 1u);
  EXPECT_EQ(stats.separator_runs, 2u);
  EXPECT_EQ(stats.largest_flow_graph, 0u);  // no level: no flow refinement

  // Large enough to coarsen: the flow refinement runs once, on the finest graph.
  const Graph view = from_edges(1200, grid_edges(40, 30));
  const metis::Graph g = *metis::Graph::from_view(view.view());
  std::uint64_t r1 = 77, r2 = 77;
  KahipStats s1, s2;
  const Labels b1 = flow_refined_bisection(g, o, r1, s1);
  const Labels b2 = flow_refined_bisection(g, o, r2, s2);
  EXPECT_EQ(b1, b2);
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(s1.largest_flow_graph, 1200u);
  EXPECT_TRUE(std::all_of(b1.begin(), b1.end(), [](std::uint8_t l) { return l <= 1; }));
  const auto v1 = multilevel_vertex_separator(g, o, r1, s1);
  const auto v2 = multilevel_vertex_separator(g, o, r2, s2);
  ASSERT_TRUE(v1.has_value() && v2.has_value());
  EXPECT_EQ(*v1, *v2);
  EXPECT_EQ(s1.separator_runs, 2u);
  for (std::int32_t v = 0; v < g.n; ++v) {
    for (const std::int32_t u : g.neighbours(v)) {
      EXPECT_FALSE((*v1)[v] == 0 && (*v1)[u] == 1) << v << "-" << u;
    }
  }
}

TEST(KahipSearches, ToolkitSettingsOfEffortZero) {
  KahipOptions o;
  o.seed = 42;
  const metis::MetisOptions mo = search_options(o);
  EXPECT_FALSE(mo.dense_threshold.has_value());
  EXPECT_EQ(mo.seed, 42u);
  EXPECT_EQ(mo.matching_ratio, 0.85);
  EXPECT_EQ(mo.imbalance, 0.2);
  EXPECT_EQ(mo.init_tries, 3u);
  EXPECT_EQ(mo.coarsen_to, 120u);
  EXPECT_EQ(mo.leaf_size, 200u);
  EXPECT_EQ(mo.fm_passes, 5u);
  EXPECT_TRUE(mo.coarse_separator);
  EXPECT_FALSE(mo.dense_quotient);
}

TEST(KahipOrdering, RandomTreeOrdersWithoutFill) {
  std::mt19937_64 rng(100000);
  const int n = 100000;
  const Graph tree = from_edges(n, random_tree(rng, n));
  KahipStats stats;
  const Perm p = kahip(tree, &stats);
  ASSERT_TRUE(is_permutation(p, n));
  EXPECT_EQ(nnz_l(tree, p), static_cast<std::uint64_t>(n - 1));
  EXPECT_EQ(stats.nd_vertices, 1u);
}

TEST(KahipOrdering, ReducedFactorPlusRemovedVertices) {
  // Geometric graphs and grids with pendant trees: the whole factor is the core's factor under the
  // reduced ordering plus one entry per removed vertex.
  std::mt19937_64 rng(1201);
  const std::pair<const char*, Edges> cores[] = {
      {"grid", grid_edges(30, 30)},
      {"geometric", metis::test::geometric_edges(900, 0.06, 5)},
  };
  for (const auto& [name, core] : cores) {
    SCOPED_TRACE(name);
    const Graph g = from_edges(1300, with_pendant_trees(rng, core, 900, 400));
    auto red = reduce_graph(g.view(), kKeepRatio);
    ASSERT_TRUE(red.has_value() && std::holds_alternative<ReducedGraph>(*red));
    const ReducedGraph& r = std::get<ReducedGraph>(*red);
    Graph core_graph;
    core_graph.n = r.n;
    core_graph.xadj = r.xadj;
    core_graph.adjncy = r.adjncy;
    const Perm reduced_perm = node_nd_of(core_graph);
    const Perm p = kahip(g);
    EXPECT_EQ(p, *expand_reduced_perm(r, reduced_perm, g.n));
    EXPECT_EQ(nnz_l(g, p), nnz_l(core_graph, reduced_perm) + r.eliminations.size());
  }
}

// The lowest surviving vertex of each component (the lowest vertex when the reduction declines),
// in the input's numbering.
std::vector<std::int32_t> lowest_survivor(const Graph& g, const std::vector<std::int32_t>& comp,
                                          int count) {
  std::vector<std::uint8_t> survives(g.n, 1);
  auto red = reduce_graph(g.view(), kKeepRatio);
  if (red && std::holds_alternative<ReducedGraph>(*red)) {
    for (const Elimination& e : std::get<ReducedGraph>(*red).eliminations) survives[e.vertex] = 0;
  }
  std::vector<std::int32_t> low(static_cast<std::size_t>(count), -1);
  for (std::uint64_t v = 0; v < g.n; ++v) {
    if (survives[v] != 0 && low[comp[v]] < 0) low[comp[v]] = static_cast<std::int32_t>(v);
  }
  return low;
}

TEST(KahipOrdering, Battery) {
  for (const auto& ng : battery()) {
    for (const bool noisy : {false, true}) {
      SCOPED_TRACE(ng.name + (noisy ? " noisy" : ""));
      const Graph g = view_graph(ng.n, ng.edges, noisy);
      const Perm p = kahip(g);
      ASSERT_TRUE(is_permutation(p, g.n));
      EXPECT_EQ(order_kahip(g.view()), p);

      const metis::Graph wg = *metis::Graph::from_view(g.view());
      const metis::Components comps = metis::connected_components(wg);
      const auto low = lowest_survivor(g, comps.component, comps.count);
      // Each component fills one range; ranges follow the lowest surviving vertex.
      std::vector<std::int32_t> range_order;
      for (std::size_t k = 0; k < p.size(); ++k) {
        const std::int32_t c = comps.component[p[k]];
        if (k == 0 || comps.component[p[k - 1]] != c) range_order.push_back(c);
      }
      ASSERT_EQ(range_order.size(), static_cast<std::size_t>(comps.count));
      for (std::size_t k = 1; k < range_order.size(); ++k) {
        EXPECT_LT(low[range_order[k - 1]], low[range_order[k]]);
      }
      auto red = reduce_graph(g.view(), kKeepRatio);
      ASSERT_TRUE(red.has_value());
      const bool declined = std::holds_alternative<ReductionDeclined>(*red);
      if (declined && comps.count == 1 && g.n >= 2 && g.n <= 200) {
        EXPECT_EQ(p, amd(view_graph(ng.n, ng.edges)));  // minimum degree refuses repeats
      }
    }
  }
}

}  // namespace
}  // namespace kelvo::kahip
