// Components and subgraphs: the one-sweep split agrees with building each subgraph on its own.
#include "metis/subgraph.hpp"

#include <gtest/gtest.h>

#include "battery.hpp"

namespace kelvo::metis {
namespace {

// Exact comparison of the five members, so two graphs that differ only in vertex numbering or in
// the order of a neighbour list count as different.
void expect_same_graph(const Graph& a, const Graph& b) {
  EXPECT_EQ(a.n, b.n);
  EXPECT_EQ(a.xadj, b.xadj);
  EXPECT_EQ(a.adjncy, b.adjncy);
  EXPECT_EQ(a.vwgt, b.vwgt);
  EXPECT_EQ(a.adjwgt, b.adjwgt);
}

TEST(Subgraphs, SplitAgreesWithOneSubgraphAtATime) {
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    std::uint64_t r = seed + 6000;
    // At least one vertex, which also keeps the edge probability 1.5 / n below finite.
    const int n = 1 + test::draw(r, 120);
    Graph g = test::working_graph(n, test::random_edges(n, 1.5 / n, seed));
    // Each adjacency entry draws its own weight, so the two directions of an edge can differ and a
    // split that copied the weight of the wrong direction would show.
    for (auto& w : g.adjwgt) w = 1 + test::draw(r, 9);
    for (auto& w : g.vwgt) w = 1 + test::draw(r, 9);
    const Components c = connected_components(g);
    // Component numbers follow the lowest vertex; neighbours share their component.
    std::int32_t seen = 0;
    for (std::int32_t v = 0; v < n; ++v) {
      // Here seen is the number of components met so far: a vertex joins one of them or opens
      // number seen. Numbers 0, 1, 0, 2 pass; 0, 2 fails at the second vertex because 2 > 1.
      ASSERT_LE(c.component[v], seen);
      if (c.component[v] == seen) ++seen;
      for (std::int32_t u : g.neighbours(v)) EXPECT_EQ(c.component[u], c.component[v]);
    }
    EXPECT_EQ(seen, c.count);
    const auto parts = split_into_groups(g, c.component, c.count);
    ASSERT_EQ(parts.size(), static_cast<std::size_t>(c.count));
    for (std::int32_t k = 0; k < c.count; ++k) {
      const Subgraph one = component_subgraph(g, c.component, k);
      expect_same_graph(parts[k].graph, one.graph);
      EXPECT_EQ(parts[k].vertices, one.vertices);
    }
    // Random groups with vertices left out: edges across groups and to outsiders vanish.
    std::vector<std::int32_t> group(static_cast<std::size_t>(n));
    // Values run from -1 to 2; -1 matches none of the three groups, so those vertices are left
    // out.
    for (auto& x : group) x = test::draw(r, 4) - 1;
    const auto groups = split_into_groups(g, group, 3);
    for (std::int32_t k = 0; k < 3; ++k) {
      std::vector<std::int32_t> list;
      // The scan is ascending, so the comparison of vertices below also fixes their order within a
      // group.
      for (std::int32_t v = 0; v < n; ++v) {
        if (group[v] == k) list.push_back(v);
      }
      const Subgraph one = induced_subgraph(g, list);
      expect_same_graph(groups[k].graph, one.graph);
      EXPECT_EQ(groups[k].vertices, list);
    }
  }
}

TEST(Subgraphs, GlobalIdsCompose) {
  const std::vector<std::int32_t> table{10, 11, 12, 13};
  EXPECT_EQ(compose_index_map(std::vector<std::int32_t>{1, 3}, table),
            (std::vector<std::int32_t>{11, 13}));
  // Index 4 is one past the end of the four-entry table and must stop instead of being read.
  EXPECT_THROW((void)compose_index_map(std::vector<std::int32_t>{4}, table), base::Stop);
}

}  // namespace
}  // namespace kelvo::metis
