#include "scotch/vertex_separator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "scotch_fixtures.hpp"

namespace kelvo::scotch {
namespace {

using test::Edges;
using test::graph_from_edges;
using Labels = std::vector<std::uint8_t>;

constexpr double kImbalance = 0.05;

bool valid_separator(const metis::Graph& g, const Labels& l) {
  for (std::int32_t v = 0; v < g.n; ++v) {
    if (l[static_cast<std::size_t>(v)] > 2) return false;
    for (std::int32_t u : g.neighbours(v)) {
      if (l[static_cast<std::size_t>(v)] + l[static_cast<std::size_t>(u)] == 1) return false;
    }
  }
  return true;
}

std::int64_t weight_of(const metis::Graph& g, const Labels& l, std::uint8_t label) {
  std::int64_t s = 0;
  for (std::int32_t v = 0; v < g.n; ++v)
    if (l[static_cast<std::size_t>(v)] == label) s += g.vwgt[static_cast<std::size_t>(v)];
  return s;
}

TEST(RefineVertexSeparator, Cases) {
  struct Case {
    std::string name;
    metis::Graph graph;
    Labels labels;
    std::uint32_t moves;
    std::int64_t weight;
    Labels expect;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"empty graph", graph_from_edges(0, {}), {}, 200, 0, {}},
      {"no cut edge keeps the bisection",
       graph_from_edges(6, {{0, 1}, {1, 2}, {3, 4}, {4, 5}}),
       {0, 0, 0, 1, 1, 1}, 200, 0, {0, 0, 0, 1, 1, 1}},
      {"equal parts: part 0's boundary", graph_from_edges(4, test::path_edges(4)),
       {0, 0, 1, 1}, 0, 1, {0, 2, 1, 1}},
      {"lighter part 1's boundary, unrefined", graph_from_edges(7, test::path_edges(7)),
       {0, 0, 0, 0, 1, 1, 1}, 0, 1, {0, 0, 0, 0, 2, 1, 1}},
      // Part 0's heavy boundary vertex 4 moves into part 0 and pulls the lighter 5 in.
      {"a heavy boundary vertex is traded for a lighter one",
       graph_from_edges(10, test::path_edges(10), {1, 1, 1, 1, 5, 2, 2, 2, 2, 2}),
       {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}, 200, 2, {0, 0, 0, 0, 0, 2, 1, 1, 1, 1}},
      // The lighter side's boundary {0} could only leave into part 1, which would then exceed
      // ceil(1.05 · 3 · 0.5) = 2: no move is made.
      {"an improvement beyond the bound is not made", graph_from_edges(3, test::path_edges(3)),
       {0, 1, 1}, 200, 1, {2, 1, 1}},
      // The boundary {1, 2}: 1 moves into part 0 and pulls 3; then 2, whose only neighbour is
      // in the separator, leaves it for part 1 without pulling anything.
      {"the separator shrinks to the cut vertex",
       graph_from_edges(6, {{0, 1}, {1, 3}, {2, 3}, {3, 4}, {4, 5}}),
       {0, 0, 0, 1, 1, 1}, 200, 1, {0, 0, 1, 2, 1, 1}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Labels l = c.labels;
    EXPECT_EQ(refine_vertex_separator(c.graph, l, c.moves, 32, kImbalance), c.weight);
    EXPECT_EQ(l, c.expect);
  }
}

// Small cases where one rule of the move order decides the result: the queue a move is taken
// from, the entry taken from it, and which moves a pass keeps. Each would end differently if that
// rule were changed.
TEST(RefineVertexSeparator, MoveOrderRules) {
  struct Case {
    std::string name;
    metis::Graph graph;
    Labels labels;
    std::uint32_t moves;
    double imbalance;
    std::int64_t weight;
    Labels expect;
  };
  // clang-format off
  const std::vector<Case> cases = {
      // The boundary {1, 2} of the lighter part 1 sits in Q0 with the equal keys 1 - 0: vertex 1
      // goes first; afterwards 2 would overload part 0 (bound 4).
      {"equal keys: the lowest vertex first",
       graph_from_edges(3, test::complete_edges(3), {3, 1, 1}), {0, 1, 1}, 200, 0.5, 1,
       {0, 0, 2}},
      // After 4 moves into part 0 and pulls 2, the parts weigh 3 and 3; Q0's top key 1 is not
      // below Q1's top key 1, so Q0 leads: 1 goes to part 0, and then 2 follows into part 0.
      {"equal part weights and equal top keys: Q0 leads",
       graph_from_edges(5, {{1, 2}, {1, 3}, {2, 4}, {3, 4}}, {3, 1, 2, 1, 2}), {1, 0, 1, 0, 0},
       200, 0.2, 0, {1, 0, 0, 0, 0}},
      // A stale entry surfaces with an outdated key; its vertex no longer touches the queue's
      // part, so it is dropped for good.
      {"a stale entry that cannot move is not re-offered",
       graph_from_edges(5, {{0, 1}, {0, 2}, {0, 3}, {1, 3}, {2, 3}}, {1, 3, 2, 3, 3}),
       {0, 1, 0, 0, 1}, 200, 0.05, 3, {0, 2, 0, 0, 1}},
      // The queue of the lighter part has no valid entry left: the other queue is tried.
      {"an exhausted queue hands over to the other",
       graph_from_edges(5, {{0, 4}, {1, 3}, {1, 4}, {3, 4}}, {1, 1, 3, 2, 3}), {0, 0, 1, 1, 0},
       200, 0.05, 2, {0, 0, 1, 2, 0}},
      // A move that only keeps the separator weight is not kept.
      {"only a strictly lighter separator is kept",
       graph_from_edges(4, {{0, 2}, {0, 3}, {1, 2}}), {1, 0, 0, 1}, 200, 0.2, 1, {1, 0, 2, 1}},
      // Moving 4 into part 0 pulls 3 into the separator; 1, a neighbour of the pulled 3, is
      // offered again with its new key 1, which lets Q0 lead at equal part weights: 1 and then 3
      // join part 0.
      {"the pulled vertices' neighbours are offered again",
       graph_from_edges(5, {{0, 1}, {0, 4}, {1, 3}, {3, 4}}, {1, 1, 3, 2, 2}), {0, 0, 1, 1, 0},
       200, 0.5, 0, {0, 0, 1, 0, 0}},
      {"the moved vertex's neighbours are offered again",
       graph_from_edges(5, {{0, 2}, {1, 4}, {2, 4}, {3, 4}}, {3, 1, 2, 1, 1}), {1, 0, 0, 1, 0},
       200, 0.2, 3, {1, 0, 2, 1, 2}},
      // A vertex pulled into the separator cannot leave it again in the same pass.
      {"pulled vertices stay in the separator for the pass",
       graph_from_edges(4, {{1, 2}, {1, 3}}, {3, 1, 3, 2}), {0, 1, 0, 1}, 200, 0.2, 1,
       {0, 2, 0, 1}},
      // A move whose pulls would leave the other part above the bound is refused.
      {"the part that loses the pulled vertices stays within the bound",
       graph_from_edges(8, {{0, 7}, {1, 4}, {1, 5}, {3, 4}, {4, 6}, {6, 7}},
                        {2, 3, 3, 1, 2, 3, 1, 3}),
       {1, 0, 1, 0, 0, 1, 1, 1}, 200, 0.05, 5, {1, 2, 1, 0, 2, 1, 1, 1}},
      // When the leading queue's first valid move breaks the bound, that entry is dropped and the
      // other queue's first valid move is taken, if it keeps the bound.
      {"an unbalanced move hands over to the other queue",
       graph_from_edges(12, {{0, 7}, {1, 8}, {1, 9}, {1, 10}, {2, 3}, {2, 9}, {3, 4}, {3, 7},
                             {4, 7}, {5, 7}, {8, 9}},
                        {1, 3, 1, 2, 3, 3, 3, 2, 1, 3, 2, 2}),
       {1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0}, 200, 0.05, 6, {1, 0, 0, 2, 1, 0, 0, 2, 0, 0, 2, 0}},
      // ... and when that one breaks the bound too, it is dropped as well.
      {"an unbalanced move of the other queue is dropped too",
       graph_from_edges(14, {{0, 5}, {1, 4}, {1, 10}, {1, 11}, {1, 13}, {3, 5}, {3, 10}, {4, 6},
                             {4, 8}, {4, 9}, {8, 13}, {9, 11}, {10, 12}, {12, 13}},
                        {1, 2, 3, 1, 1, 3, 2, 3, 3, 3, 3, 1, 2, 3}),
       {1, 0, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 1}, 200, 0.05, 10,
       {1, 2, 1, 1, 1, 1, 1, 1, 2, 2, 1, 0, 2, 1}},
      // A stale entry surfaces with an outdated key and is pushed again with its current key.
      {"a stale entry is re-offered with its current key",
       graph_from_edges(28, {{0, 2},   {0, 6},   {0, 16},  {1, 12},  {1, 24},  {2, 8},   {2, 9},
                             {4, 15},  {5, 19},  {6, 13},  {6, 21},  {7, 13},  {7, 20},  {7, 25},
                             {7, 26},  {8, 14},  {8, 16},  {9, 16},  {10, 25}, {11, 13}, {11, 14},
                             {12, 15}, {12, 24}, {13, 17}, {13, 23}, {14, 23}, {14, 24}, {15, 27},
                             {16, 18}, {16, 23}, {17, 19}, {18, 19}, {19, 23}, {19, 26}, {19, 27},
                             {21, 25}, {24, 26}},
                        {1, 2, 3, 1, 1, 1, 2, 1, 1, 2, 1, 1, 2, 2,
                         1, 3, 3, 2, 1, 3, 1, 1, 3, 3, 3, 3, 1, 2}),
       {1, 1, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1}, 200,
       0.2, 8,
       {0, 1, 0, 1, 1, 0, 0, 1, 0, 0, 1, 2, 1, 2, 2, 1, 0, 0, 0, 0, 1, 2, 1, 0, 1, 1, 2, 2}},
      // One move per pass: the only move, 2 into part 0, pulls the heavier 4 and is undone; a
      // second move would have emptied the separator.
      {"a pass makes at most separator_moves moves",
       graph_from_edges(5, {{0, 2}, {0, 4}, {1, 2}, {2, 4}}, {2, 1, 1, 3, 2}), {0, 0, 0, 1, 1},
       1, 0.5, 3, {2, 0, 2, 1, 1}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Labels l = c.labels;
    EXPECT_EQ(refine_vertex_separator(c.graph, l, c.moves, 32, c.imbalance), c.weight);
    EXPECT_EQ(l, c.expect);
  }
}

TEST(RefineVertexSeparator, ZeroPassesGiveTheBoundary) {
  const metis::Graph g = graph_from_edges(10, test::path_edges(10), {1, 1, 1, 1, 5, 2, 2, 2, 2, 2});
  Labels l = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
  EXPECT_EQ(refine_vertex_separator(g, l, 200, 0, kImbalance), 5);
  EXPECT_EQ(l, (Labels{0, 0, 0, 0, 2, 1, 1, 1, 1, 1}));
}

TEST(SeparatorSideWeights, OnlySeparatorVerticesCount) {
  const metis::Graph g =
      graph_from_edges(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {1, 3}}, {1, 2, 4, 8, 16});
  std::vector<std::int64_t> nbw0, nbw1;
  separator_side_weights(g, Labels{0, 2, 2, 1, 1}, nbw0, nbw1);
  EXPECT_EQ(nbw0, (std::vector<std::int64_t>{0, 1, 0, 0, 0}));
  EXPECT_EQ(nbw1, (std::vector<std::int64_t>{0, 8, 8, 0, 0}));
}

// On random graphs and bisections: the result is a valid separator of the returned weight, never
// heavier than the unrefined boundary, and balanced whenever refinement changed it.
TEST(RefineVertexSeparator, PropertiesOnRandomGraphs) {
  std::mt19937_64 rng(36);
  int improved = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const int n = 2 + static_cast<int>(rng() % 120);
    Edges e = test::random_edges(rng, n, 2.0 + static_cast<double>(rng() % 5));
    std::vector<std::int32_t> w(static_cast<std::size_t>(n));
    for (auto& x : w) x = 1 + static_cast<std::int32_t>(rng() % 3);
    const metis::Graph g = graph_from_edges(n, e, w);
    Labels start(static_cast<std::size_t>(n));
    // A bisection by vertex number, cut somewhere near the middle.
    const int cut = n / 4 + static_cast<int>(rng() % static_cast<std::uint64_t>(n / 2 + 1));
    for (int v = 0; v < n; ++v) start[static_cast<std::size_t>(v)] = v < cut ? 0 : 1;

    Labels plain = start;
    const std::int64_t unrefined = refine_vertex_separator(g, plain, 200, 0, kImbalance);
    Labels l = start;
    const std::int64_t refined = refine_vertex_separator(g, l, 200, 32, kImbalance);
    ASSERT_TRUE(valid_separator(g, l));
    EXPECT_EQ(refined, weight_of(g, l, 2));
    EXPECT_EQ(unrefined, weight_of(g, plain, 2));
    EXPECT_LE(refined, unrefined);
    if (refined < unrefined) {
      ++improved;
      const std::int64_t total = weight_of(g, l, 0) + weight_of(g, l, 1) + refined;
      const auto bound =
          static_cast<std::int64_t>(std::ceil(1.05 * static_cast<double>(total) * 0.5));
      EXPECT_LE(std::max(weight_of(g, l, 0), weight_of(g, l, 1)), bound);
    }
    Labels again = start;
    refine_vertex_separator(g, again, 200, 32, kImbalance);
    EXPECT_EQ(again, l);
  }
  // The rounds exercise the moves, not only the initial boundary.
  EXPECT_GT(improved, 20);
}

}  // namespace
}  // namespace kelvo::scotch
