// The metis ordering end to end: valid, reproducible permutations over a battery of generated
// graphs, components in contiguous ranges, small graphs equal to minimum degree, the statistics'
// rules and the error table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "battery.hpp"
#include "metis/metis.hpp"
#include "metis/subgraph.hpp"
#include "metis/work_meter.hpp"
#include "ordering-core/amd.hpp"
#include "support/core_child_process.hpp"

namespace kelvo::metis {
namespace {

using test::Edges;
using test::NamedGraph;

ordering_core::OrderingResult<NdStats> run(const test::ViewGraph& v,
                                           const MetisOptions& o = MetisOptions{}) {
  auto r = order_metis_with(v.view(), o);
  if (!r) {
    ADD_FAILURE() << r.error().debug();
    return {};
  }
  return std::move(*r);
}

std::string digest(const std::vector<std::int32_t>& perm) {
  std::uint64_t h = 1469598103934665603ULL;
  for (std::int32_t x : perm) h = (h ^ static_cast<std::uint32_t>(x)) * 1099511628211ULL;
  return std::to_string(h) + "/" + std::to_string(perm.size());
}

// Each component of the graph occupies one contiguous range of positions, ranges in the order of
// the components' lowest vertices.
void expect_contiguous_components(const NamedGraph& ng, const std::vector<std::int32_t>& perm) {
  const Graph g = test::working_graph(ng.n, ng.edges);
  const Components c = connected_components(g);
  std::vector<std::int32_t> first(static_cast<std::size_t>(c.count), -1), last(first);
  std::vector<std::int32_t> size(static_cast<std::size_t>(c.count), 0);
  for (std::size_t q = 0; q < perm.size(); ++q) {
    const std::int32_t k = c.component[perm[q]];
    if (first[k] < 0) first[k] = static_cast<std::int32_t>(q);
    last[k] = static_cast<std::int32_t>(q);
    ++size[k];
  }
  std::int32_t next = 0;
  for (std::int32_t k = 0; k < c.count; ++k) {
    EXPECT_EQ(first[k], next) << ng.name << " component " << k;
    EXPECT_EQ(last[k] - first[k] + 1, size[k]) << ng.name << " component " << k;
    next = last[k] + 1;
  }
}

TEST(OrderMetis, BatteryGivesValidReproduciblePermutations) {
  for (const NamedGraph& ng : test::battery()) {
    SCOPED_TRACE(ng.name);
    const auto clean = test::view_graph(ng.n, ng.edges);
    const auto r = run(clean);
    ASSERT_TRUE(ordering_core::test::is_permutation(r.perm, static_cast<std::uint64_t>(ng.n)));
    expect_contiguous_components(ng, r.perm);
    // Repeated neighbours change nothing; a second run gives the same bytes.
    EXPECT_EQ(run(test::view_graph(ng.n, ng.edges, true)).perm, r.perm);
    const auto plain = order_metis(clean.view());
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, r.perm);
    EXPECT_EQ(r.stats.components,
              static_cast<std::uint32_t>(
                  connected_components(test::working_graph(ng.n, ng.edges)).count));
  }
}

TEST(OrderMetis, SameBytesInAnotherProcess) {
  std::string here;
  for (const NamedGraph& ng : test::battery()) {
    here += digest(run(test::view_graph(ng.n, ng.edges)).perm) + ";";
  }
  const auto child = kelvo::test::run_in_child([] {
    std::string out;
    for (const NamedGraph& ng : test::battery()) {
      auto r = order_metis(test::view_graph(ng.n, ng.edges).view());
      out += (r ? digest(*r) : std::string("error")) + ";";
    }
    return out;
  });
  ASSERT_TRUE(child.ok) << child.stderr_text;
  EXPECT_EQ(child.result, here);
}

TEST(OrderMetis, SmallConnectedGraphsAreOneMinimumDegreeLeaf) {
  for (std::uint64_t seed = 0; seed < 60; ++seed) {
    std::uint64_t draws = seed + 5000;
    const int n = 2 + test::draw(draws, 199);
    // A random tree plus random edges: connected, n ≤ 200.
    Edges e = test::random_tree_edges(n, seed);
    const Edges extra = test::random_edges(n, 2.0 / n, seed);
    e.insert(e.end(), extra.begin(), extra.end());
    e = test::relabelled(e, n, seed);
    const auto v = test::view_graph(n, e);
    const auto amd = ordering_core::order_amd(v.view());
    ASSERT_TRUE(amd);
    const auto r = run(test::view_graph(n, e, true));
    EXPECT_EQ(r.perm, *amd) << "n=" << n;
    EXPECT_EQ(r.stats.leaves, 1u);
    EXPECT_EQ(r.stats.levels + r.stats.separator_vertices + r.stats.fm_passes, 0u);
  }
}

TEST(OrderMetis, TrivialGraphs) {
  struct Case {
    int n;
    Edges edges;
    std::vector<std::int32_t> perm;
    NdStats stats;
  };
  const std::vector<Case> cases = {
      {0, {}, {}, {}},
      {1, {}, {0}, {0, 1, 0, 0, 0, 0}},
      {5, {}, {0, 1, 2, 3, 4}, {0, 5, 0, 0, 0, 0}},  // isolated: the identity, no leaf calls
      {3, {{1, 2}}, {0, 2, 1}, {0, 2, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    const auto r = run(test::view_graph(c.n, c.edges));
    ASSERT_TRUE(ordering_core::test::is_permutation(r.perm, static_cast<std::uint64_t>(c.n)));
    if (c.n != 3) {
      EXPECT_EQ(r.perm, c.perm);
    }
    const NdStats& s = r.stats;
    EXPECT_EQ(
        std::vector<std::uint32_t>({s.levels, s.components, s.separator_vertices, s.fm_passes,
                                    s.two_hop_matchings, s.leaves}),
        std::vector<std::uint32_t>({c.stats.levels, c.stats.components, c.stats.separator_vertices,
                                    c.stats.fm_passes, c.stats.two_hop_matchings, c.stats.leaves}))
        << "n=" << c.n;
  }
}

TEST(OrderMetis, StatisticsFollowTheirRules) {
  const std::vector<NamedGraph> graphs = {
      {"grid5_50x50", 2500, test::grid2d_edges(50, 50, false)},
      {"grid7_14", 2744, test::grid3d_edges(14, false)},
      {"geometric_4000", 4000, test::geometric_edges(4000, 0.03, 5)},
  };
  for (const NamedGraph& ng : graphs) {
    SCOPED_TRACE(ng.name);
    MetisOptions o;
    const auto r = run(test::view_graph(ng.n, ng.edges), o);
    const NdStats& s = r.stats;
    EXPECT_EQ(s.components, 1u);
    EXPECT_GT(s.separator_vertices, 0u);
    EXPECT_GT(s.leaves, 0u);
    EXPECT_GT(s.levels, 0u);
    // Each multilevel step counts init_tries + 1 refinements on its coarsest graph and one per
    // level kept.
    ASSERT_EQ(s.fm_passes % o.fm_passes, 0u);
    const std::uint32_t calls = s.fm_passes / o.fm_passes;
    ASSERT_GE(calls, s.levels);
    EXPECT_EQ((calls - s.levels) % (o.init_tries + 1), 0u);
    const std::uint32_t steps = (calls - s.levels) / (o.init_tries + 1);
    EXPECT_LE(s.two_hop_matchings, s.levels + steps);
    // Separator vertices and leaf vertices together are at most every vertex.
    EXPECT_LE(s.separator_vertices, static_cast<std::uint32_t>(ng.n));
  }
  // A star: its lone leaves pair through the centre (two-hop matching counted), the centre alone
  // separates, and every leaf is then a component of one vertex, never a leaf ordering.
  const auto star = run(test::view_graph(5001, test::star_edges(5000)));
  EXPECT_GT(star.stats.two_hop_matchings, 0u);
  EXPECT_EQ(star.stats.separator_vertices, 1u);
  EXPECT_EQ(star.stats.leaves, 0u);
  EXPECT_EQ(star.perm.back(), 0);
}

TEST(OrderMetis, SeparatorsComeAfterBothParts) {
  // On a long path every multilevel step takes a separator out of the middle; the last position
  // belongs to a vertex whose removal leaves two non-empty pieces.
  const int n = 5000;
  const auto r = run(test::view_graph(n, test::path_edges(n)));
  const std::int32_t last = r.perm.back();
  EXPECT_GT(last, 0);
  EXPECT_LT(last, n - 1);
  EXPECT_GT(r.stats.separator_vertices, 0u);
}

TEST(OrderMetis, SeparatorVerticesAreNumberedInAscendingOrder) {
  // With leaves of up to three quarters of the graph only the top step searches a separator;
  // the separator then holds the last positions, its vertices in ascending number.
  const std::vector<NamedGraph> graphs = {
      {"grid5_20x20", 400, test::grid2d_edges(20, 20, false)},
      {"grid9_24x24", 576, test::grid2d_edges(24, 24, true)},
      {"geometric_800", 800, test::geometric_edges(800, 0.08, 3)},
  };
  for (const NamedGraph& ng : graphs) {
    SCOPED_TRACE(ng.name);
    MetisOptions o;
    o.leaf_size = static_cast<std::uint32_t>(ng.n * 3 / 4);
    const auto r = run(test::view_graph(ng.n, ng.edges), o);
    const auto s = static_cast<std::ptrdiff_t>(r.stats.separator_vertices);
    ASSERT_GE(s, 2);
    EXPECT_TRUE(std::is_sorted(r.perm.end() - s, r.perm.end()));
  }
}

TEST(OrderMetis, ComponentsShareOneGeneratorInAscendingOrder) {
  // Two grids side by side, each large enough for multilevel steps. The first component is
  // ordered first, from the generator's initial state, so its range equals its ordering alone;
  // the second continues the same generator, so its range differs from its ordering alone.
  const int n1 = 900, n2 = 625;
  const Edges a = test::grid2d_edges(30, 30, false), b = test::grid2d_edges(25, 25, false);
  const auto both = run(test::view_graph(n1 + n2, test::disjoint_union(a, n1, b)));
  const auto first = run(test::view_graph(n1, a));
  auto second = run(test::view_graph(n2, b)).perm;
  for (auto& v : second) v += n1;
  ASSERT_EQ(both.perm.size(), static_cast<std::size_t>(n1 + n2));
  EXPECT_TRUE(std::equal(first.perm.begin(), first.perm.end(), both.perm.begin()));
  EXPECT_FALSE(std::equal(second.begin(), second.end(), both.perm.begin() + n1));
}

TEST(OrderMetis, ErrorTable) {
  // Not symmetric: 0 lists 1 but 1 does not list 0 (self loops and repeats aside).
  const std::vector<std::int32_t> xadj{0, 3, 4};
  const std::vector<std::int32_t> adj{0, 1, 1, 1};
  const auto view = ordering_core::GraphView::create(2, xadj, adj);
  ASSERT_TRUE(view);
  EXPECT_EQ(order_metis(*view).error(), ordering_core::OrderingError::non_symmetric());
  // Options no caller uses and the ordering does not implement are refused, not ignored.
  const auto ok = test::view_graph(4, test::path_edges(4));
  MetisOptions dense;
  dense.dense_quotient = true;
  EXPECT_EQ(order_metis_with(ok.view(), dense).error().debug(),
            "Internal(\"metis dense_quotient is not implemented\")");
  MetisOptions fine_separator;
  fine_separator.coarse_separator = false;
  EXPECT_EQ(order_metis_with(ok.view(), fine_separator).error().debug(),
            "Internal(\"metis without coarse_separator is not implemented\")");
}

TEST(OrderMetis, OptionsChangeTheOrderingButNotItsValidity) {
  const NamedGraph ng{"grid9_40", 1600, test::grid2d_edges(40, 40, true)};
  const auto v = test::view_graph(ng.n, ng.edges);
  for (std::uint64_t seed : {1u, 2u, 77u}) {
    for (std::uint32_t leaf : {0u, 1u, 30u}) {
      MetisOptions o;
      o.seed = seed;
      o.leaf_size = leaf;
      o.coarsen_to = leaf == 0 ? 0 : 60;
      const auto r = run(v, o);
      EXPECT_TRUE(ordering_core::test::is_permutation(r.perm, 1600u));
    }
  }
}

}  // namespace
}  // namespace kelvo::metis

namespace kelvo::metis {
namespace {

// Work per vertex and adjacency entry of the whole ordering, as counted by the toolkit's loops.
double work_per_unit(int n, const Edges& e) {
  const auto v = test::view_graph(n, e);
  WorkMeter meter;
  const auto r = order_metis(v.view());
  EXPECT_TRUE(r.has_value());
  return static_cast<double>(meter.units()) / (static_cast<double>(n) + 2.0 * e.size());
}

TEST(OrderMetisScaling, StarsBipartiteHubsAndIsolatedVerticesStayLinear) {
  struct Case {
    const char* name;
    int small_n, large_n;
    Edges (*edges)(int n);
  };
  const Case cases[] = {
      {"star", 25001, 100001, [](int n) { return test::star_edges(n - 1); }},
      {"k2n", 25002, 100002, [](int n) { return test::k2n_edges(n - 2); }},
      {"isolated", 250000, 1000000, [](int) { return Edges{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double small = work_per_unit(c.small_n, c.edges(c.small_n));
    const double large = work_per_unit(c.large_n, c.edges(c.large_n));
    // Four times the graph: a quadratic step would show as four times the work per unit.
    EXPECT_LT(large, 1.25 * small) << small << " vs " << large;
    EXPECT_LT(large, 100.0);
  }
}

}  // namespace
}  // namespace kelvo::metis
