#include "scotch/compress.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "scotch_fixtures.hpp"

namespace kelvo::scotch {
namespace {

using test::Edges;
using test::graph_from_edges;
using Members = std::vector<std::vector<std::int32_t>>;

// Accepts any compression, so that the classes themselves can be inspected.
constexpr double kAlways = 2.0;

// The classes by brute force: vertices with equal (weight, closed list), numbered by lowest member.
Members brute_force_classes(const metis::Graph& g) {
  std::map<std::pair<std::int32_t, std::vector<std::int32_t>>, std::size_t> seen;
  Members classes;
  for (std::int32_t v = 0; v < g.n; ++v) {
    std::vector<std::int32_t> closed(g.neighbours(v).begin(), g.neighbours(v).end());
    closed.push_back(v);
    std::sort(closed.begin(), closed.end());
    auto [it, fresh] = seen.emplace(std::make_pair(g.vwgt[v], closed), classes.size());
    if (fresh) classes.emplace_back();
    classes[it->second].push_back(v);
  }
  return classes;
}

TEST(CompressGraph, ClassesAndDeclines) {
  struct Case {
    std::string name;
    metis::Graph graph;
    double ratio;
    std::optional<Members> classes;  // nothing: declined
  };
  const std::vector<Case> cases = {
      {"empty", graph_from_edges(0, {}), kAlways, std::nullopt},
      {"one vertex reaches the ratio", graph_from_edges(1, {}), 0.7, std::nullopt},
      {"complete graph is one class", graph_from_edges(5, test::complete_edges(5)), 0.7,
       Members{{0, 1, 2, 3, 4}}},
      {"star leaves differ", graph_from_edges(6, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}}), 0.7,
       std::nullopt},
      {"path", graph_from_edges(5, test::path_edges(5)), 0.7, std::nullopt},
      // 0 and 2 share the open neighbourhood {1, 3} but are not adjacent.
      {"equal open lists do not merge", graph_from_edges(4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}),
       kAlways, Members{{0}, {1}, {2}, {3}}},
      {"unequal weights do not merge", graph_from_edges(3, test::complete_edges(3), {1, 2, 1}),
       kAlways, Members{{0, 2}, {1}}},
      // A triangle with a pendant: 0 and 1 see {0, 1, 2}; 2 also sees 3.
      {"twins beside a pendant", graph_from_edges(4, {{0, 1}, {0, 2}, {1, 2}, {2, 3}}), kAlways,
       Members{{0, 1}, {2}, {3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<CompressedGraph> r = compress_graph(c.graph, c.ratio);
    ASSERT_EQ(r.has_value(), c.classes.has_value());
    if (r) {
      EXPECT_EQ(r->vertex_map, *c.classes);
    }
  }
}

// A path of cliques ("supernodes") whose sizes are `sizes`, neighbouring cliques joined
// completely: every clique is one class.
metis::Graph clique_path(const std::vector<int>& sizes) {
  std::vector<int> first{0};
  for (int s : sizes) first.push_back(first.back() + s);
  Edges e;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    for (int a = first[k]; a < first[k + 1]; ++a) {
      for (int b = a + 1; b < first[k + 1]; ++b) e.emplace_back(a, b);
      if (k + 1 < sizes.size())
        for (int b = first[k + 1]; b < first[k + 2]; ++b) e.emplace_back(a, b);
    }
  }
  return graph_from_edges(first.back(), e);
}

TEST(CompressGraph, RatioThresholdOnTenVertices) {
  // 7 classes of 10 vertices: 0.7 reaches the ratio and is declined; 6 classes are kept.
  EXPECT_FALSE(compress_graph(clique_path({2, 2, 2, 1, 1, 1, 1}), 0.7).has_value());
  const auto r = compress_graph(clique_path({2, 2, 2, 2, 1, 1}), 0.7);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->vertex_map.size(), 6u);
}

TEST(CompressGraph, CompressedGraphWeightsAndEdges) {
  // Cliques of 3, 2 and 1 on a path: class weights are the sizes, edge weights the products.
  const auto r = compress_graph(clique_path({3, 2, 1}), kAlways);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->vertex_map, (Members{{0, 1, 2}, {3, 4}, {5}}));
  const metis::Graph& c = r->graph;
  EXPECT_EQ(c.n, 3);
  EXPECT_EQ(c.vwgt, (std::vector<std::int32_t>{3, 2, 1}));
  EXPECT_EQ(c.xadj, (std::vector<std::int32_t>{0, 1, 3, 4}));
  EXPECT_EQ(c.adjncy, (std::vector<std::int32_t>{1, 0, 2, 1}));
  EXPECT_EQ(c.adjwgt, (std::vector<std::int32_t>{6, 6, 2, 2}));

  // The complete graph: one vertex of weight n without edges.
  const auto k = compress_graph(graph_from_edges(6, test::complete_edges(6)), 0.7);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->graph.n, 1);
  EXPECT_EQ(k->graph.vwgt, (std::vector<std::int32_t>{6}));
  EXPECT_EQ(k->graph.xadj, (std::vector<std::int32_t>{0, 0}));
}

TEST(CompressGraph, ThreeUnknownsPerGridNodeCompressToTheNodeGraph) {
  for (auto [kx, ky, kz] : {std::tuple{9, 7, 1}, std::tuple{5, 4, 3}}) {
    const int nodes = kx * ky * kz;
    const Edges node_edges = test::grid_edges(kx, ky, kz);
    const metis::Graph g = graph_from_edges(3 * nodes, test::blow_up(nodes, node_edges, 3));
    const auto r = compress_graph(g, 0.7);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->graph.n, nodes);  // 2n/3 vertices compressed away
    // The compressed graph is the node graph, every edge weighing 3 · 3.
    const metis::Graph expect = graph_from_edges(nodes, node_edges, std::vector(nodes, 3));
    EXPECT_EQ(r->graph.xadj, expect.xadj);
    EXPECT_EQ(r->graph.adjncy, expect.adjncy);
    EXPECT_EQ(r->graph.vwgt, expect.vwgt);
    EXPECT_EQ(r->graph.adjwgt, std::vector<std::int32_t>(expect.adjncy.size(), 9));
    for (int v = 0; v < nodes; ++v) {
      EXPECT_EQ(r->vertex_map[static_cast<std::size_t>(v)],
                (std::vector<std::int32_t>{3 * v, 3 * v + 1, 3 * v + 2}));
    }
  }
}

TEST(CompressGraph, ClassesMatchBruteForceOnRandomGraphsWithPlantedTwins) {
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 60; ++round) {
    const int nodes = 5 + static_cast<int>(rng() % 40);
    const int dofs = 1 + static_cast<int>(rng() % 3);
    Edges e = test::blow_up(nodes, test::random_edges(rng, nodes, 3.0), dofs);
    // A few stray edges break some of the planted classes apart.
    const int n = nodes * dofs;
    for (int k = 0; k < static_cast<int>(rng() % 4); ++k) {
      e.emplace_back(static_cast<int>(rng() % static_cast<std::uint64_t>(n)),
                     static_cast<int>(rng() % static_cast<std::uint64_t>(n)));
    }
    std::vector<std::int32_t> w(static_cast<std::size_t>(n));
    for (auto& x : w) x = 1 + static_cast<std::int32_t>(rng() % 4 == 0);
    const metis::Graph g = graph_from_edges(n, e, w);
    const auto r = compress_graph(g, kAlways);
    ASSERT_TRUE(r.has_value());
    const Members expect = brute_force_classes(g);
    ASSERT_EQ(r->vertex_map, expect) << "round " << round;
    EXPECT_EQ(r->graph.vwgt, compressed_vertex_weights(expect, g));
    // Every original edge between two classes is counted once in each direction.
    std::vector<std::size_t> cls(static_cast<std::size_t>(n));
    for (std::size_t c = 0; c < expect.size(); ++c)
      for (std::int32_t v : expect[c]) cls[static_cast<std::size_t>(v)] = c;
    std::int64_t between = 0;
    for (std::int32_t v = 0; v < g.n; ++v)
      for (std::int32_t u : g.neighbours(v))
        between += cls[static_cast<std::size_t>(u)] != cls[static_cast<std::size_t>(v)];
    std::int64_t summed = 0;
    for (std::int32_t x : r->graph.adjwgt) summed += x;
    EXPECT_EQ(summed, between);
  }
}

TEST(CompressGraph, VertexWeightsSaturate) {
  const metis::Graph g = graph_from_edges(3, test::complete_edges(3), {0x7fffffff, 5, 1});
  EXPECT_EQ(compressed_vertex_weights(Members{{0, 1}, {2}}, g),
            (std::vector<std::int32_t>{0x7fffffff, 1}));
}

}  // namespace
}  // namespace kelvo::scotch
