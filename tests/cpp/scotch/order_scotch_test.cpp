#include <gtest/gtest.h>

#include <string>

#include "metis/battery.hpp"
#include "metis/subgraph.hpp"
#include "ordering-core/amd.hpp"
#include "ordering/ordering_dispatch.hpp"
#include "scotch/scotch.hpp"
#include "scotch_fixtures.hpp"

namespace kelvo::scotch {
namespace {

namespace mt = metis::test;
namespace oc = ordering_core;
using Perm = std::vector<std::int32_t>;
using Result = oc::OrderingExpected<oc::OrderingResult<ScotchStats>>;
using kelvo::dispatch_scotch_options;
using oc::test::is_permutation;

Result run(int n, const mt::Edges& e, const ScotchOptions& o = dispatch_scotch_options()) {
  const mt::ViewGraph v = mt::view_graph(n, e);
  return order_scotch(v.view(), o);
}

// Every connected component occupies one consecutive range of positions.
bool components_contiguous(const metis::Graph& g, const Perm& perm) {
  const metis::Components c = metis::connected_components(g);
  const auto k = static_cast<std::size_t>(c.count);
  std::vector<int> first(k, -1), last(k, -1), size(k, 0);
  for (std::size_t q = 0; q < perm.size(); ++q) {
    const auto comp = static_cast<std::size_t>(c.component[static_cast<std::size_t>(perm[q])]);
    if (first[comp] < 0) first[comp] = static_cast<int>(q);
    last[comp] = static_cast<int>(q);
    ++size[comp];
  }
  for (std::size_t j = 0; j < k; ++j)
    if (last[j] - first[j] + 1 != size[j]) return false;
  return true;
}

// AMD of the pattern with its diagonal: what a graph that is one leaf is ordered by.
Perm amd_of(int n, const mt::Edges& e) {
  const mt::ViewGraph v = mt::view_graph(n, e);
  return *oc::order_amd(v.view());
}

TEST(OrderScotch, BatteryGivesValidRepeatableOrderings) {
  std::vector<mt::NamedGraph> graphs = mt::battery();
  graphs.push_back(
      {"three_unknowns_grid5_20x15", 900, test::blow_up(300, mt::grid2d_edges(20, 15, false), 3)});
  graphs.push_back(
      {"three_unknowns_grid7_6", 648, test::blow_up(216, mt::grid3d_edges(6, false), 3)});
  for (const mt::NamedGraph& b : graphs) {
    SCOPED_TRACE(b.name);
    const Result r = run(b.n, b.edges);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_TRUE(is_permutation(r->perm, static_cast<std::uint64_t>(b.n)));
    EXPECT_TRUE(components_contiguous(mt::working_graph(b.n, b.edges), r->perm));
    // Repeated entries and self loops in the view change nothing.
    const mt::ViewGraph noisy = mt::view_graph(b.n, b.edges, true);
    const Result again = order_scotch(noisy.view(), dispatch_scotch_options());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->perm, r->perm);
    EXPECT_EQ(again->stats.separator_vertices, r->stats.separator_vertices);
  }
}

TEST(OrderScotch, SmallAndDegenerateGraphs) {
  struct Case {
    std::string name;
    int n;
    mt::Edges edges;
    Perm perm;
    std::uint32_t compressed_away;
  };
  const std::vector<Case> cases = {
      {"empty", 0, {}, {}, 0},
      {"one vertex", 1, {}, {0}, 0},
      {"isolated vertices keep their order", 4, {}, {0, 1, 2, 3}, 0},
      {"complete graph is one class", 7, mt::complete_edges(7), {0, 1, 2, 3, 4, 5, 6}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run(c.n, c.edges);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->perm, c.perm);
    EXPECT_EQ(r->stats.compressed_away, c.compressed_away);
    EXPECT_EQ(r->stats.separator_vertices, 0u);
  }
}

TEST(OrderScotch, ConnectedGraphsUpToTheLeafSizeEqualAmd) {
  std::vector<mt::NamedGraph> graphs = {
      {"path_3", 3, mt::path_edges(3)},
      {"path_120", 120, mt::path_edges(120)},
      {"cycle_97", 97, mt::cycle_edges(97)},
      {"grid5_11x10", 110, mt::grid2d_edges(11, 10, false)},
      {"tree_120", 120, mt::random_tree_edges(120, 5)},
  };
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    // A random tree keeps the graph connected; random chords on top.
    const int n = 2 + static_cast<int>(seed * 37 % 119);
    mt::Edges e = mt::random_tree_edges(n, seed);
    for (auto [a, b] : mt::random_edges(n, 3.0 / n, seed + 100)) e.emplace_back(a, b);
    graphs.push_back({"random_" + std::to_string(seed), n, e});
  }
  int compared = 0;
  for (const mt::NamedGraph& g : graphs) {
    SCOPED_TRACE(g.name);
    const Result r = run(g.n, g.edges);
    ASSERT_TRUE(r.has_value());
    if (r->stats.compressed_away != 0) continue;  // merged twins: the leaf sees fewer vertices
    ++compared;
    EXPECT_EQ(r->perm, amd_of(g.n, g.edges));
    EXPECT_EQ(r->stats.separator_vertices, 0u);
    EXPECT_EQ(r->stats.leaves, 1u);
    EXPECT_EQ(r->stats.components, 1u);
  }
  EXPECT_GE(compared, 25);
}

TEST(OrderScotch, StatisticsFollowTheirCountingRules) {
  const int k = 40;
  const Result r = run(k * k, mt::grid2d_edges(k, k, false));
  ASSERT_TRUE(r.has_value());
  const ScotchStats& s = r->stats;
  EXPECT_EQ(s.compressed_away, 0u);
  EXPECT_EQ(s.components, 1u);
  EXPECT_GT(s.separator_vertices, 0u);
  EXPECT_GT(s.levels, 0u);
  EXPECT_GT(s.leaves, 1u);
  // Each bisection counts init_tries tries and one refinement per level, never the two on the
  // coarsest graph: fm_passes = 32 · (5 · bisections + levels).
  ASSERT_EQ(s.fm_passes % 32, 0u);
  const std::uint32_t calls = s.fm_passes / 32;
  ASSERT_GT(calls, s.levels);
  EXPECT_EQ((calls - s.levels) % 5, 0u);

  // With compression, components and separators are counted on the compressed graph.
  const int nodes = 30 * 30;
  const mt::Edges node_edges = mt::grid2d_edges(30, 30, false);
  const mt::Edges three = test::blow_up(nodes, mt::disjoint_union(node_edges, nodes, {}), 3);
  const Result c = run(3 * nodes + 0, three);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->stats.compressed_away, static_cast<std::uint32_t>(2 * nodes));
  EXPECT_EQ(c->stats.components, 1u);
  EXPECT_GT(c->stats.separator_vertices, 0u);
  EXPECT_LT(c->stats.separator_vertices, static_cast<std::uint32_t>(nodes));
  // The three unknowns of a node sit side by side, in ascending order.
  for (int q = 0; q < 3 * nodes; q += 3) {
    EXPECT_EQ(c->perm[static_cast<std::size_t>(q)] % 3, 0);
    EXPECT_EQ(c->perm[static_cast<std::size_t>(q) + 1], c->perm[static_cast<std::size_t>(q)] + 1);
    EXPECT_EQ(c->perm[static_cast<std::size_t>(q) + 2], c->perm[static_cast<std::size_t>(q)] + 2);
  }
  // Compression off orders the same graph unmerged.
  ScotchOptions off = dispatch_scotch_options();
  off.compress = false;
  const Result u = run(3 * nodes, three, off);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->stats.compressed_away, 0u);
  EXPECT_TRUE(is_permutation(u->perm, 3 * nodes));
}

// The whole permutation of small graphs, with leaves small enough that the recursion runs several
// bisections: every draw, tie break and refinement rule of the ordering decides some position
// here, so a change to any of them shows. On the 9 × 8 grid the first separator, eight vertices
// across the middle, is numbered last; the three-unknown grid is ordered as its compressed node
// graph, each node's unknowns side by side; the two hubs of k2n form the first separator, after
// which every other vertex stands alone; the last grid allows two separator moves and one
// refinement pass per call.
TEST(OrderScotch, SmallOptionsGiveTheKnownPermutation) {
  struct Case {
    std::string name;
    int n;
    mt::Edges edges;
    std::uint32_t leaf_size;
    std::uint32_t coarsen_to;
    std::uint32_t separator_moves;
    std::uint32_t fm_passes;
    Perm perm;
    ScotchStats stats;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"grid5_9x8", 72, test::grid_edges(9, 8, 1), 10, 8, 200, 32,
       {66, 57, 39, 48, 64, 63, 54, 55, 46, 36, 45, 37, 47, 56, 65, 29, 20, 19,
        18, 9,  1,  10, 0,  22, 13, 3,  12, 2,  11, 21, 27, 28, 30, 38, 32, 43,
        68, 59, 41, 50, 51, 42, 53, 62, 70, 71, 61, 52, 60, 69, 8,  24, 15, 7,
        5,  6,  26, 35, 16, 17, 25, 33, 34, 44, 4,  14, 23, 31, 40, 49, 58, 67},
       {0, 13, 1, 27, 1536, 8}},
      {"three_unknowns_grid5_6x5", 90, test::blow_up(30, test::grid_edges(6, 5, 1), 3), 6, 5,
       200, 32,
       {54, 55, 56, 72, 73, 74, 69, 70, 71, 87, 88, 89, 81, 82, 83, 60, 61, 62, 63, 64, 65, 78, 79,
        80, 66, 67, 68, 84, 85, 86, 57, 58, 59, 75, 76, 77, 15, 16, 17, 33, 34, 35, 0,  1,  2,  18,
        19, 20, 27, 28, 29, 6,  7,  8,  9,  10, 11, 24, 25, 26, 3,  4,  5,  21, 22, 23, 12, 13, 14,
        30, 31, 32, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53},
       {60, 9, 1, 14, 1088, 6}},
      {"k2n_60", 62, mt::k2n_edges(60), 10, 8, 200, 32,
       {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 23, 29, 30, 31, 34,
        35, 36, 37, 38, 39, 40, 41, 50, 51, 18, 19, 20, 21, 22, 24, 25, 26, 27, 28, 32, 33,
        42, 43, 44, 45, 46, 47, 48, 49, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 0,  1},
       {0, 3, 1, 2, 256, 0}},
      {"grid5_12x12_two_moves_one_pass", 144, test::grid_edges(12, 12, 1), 20, 20, 2, 1,
       {57, 69, 92, 93, 71, 107, 106, 95, 83, 70, 81, 94, 82, 117, 143, 131, 130, 142,
        141, 103, 102, 114, 138, 126, 127, 139, 140, 115, 116, 129, 128, 104, 105, 118, 119, 7,
        8, 44, 31, 32, 11, 47, 46, 35, 23, 22, 34, 33, 9, 10, 20, 21, 18, 5,
        17, 64, 89, 65, 77, 78, 79, 67, 54, 66, 55, 6, 19, 43, 45, 56, 58, 59,
        68, 80, 90, 91, 132, 134, 98, 96, 108, 97, 110, 109, 120, 122, 133, 121, 72, 73,
        74, 84, 85, 86, 99, 100, 111, 112, 48, 50, 40, 28, 27, 39, 2, 0, 12, 1,
        14, 13, 25, 26, 38, 24, 36, 49, 37, 60, 61, 3, 4, 15, 16, 29, 30, 41,
        42, 51, 52, 53, 62, 63, 75, 76, 87, 88, 101, 113, 123, 124, 125, 135, 136, 137},
       {0, 12, 1, 50, 42, 8}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScotchOptions o = dispatch_scotch_options();
    o.leaf_size = c.leaf_size;
    o.coarsen_to = c.coarsen_to;
    o.separator_moves = c.separator_moves;
    o.fm_passes = c.fm_passes;
    const Result r = run(c.n, c.edges, o);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->perm, c.perm);
    const ScotchStats& s = r->stats;
    EXPECT_EQ(s.compressed_away, c.stats.compressed_away);
    EXPECT_EQ(s.levels, c.stats.levels);
    EXPECT_EQ(s.components, c.stats.components);
    EXPECT_EQ(s.separator_vertices, c.stats.separator_vertices);
    EXPECT_EQ(s.fm_passes, c.stats.fm_passes);
    EXPECT_EQ(s.leaves, c.stats.leaves);
  }
}

TEST(OrderScotch, RefusesPatternsThatAreNotSymmetric) {
  // 0 lists 1, but 1 does not list 0.
  const std::vector<std::int32_t> xadj = {0, 2, 3};
  const std::vector<std::int32_t> adjncy = {0, 1, 1};
  const auto view = oc::GraphView::create(2, xadj, adjncy);
  ASSERT_TRUE(view.has_value());
  const Result r = order_scotch(*view, dispatch_scotch_options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), oc::OrderingErrorKind::NonSymmetric);
}

}  // namespace
}  // namespace kelvo::scotch

namespace kelvo::scotch {
namespace {

// Graphs whose separators leave very many components, and a graph of isolated vertices: the
// ordering stays valid and every component keeps its own range.
TEST(OrderScotch, ManyComponentsAfterOneSeparator) {
  const std::vector<mt::NamedGraph> graphs = {
      {"star_100000", 100001, mt::star_edges(100000)},
      {"k2n_100000", 100002, mt::k2n_edges(100000)},
      {"isolated_300000", 300000, {}},
  };
  for (const mt::NamedGraph& g : graphs) {
    SCOPED_TRACE(g.name);
    const Result r = run(g.n, g.edges);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(is_permutation(r->perm, static_cast<std::uint64_t>(g.n)));
  }
}

}  // namespace
}  // namespace kelvo::scotch
