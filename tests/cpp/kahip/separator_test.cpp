// The wide graph, the vertex separator read off a maximum flow, and the flow refinement of a
// bisection: small fixed cases, the refusals, and properties on random graphs (a separator that
// separates, as small as a maximum matching of the cut edges; a refinement that never cuts more,
// never breaks the balance bound and never touches vertices outside its band).
#include <gtest/gtest.h>

#include <random>

#include "kahip/flow_refine.hpp"
#include "kahip/node_separator.hpp"
#include "kahip/wide_graph.hpp"
#include "kahip_fixtures.hpp"

namespace kelvo::kahip {
namespace {

using namespace test;

TEST(WideGraph, SortsRowsRaisesWeightsCountsCutsOnce) {
  metis::Graph g = toolkit_graph(3, {{0, 2, 4}, {0, 1, 0}, {1, 2, 7}}, {0, 3, -2});
  const WideGraph w = WideGraph::from_graph(g);
  EXPECT_EQ(w.xadj, (std::vector<std::uint64_t>{0, 2, 4, 6}));
  EXPECT_EQ(w.adjncy, (std::vector<std::uint64_t>{1, 2, 0, 2, 0, 1}));
  EXPECT_EQ(w.adjwgt, (std::vector<std::int64_t>{1, 4, 1, 7, 4, 7}));
  EXPECT_EQ(w.vwgt, (std::vector<std::int64_t>{1, 3, 1}));
  EXPECT_EQ(w.cut_weight(Labels{0, 0, 1}), 11);
  EXPECT_EQ(w.cut_weight(Labels{0, 1, 0}), 8);
  EXPECT_EQ(w.cut_weight(Labels{1, 1, 1}), 0);
}

TEST(VertexSeparator, SmallBisections) {
  struct Case {
    const char* name;
    int n;
    Edges edges;
    Labels labels;
    Labels separated;
  };
  // clang-format off
  const Case cases[] = {
      {"one cut edge", 4, {{0, 1}, {1, 2}, {2, 3}}, {0, 0, 1, 1}, {0, 2, 1, 1}},
      {"one vertex against three", 4, {{0, 1}, {0, 2}, {0, 3}}, {0, 1, 1, 1}, {2, 1, 1, 1}},
      {"three vertices against one", 4, {{0, 3}, {1, 3}, {2, 3}}, {0, 0, 0, 1}, {0, 0, 0, 2}},
      // K(2,3) across the cut: the smaller side is the cover.
      {"complete bipartite", 5, {{0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}}, {0, 0, 1, 1, 1},
       {2, 2, 1, 1, 1}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WideGraph w = WideGraph::from_graph(toolkit_graph(c.n, c.edges));
    const auto s = vertex_separator_from_bisection(w, c.labels);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, c.separated);
  }
  // The cover counts vertices, not their weights: the heavy side-0 end of the one cut edge is
  // still the one taken.
  const WideGraph heavy = WideGraph::from_graph(
      toolkit_graph(4, std::vector<WeightedEdge>{{0, 1, 1}, {1, 2, 1}, {2, 3, 1}}, {1, 9, 1, 1}));
  const auto s = vertex_separator_from_bisection(heavy, Labels{0, 0, 1, 1});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (Labels{0, 2, 1, 1}));
}

TEST(VertexSeparator, RefusesWhatItCannotSeparate) {
  const WideGraph w = WideGraph::from_graph(toolkit_graph(3, Edges{{0, 1}, {1, 2}}));
  EXPECT_FALSE(vertex_separator_from_bisection(w, Labels{0, 0, 0}).has_value());
  EXPECT_FALSE(vertex_separator_from_bisection(w, Labels{0, 1}).has_value());
  EXPECT_FALSE(vertex_separator_from_bisection(w, Labels{0, 2, 1}).has_value());
  // Two components, one per side: no cut edge, no boundary.
  const WideGraph apart = WideGraph::from_graph(toolkit_graph(4, Edges{{0, 1}, {2, 3}}));
  EXPECT_FALSE(vertex_separator_from_bisection(apart, Labels{0, 0, 1, 1}).has_value());
  EXPECT_EQ(boundary_vertices(Labels{0, 1, 0, 1}, std::vector<std::uint8_t>{1, 1, 0, 1}, 1),
            (std::vector<std::uint64_t>{1, 3}));
}

// Size of a maximum matching of the cut edges (side 0 to side 1), by augmenting paths.
std::uint64_t cut_matching(const WideGraph& g, const Labels& labels) {
  std::vector<std::int64_t> mate(g.n, -1);
  std::uint64_t size = 0;
  std::vector<char> seen;
  auto augment = [&](auto&& self, std::uint64_t v) -> bool {
    for (std::uint64_t k = g.xadj[v]; k < g.xadj[v + 1]; ++k) {
      const std::uint64_t w = g.adjncy[k];
      if (labels[w] != 1 || seen[w]) continue;
      seen[w] = 1;
      if (mate[w] < 0 || self(self, static_cast<std::uint64_t>(mate[w]))) {
        mate[w] = static_cast<std::int64_t>(v);
        return true;
      }
    }
    return false;
  };
  for (std::uint64_t v = 0; v < g.n; ++v) {
    if (labels[v] != 0) continue;
    seen.assign(g.n, 0);
    if (augment(augment, v)) ++size;
  }
  return size;
}

TEST(VertexSeparator, MinimumCoverOnRandomBisections) {
  std::mt19937_64 rng(124);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const int n = 2 + static_cast<int>(rng() % 40);
    Edges e;
    const int m = static_cast<int>(rng() % (3 * n));
    for (int k = 0; k < m; ++k) {
      const int a = static_cast<int>(rng() % n);
      const int b = static_cast<int>(rng() % n);
      if (a != b) e.emplace_back(a, b);
    }
    const Graph clean = from_edges(n, e, false);  // no repeated edges
    metis::Graph g;
    g.n = n;
    g.xadj = clean.xadj;
    g.adjncy = clean.adjncy;
    g.adjwgt.assign(g.adjncy.size(), 1);
    g.vwgt.assign(n, 1);
    const WideGraph w = WideGraph::from_graph(g);
    Labels labels(n);
    for (auto& l : labels) l = static_cast<std::uint8_t>(rng() % 2);
    const auto s = vertex_separator_from_bisection(w, labels);
    if (w.cut_weight(labels) == 0) {
      EXPECT_FALSE(s.has_value());
      continue;
    }
    ASSERT_TRUE(s.has_value());
    std::uint64_t separator = 0;
    for (std::uint64_t v = 0; v < w.n; ++v) {
      if ((*s)[v] == 2) {
        ++separator;
      } else {
        EXPECT_EQ((*s)[v], labels[v]);
      }
      for (std::uint64_t k = w.xadj[v]; k < w.xadj[v + 1]; ++k) {
        const auto a = (*s)[v];
        const auto b = (*s)[w.adjncy[k]];
        EXPECT_FALSE((a == 0 && b == 1) || (a == 1 && b == 0)) << v << "-" << w.adjncy[k];
      }
    }
    EXPECT_EQ(separator, cut_matching(w, labels));
  }
}

TEST(FlowRefine, LeavesLabelsWhenNothingIsBetter) {
  struct Case {
    const char* name;
    metis::Graph g;
    Labels labels;
  };
  // A cut of weight 1 between 3 and 4 would beat the two edges out of 4, were it balanced.
  const std::vector<WeightedEdge> misplaced = {{0, 1, 5}, {1, 2, 5}, {2, 3, 5}, {3, 4, 1},
                                               {4, 5, 5}, {4, 6, 5}, {5, 6, 5}, {6, 7, 5},
                                               {7, 8, 5}, {8, 9, 5}, {5, 7, 5}};
  const Case cases[] = {
      {"one side only", toolkit_graph(4, Edges{{0, 1}, {1, 2}, {2, 3}}), {0, 0, 0, 0}},
      // Every candidate cuts one edge, like the input.
      {"path", toolkit_graph(4, Edges{{0, 1}, {1, 2}, {2, 3}}), {0, 0, 1, 1}},
      {"wrong length", toolkit_graph(4, Edges{{0, 1}, {1, 2}, {2, 3}}), {0, 1, 1}},
      {"separator label", toolkit_graph(4, Edges{{0, 1}, {1, 2}, {2, 3}}), {0, 2, 1, 1}},
      {"empty", toolkit_graph(0, Edges{}), {}},
      // 4→1 would leave 8 of 12 weight on side 1, above ⌊1.2 × 6⌋ = 7.
      {"better but unbalanced",
       toolkit_graph(10, misplaced, {1, 1, 1, 1, 1, 1, 1, 1, 1, 3}),
       {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Labels labels = c.labels;
    KahipStats stats;
    flow_refine(c.g, labels, stats);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(stats.largest_flow_graph, static_cast<std::uint64_t>(c.g.n));
  }
}

TEST(FlowRefine, MovesTheCutToTheCheaperBalancedEdge) {
  const std::vector<WeightedEdge> misplaced = {{0, 1, 5}, {1, 2, 5}, {2, 3, 5}, {3, 4, 1},
                                               {4, 5, 5}, {4, 6, 5}, {5, 6, 5}, {6, 7, 5},
                                               {7, 8, 5}, {8, 9, 5}, {5, 7, 5}};
  Labels labels = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
  KahipStats stats;
  stats.largest_flow_graph = 50;  // only ever raised
  flow_refine(toolkit_graph(10, misplaced), labels, stats);
  EXPECT_EQ(labels, (Labels{0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(stats.largest_flow_graph, 50u);
}

TEST(FlowRefine, BalanceBoundRoundsDown) {
  // A path of W vertices cut after its first ⌈W/2⌉ by a heavy edge, with a cheap edge `shift`
  // vertices earlier: the move is accepted while side 1 stays within ⌊1.2 × ⌈W/2⌉⌋ (3 for W = 5,
  // not 4; 6 for W = 10; 7 for W = 11).
  for (const auto& [w, shift, accepted] :
       {std::tuple{5, 1, true}, std::tuple{5, 2, false}, std::tuple{10, 1, true},
        std::tuple{10, 2, false}, std::tuple{11, 2, true}, std::tuple{11, 3, false}}) {
    SCOPED_TRACE(::testing::Message() << "W=" << w << " shift=" << shift);
    const int mid = (w + 1) / 2;  // side 0 is 0..mid-1
    std::vector<WeightedEdge> edges;
    for (int i = 0; i + 1 < w; ++i) edges.push_back({i, i + 1, i + 1 == mid - shift ? 1 : 9});
    Labels labels(static_cast<std::size_t>(w), 1);
    for (int i = 0; i < mid; ++i) labels[i] = 0;
    Labels refined = labels;
    KahipStats stats;
    flow_refine(toolkit_graph(w, edges), refined, stats);
    Labels moved = labels;
    for (int i = mid - shift; i < mid; ++i) moved[i] = 1;
    EXPECT_EQ(refined, accepted ? moved : labels);
  }
}

// Paths of unit vertex weights whose edge weights are 9 except the cheap ones listed: which of
// the cheaper cuts the refinement adopts. Each case fails when one rule changes: how far the band
// reaches, which layer is tied to the terminals, and which candidate wins.
TEST(FlowRefine, BandTerminalsAndCandidateChoice) {
  struct Case {
    const char* name;
    int w;
    int side0;                               // vertices 0..side0-1 start on side 0
    std::vector<std::pair<int, int>> cheap;  // (first vertex of the edge, weight)
    std::vector<std::uint8_t> expected;      // the labels after the refinement
  };
  auto split = [](int w, int side0) {
    std::vector<std::uint8_t> l(static_cast<std::size_t>(w), 1);
    for (int v = 0; v < side0; ++v) l[v] = 0;
    return l;
  };
  const Case cases[] = {
      // Boundary 14|15; the cheap edge 12-13 has both ends within two edges: adopted.
      {"cheap edge two edges out", 30, 15, {{12, 1}}, split(30, 13)},
      // 11-12: vertex 11 is three edges out, so the edge is not in the band.
      {"cheap edge three edges out", 30, 15, {{11, 1}}, split(30, 15)},
      // Side 0 reaches only one edge out (vertex 0): the source is tied to it, not to nothing.
      {"short side tied at its own depth", 5, 2, {{2, 1}}, split(5, 3)},
      // Two equally cheap cuts, both balanced: the one nearer the source side stays.
      {"equal cuts keep the source's", 30, 15, {{13, 1}, {15, 1}}, split(30, 14)},
      // The source's cut would leave 7 > ⌊1.2 × 5⌋ on side 1; the sink's is balanced.
      {"unbalanced first candidate", 10, 5, {{2, 1}, {5, 1}}, split(10, 6)},
      {"both unbalanced", 10, 5, {{2, 1}, {6, 1}}, split(10, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WeightedEdge> edges;
    for (int i = 0; i + 1 < c.w; ++i) {
      int weight = 9;
      for (const auto& [first, cheap] : c.cheap) {
        if (first == i) weight = cheap;
      }
      edges.push_back({i, i + 1, weight});
    }
    Labels labels = split(c.w, c.side0);
    KahipStats stats;
    flow_refine(toolkit_graph(c.w, edges), labels, stats);
    EXPECT_EQ(labels, c.expected);
  }
}

TEST(FlowRefine, NeverWorseOnRandomGraphs) {
  std::mt19937_64 rng(126);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const int n = 4 + static_cast<int>(rng() % 60);
    std::vector<WeightedEdge> edges;
    for (int v = 1; v < n; ++v) {
      edges.push_back({v, static_cast<int>(rng() % v), 1 + static_cast<int>(rng() % 4)});
    }
    for (int k = 0; k < n; ++k) {
      const int a = static_cast<int>(rng() % n);
      const int b = static_cast<int>(rng() % n);
      bool dup = a == b;
      for (const auto& e : edges) dup = dup || (e.a == a && e.b == b) || (e.a == b && e.b == a);
      if (!dup) edges.push_back({a, b, 1 + static_cast<int>(rng() % 4)});
    }
    const metis::Graph g = toolkit_graph(n, edges);
    const WideGraph w = WideGraph::from_graph(g);
    Labels labels(static_cast<std::size_t>(n));
    for (int v = 0; v < n; ++v) labels[v] = v < n / 2 ? 0 : 1;
    Labels refined = labels;
    KahipStats stats;
    flow_refine(g, refined, stats);
    if (refined == labels) continue;
    EXPECT_LT(w.cut_weight(refined), w.cut_weight(labels));
    std::int64_t side1 = 0;
    for (int v = 0; v < n; ++v) side1 += refined[v];
    const std::int64_t bound = (12 * ((n + 1) / 2)) / 10;
    EXPECT_LE(std::max<std::int64_t>(side1, n - side1), bound);
    // Only vertices within two edges of the input's cut move.
    std::vector<int> dist(static_cast<std::size_t>(n), 99);
    for (const auto& e : edges) {
      if (labels[e.a] != labels[e.b]) dist[e.a] = dist[e.b] = 0;
    }
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<int> next = dist;
      for (const auto& e : edges) {
        next[e.a] = std::min(next[e.a], dist[e.b] + 1);
        next[e.b] = std::min(next[e.b], dist[e.a] + 1);
      }
      dist = next;
    }
    for (int v = 0; v < n; ++v) {
      if (dist[v] > 2) {
        EXPECT_EQ(refined[v], labels[v]) << v;
      }
    }
  }
}

}  // namespace
}  // namespace kelvo::kahip
