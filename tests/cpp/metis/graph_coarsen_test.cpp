// The working graph, the generator and coarsening: construction rules, reference outputs, and
// the invariants every coarse level must keep on random graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "battery.hpp"
#include "metis/coarsen.hpp"
#include "metis/graph.hpp"
#include "metis/random.hpp"

namespace kelvo::metis {
namespace {

using test::Edges;

TEST(WorkingGraph, DropsSelfLoopsAndRepeatsWithUnitWeights) {
  // 0: [0,0,1,1,2]  1: [0,1]  2: [0,2,2]
  const std::vector<std::int32_t> xadj{0, 5, 7, 10};
  const std::vector<std::int32_t> adj{0, 0, 1, 1, 2, 0, 1, 0, 2, 2};
  const auto view = ordering_core::GraphView::create(3, xadj, adj);
  ASSERT_TRUE(view);
  const auto g = Graph::from_view(*view);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->n, 3);
  EXPECT_EQ(g->xadj, (std::vector<std::int32_t>{0, 2, 3, 4}));
  EXPECT_EQ(g->adjncy, (std::vector<std::int32_t>{1, 2, 0, 0}));
  EXPECT_EQ(g->vwgt, (std::vector<std::int32_t>{1, 1, 1}));
  EXPECT_EQ(g->adjwgt, (std::vector<std::int32_t>{1, 1, 1, 1}));
  EXPECT_TRUE(is_symmetric(*g));
  EXPECT_THROW((void)g->neighbours(3), base::Stop);
  EXPECT_THROW((void)g->edge_weights(-1), base::Stop);
}

TEST(WorkingGraph, SymmetryCheck) {
  struct Case {
    std::vector<std::int32_t> xadj, adj;
    bool symmetric;
  };
  const std::vector<Case> cases = {
      {{0}, {}, true},
      {{0, 1, 2}, {1, 0}, true},
      {{0, 1, 1}, {1}, false},           // 0 → 1 without its mirror
      {{0, 1, 2, 3}, {1, 2, 0}, false},  // a directed triangle
      {{0, 2, 3, 4}, {1, 2, 0, 0}, true},
  };
  for (const Case& c : cases) {
    const auto view = ordering_core::GraphView::create(c.xadj.size() - 1, c.xadj, c.adj);
    ASSERT_TRUE(view);
    EXPECT_EQ(is_symmetric(*Graph::from_view(*view)), c.symmetric);
  }
}

TEST(Splitmix64, ReferenceOutputsAndUniformIndices) {
  // The published generator from state 0 (first outputs of the reference implementation).
  std::uint64_t s = 0;
  EXPECT_EQ(splitmix64::next(s), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(splitmix64::next(s), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(splitmix64::next(s), 0x06C45D188009454FULL);
  // A run starts one step ahead of its seed.
  std::uint64_t a = splitmix64::start(0);
  std::uint64_t b = 0;
  (void)splitmix64::next(b);
  EXPECT_EQ(splitmix64::next(a), splitmix64::next(b));
  // below(1) still consumes a draw.
  std::uint64_t c = 5, d = 5;
  EXPECT_EQ(splitmix64::below(c, 1), 0u);
  (void)splitmix64::next(d);
  EXPECT_EQ(c, d);
  EXPECT_THROW((void)splitmix64::below(c, 0), base::Stop);
  // Indices stay in range and reach every value.
  std::vector<int> hits(7, 0);
  for (int i = 0; i < 700; ++i) ++hits[splitmix64::below(c, 7)];
  for (int h : hits) EXPECT_GT(h, 50);
}

TEST(Splitmix64, RejectsTheBiasedTail) {
  // k = 2^63 + 1: the limit is 2^64 − 1 − ((2^64 − 1) mod k) = 2^63 + 1, so about half the
  // outputs are redrawn; the result equals the first output below the limit, reduced mod k.
  const std::uint64_t k = (std::uint64_t{1} << 63) + 1;
  std::uint64_t s = 3;
  std::uint64_t t = 3;
  std::uint64_t z = splitmix64::next(t);
  while (z >= k) z = splitmix64::next(t);
  EXPECT_EQ(splitmix64::below(s, k), z % k);
  EXPECT_EQ(s, t);
}

// Checks one level against its finer graph: every invariant a later step relies on.
void expect_valid_level(const Graph& fine, const CoarseLevel& level) {
  const Graph& c = level.graph;
  ASSERT_EQ(level.cmap.size(), static_cast<std::size_t>(fine.n));
  ASSERT_EQ(c.xadj.size(), static_cast<std::size_t>(c.n) + 1);
  std::vector<int> members(static_cast<std::size_t>(c.n), 0);
  std::vector<std::int64_t> weight(static_cast<std::size_t>(c.n), 0);
  for (std::int32_t v = 0; v < fine.n; ++v) {
    const std::int32_t cv = level.cmap[v];
    ASSERT_TRUE(cv >= 0 && cv < c.n);
    ++members[cv];
    weight[cv] += fine.vwgt[v];
  }
  for (std::int32_t cv = 0; cv < c.n; ++cv) {
    EXPECT_TRUE(members[cv] == 1 || members[cv] == 2);
    EXPECT_EQ(c.vwgt[cv], weight[cv]);
  }
  // Coarse edge weights are the sums of the fine edges between different coarse vertices.
  std::map<std::pair<int, int>, std::int64_t> expect, got;
  for (std::int32_t v = 0; v < fine.n; ++v) {
    for (std::int32_t p = fine.xadj[v]; p < fine.xadj[v + 1]; ++p) {
      const int a = level.cmap[v], b = level.cmap[fine.adjncy[p]];
      if (a != b) expect[{a, b}] += fine.adjwgt[p];
    }
  }
  for (std::int32_t cv = 0; cv < c.n; ++cv) {
    for (std::int32_t p = c.xadj[cv]; p < c.xadj[cv + 1]; ++p) {
      EXPECT_NE(c.adjncy[p], cv) << "self loop";
      EXPECT_TRUE(got.emplace(std::pair{cv, c.adjncy[p]}, c.adjwgt[p]).second) << "repeat";
    }
  }
  EXPECT_EQ(got, expect);  // also symmetric, since `expect` is
}

TEST(Coarsen, LevelsKeepWeightsAndSymmetryOnRandomGraphs) {
  const MetisOptions options;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    std::uint64_t r = seed * 7919 + 1;
    const int n = 1 + test::draw(r, 400);
    const double p = (1 + test::draw(r, 8)) / static_cast<double>(n);
    const Graph g = test::working_graph(n, test::random_edges(n, p, seed));
    std::uint64_t rng = splitmix64::start(seed);
    std::uint32_t two_hop = 0;
    const auto levels = coarsen(g, options, rng, two_hop);
    const Graph* fine = &g;
    for (const CoarseLevel& level : levels) {
      expect_valid_level(*fine, level);
      EXPECT_LT(level.graph.n, fine->n);
      fine = &level.graph;
    }
    EXPECT_LE(two_hop, levels.size() + 1);
    if (levels.empty()) continue;
    // Equal input, equal levels.
    std::uint64_t rng2 = splitmix64::start(seed);
    std::uint32_t two_hop2 = 0;
    const auto again = coarsen(g, options, rng2, two_hop2);
    ASSERT_EQ(again.size(), levels.size());
    EXPECT_EQ(again.back().cmap, levels.back().cmap);
    EXPECT_EQ(again.back().graph.adjncy, levels.back().graph.adjncy);
    EXPECT_EQ(rng2, rng);
  }
}

TEST(Coarsen, SmallEdgelessAndStarGraphs) {
  const MetisOptions options;  // coarsen_to 120, matching_ratio 0.85
  std::uint64_t rng = 1;
  std::uint32_t two_hop = 0;
  // At most coarsen_to vertices: no level, no draw.
  EXPECT_TRUE(
      coarsen(test::working_graph(120, test::path_edges(120)), options, rng, two_hop).empty());
  EXPECT_EQ(rng, 1u);
  // No edges: matching pairs nothing, two-hop runs and pairs nothing, the level is dropped.
  EXPECT_TRUE(coarsen(test::working_graph(500, {}), options, rng, two_hop).empty());
  EXPECT_EQ(two_hop, 1u);
  // A star: one leaf pairs with the centre, two-hop pairs the other leaves through it.
  const int leaves = 999;
  const Graph star = test::working_graph(leaves + 1, test::star_edges(leaves));
  two_hop = 0;
  const CoarseLevel level = coarsen_once(star, rng, two_hop, options.matching_ratio);
  EXPECT_EQ(two_hop, 1u);
  EXPECT_EQ(level.graph.n, 1 + (leaves - 1 + 1) / 2);
  expect_valid_level(star, level);
}

TEST(Coarsen, DrawsOnlyForRealShuffles) {
  for (int n : {0, 1}) {
    std::uint64_t rng = 42;
    std::uint32_t two_hop = 0;
    const CoarseLevel level = coarsen_once(test::working_graph(n, {}), rng, two_hop, 0.85);
    EXPECT_EQ(rng, 42u);
    EXPECT_EQ(level.graph.n, n);
  }
  // Three vertices: two draws (k = 3, 2), and no two-hop matching even though nothing pairs.
  std::uint64_t rng = 42, ref = 42;
  std::uint32_t two_hop = 0;
  (void)coarsen_once(test::working_graph(3, {}), rng, two_hop, 0.85);
  (void)splitmix64::below(ref, 3);
  (void)splitmix64::below(ref, 2);
  EXPECT_EQ(rng, ref);
  EXPECT_EQ(two_hop, 0u);
}

TEST(Coarsen, TwoHopPairsLoneVerticesInAscendingOrderThroughTheFirstSharedNeighbour) {
  // A star (centre 0) and K(2, n) (hubs 0 and 1): after heavy-edge matching the lone leaves are
  // paired through a hub, each lone leaf in ascending order with the next lone leaf of the hub's
  // list, and coarse numbers follow the lowest member.
  struct Case {
    int n;
    Edges edges;
    int hubs;
  };
  for (const Case& c : {Case{12, test::star_edges(11), 1}, Case{13, test::star_edges(12), 1},
                        Case{14, test::k2n_edges(12), 2}, Case{15, test::k2n_edges(13), 2}}) {
    const Graph g = test::working_graph(c.n, c.edges);
    for (std::uint64_t seed = 0; seed < 10; ++seed) {
      std::uint64_t rng = seed;
      std::uint32_t two_hop = 0;
      const CoarseLevel l = coarsen_once(g, rng, two_hop, 0.85);
      ASSERT_EQ(two_hop, 1u);
      std::vector<int> lone;  // leaves not matched with a hub, ascending
      for (int v = c.hubs; v < c.n; ++v) {
        bool with_hub = false;
        for (int h = 0; h < c.hubs; ++h) with_hub = with_hub || l.cmap[v] == l.cmap[h];
        if (!with_hub) lone.push_back(v);
      }
      for (std::size_t k = 0; k + 1 < lone.size(); k += 2) {
        EXPECT_EQ(l.cmap[lone[k]], l.cmap[lone[k + 1]]) << "leaves " << lone[k];
      }
      if (lone.size() % 2 == 1) {
        const int last = lone.back();
        for (int v = 0; v < c.n; ++v) {
          if (v != last) {
            EXPECT_NE(l.cmap[v], l.cmap[last]);
          }
        }
      }
      // Coarse numbers follow the lowest member.
      std::int32_t next = 0;
      for (int v = 0; v < c.n; ++v) {
        ASSERT_LE(l.cmap[v], next);
        if (l.cmap[v] == next) ++next;
      }
      expect_valid_level(g, l);
    }
  }
}

TEST(Coarsen, HeavyEdgesWinAndTiesGoToTheSmallestNumber) {
  // K4 with the edges 0-1 and 2-3 heavy: whatever vertex is visited first, the pairs are {0,1}
  // and {2,3}. With unit weights the first vertex visited pairs with its smallest neighbour, so
  // coarse vertex 0 (the first visited) always holds vertex 0 or pairs some vertex with 0.
  Graph g = test::working_graph(4, test::complete_edges(4));
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    std::uint64_t rng = seed;
    std::uint32_t two_hop = 0;
    const CoarseLevel unit = coarsen_once(g, rng, two_hop, 0.85);
    ASSERT_EQ(unit.graph.n, 2);
    EXPECT_EQ(unit.cmap[0], 0);
    Graph heavy = g;
    heavy.adjwgt = {5, 1, 1, 5, 1, 1, 1, 1, 5, 1, 1, 5};
    const CoarseLevel l = coarsen_once(heavy, rng, two_hop, 0.85);
    EXPECT_EQ(l.cmap[0], l.cmap[1]);
    EXPECT_EQ(l.cmap[2], l.cmap[3]);
    EXPECT_EQ(l.graph.adjwgt, (std::vector<std::int32_t>{4, 4}));
    EXPECT_EQ(two_hop, 0u);
  }
}

TEST(Coarsen, VisitOrderIsAFisherYatesShuffleFromTheTop) {
  // Four disjoint edges: every degree is 1, so the visit order is the shuffle itself, and each
  // pair's coarse number is the rank of its first member in it. From the state of seed 1 the
  // draws below 8, 7, …, 2 swapping down from the top give the order 2 4 3 0 6 5 1 7.
  const Graph g = test::working_graph(8, {{0, 1}, {2, 3}, {4, 5}, {6, 7}});
  std::uint64_t rng = splitmix64::start(1);
  std::uint32_t two_hop = 0;
  const CoarseLevel l = coarsen_once(g, rng, two_hop, 0.85);
  EXPECT_EQ(l.cmap, (std::vector<std::int32_t>{2, 2, 0, 0, 1, 1, 3, 3}));
}

TEST(Coarsen, ContractionWalksEachPairHigherMemberFirst) {
  // Whatever the visit order, the pairs are {0, 4}, {3, 5} and {1, 2}: the degree-one vertices 4
  // and 5 go first and take 0 and 3, leaving 1 and 2 to each other. The pair {1, 2} meets its
  // coarse neighbours through 2 (towards 3) before 1 (towards 0), and lists them in that order.
  const Graph g = test::working_graph(6, {{0, 4}, {3, 5}, {0, 1}, {1, 2}, {2, 3}});
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    std::uint64_t rng = seed;
    std::uint32_t two_hop = 0;
    const CoarseLevel l = coarsen_once(g, rng, two_hop, 0.85);
    ASSERT_EQ(l.graph.n, 3);
    ASSERT_EQ(l.cmap[1], l.cmap[2]);
    const auto nb = l.graph.neighbours(l.cmap[1]);
    EXPECT_EQ(std::vector<std::int32_t>(nb.begin(), nb.end()),
              (std::vector<std::int32_t>{l.cmap[3], l.cmap[0]}));
  }
}

TEST(Coarsen, RatioBoundariesOfTwoHopMatchingAndOfKeepingALevel) {
  MetisOptions options;
  options.coarsen_to = 0;
  // 20 vertices with k disjoint edges leave 20 − k coarse vertices: 17/20 is exactly the ratio
  // 0.85, which does not exceed it, so two-hop matching runs with two edges but not with three.
  for (const auto& [edges, runs] : {std::pair{2, 1u}, std::pair{3, 0u}}) {
    Edges e;
    for (int k = 0; k < edges; ++k) e.emplace_back(2 * k, 2 * k + 1);
    std::uint64_t rng = 9;
    std::uint32_t two_hop = 0;
    (void)coarsen_once(test::working_graph(20, e), rng, two_hop, options.matching_ratio);
    EXPECT_EQ(two_hop, runs) << edges << " edges";
  }
  // A path of three among 17 isolated vertices: the first level has 19 = 0.95 · 20 vertices and
  // is kept with coarsening going on; the second pairs the remaining edge (18 of 19), the third
  // finds no edge and is dropped.
  std::uint64_t rng = 9;
  std::uint32_t two_hop = 0;
  const auto levels = coarsen(test::working_graph(20, test::path_edges(3)), options, rng, two_hop);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].graph.n, 19);
  EXPECT_EQ(levels[1].graph.n, 18);
}

}  // namespace
}  // namespace kelvo::metis
