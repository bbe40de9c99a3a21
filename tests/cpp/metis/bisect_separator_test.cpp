// Growing, edge refinement and vertex separators: their documented edge cases, and invariants on
// random graphs checked against brute force where the graphs are small enough.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "battery.hpp"
#include "metis/bisect.hpp"
#include "metis/random.hpp"
#include "metis/refine.hpp"
#include "metis/separator.hpp"

namespace kelvo::metis {
namespace {

using test::Edges;

// Whether the vertices labelled 0 form one connected piece.
bool part0_connected(const Graph& g, const Labels& l) {
  std::vector<std::int32_t> stack;
  std::vector<char> seen(static_cast<std::size_t>(g.n), 0);
  std::int32_t count = 0, total = 0;
  for (std::int32_t v = 0; v < g.n; ++v) total += l[v] == kPart0;
  for (std::int32_t v = 0; v < g.n && stack.empty() && count == 0; ++v) {
    if (l[v] == kPart0) {
      stack.push_back(v);
      seen[v] = 1;
    }
  }
  while (!stack.empty()) {
    const std::int32_t x = stack.back();
    stack.pop_back();
    ++count;
    for (std::int32_t u : g.neighbours(x)) {
      if (l[u] == kPart0 && !seen[u]) {
        seen[u] = 1;
        stack.push_back(u);
      }
    }
  }
  return count == total;
}

bool valid_separator(const Graph& g, const Labels& l) {
  for (std::int32_t v = 0; v < g.n; ++v) {
    for (std::int32_t u : g.neighbours(v)) {
      if (l[v] + l[u] == 1 && l[v] != kSeparatorLabel && l[u] != kSeparatorLabel) return false;
    }
  }
  return true;
}

TEST(Growing, GreedyAndBreadthFirstOnRandomGraphs) {
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    std::uint64_t r = seed + 1000;
    const int n = 1 + test::draw(r, 150);
    const Graph g = test::working_graph(n, test::geometric_edges(n, 0.2, seed));
    const std::int64_t target = n / 2;
    for (int kind = 0; kind < 2; ++kind) {
      std::uint64_t rng = seed, one_draw = seed;
      (void)splitmix64::below(one_draw, static_cast<std::uint64_t>(n));
      const Labels l =
          kind == 0 ? grow_greedy_bisection(g, rng, target) : grow_bfs_bisection(g, rng, target);
      EXPECT_EQ(rng, one_draw) << "growing draws exactly once";
      ASSERT_EQ(l.size(), static_cast<std::size_t>(n));
      EXPECT_TRUE(part0_connected(g, l));
      const std::int64_t w0 = part_weight(g, l, kPart0);
      EXPECT_EQ(w0 + part_weight(g, l, kPart1), n);
      // Unit weights: part 0 reaches the target exactly unless its component runs out first;
      // greedy always holds its seed.
      EXPECT_LE(w0, std::max<std::int64_t>(target, 1));
      if (kind == 0) {
        EXPECT_GE(w0, 1);
      }
    }
  }
}

TEST(Growing, TargetZeroAndEmptyGraph) {
  const Graph g = test::working_graph(10, test::path_edges(10));
  std::uint64_t rng = 3;
  EXPECT_EQ(part_weight(g, grow_greedy_bisection(g, rng, 0), kPart0), 1);
  EXPECT_EQ(part_weight(g, grow_bfs_bisection(g, rng, 0), kPart0), 0);
  const Graph empty = test::working_graph(0, {});
  const std::uint64_t before = rng;
  EXPECT_TRUE(grow_greedy_bisection(empty, rng, 5).empty());
  EXPECT_TRUE(grow_bfs_bisection(empty, rng, 5).empty());
  EXPECT_EQ(rng, before);
}

TEST(Growing, GreedyTiesKeepTheFirstFrontierEntryAndRemovalSwapsTheLastIn) {
  // A star grown from its centre: the leaves join the frontier as [1, 2, 3, 4], all with gain 1.
  // Leaf 1 is taken (a later equal gain never replaces the choice), leaf 4 moves into its place,
  // and so is taken next: part 0 is {0, 1, 4}.
  const Graph g = test::working_graph(5, test::star_edges(4));
  // The first generator state whose one draw picks the centre as the seed.
  std::uint64_t rng = 0;
  for (std::uint64_t probe = rng; splitmix64::below(probe, 5) != 0; probe = ++rng) {
  }
  EXPECT_EQ(grow_greedy_bisection(g, rng, 3), (Labels{0, 0, 1, 1, 0}));
}

TEST(Measures, CutWeightAndBound) {
  Graph g = test::working_graph(4, test::cycle_edges(4));  // 0:[1,3] 1:[0,2] 2:[1,3] 3:[0,2]
  g.adjwgt = {2, 7, 2, 3, 3, 5, 7, 5};
  g.vwgt = {1, 2, 3, 4};
  struct Case {
    Labels labels;
    std::int32_t cut;
    std::int64_t w0;
  };
  for (const Case& c : std::vector<Case>{{{0, 0, 0, 0}, 0, 10},
                                         {{0, 1, 1, 1}, 9, 1},
                                         {{0, 0, 1, 1}, 10, 3},
                                         {{0, 1, 0, 1}, 17, 4}}) {
    EXPECT_EQ(edge_cut(g, c.labels), c.cut);
    EXPECT_EQ(part_weight(g, c.labels, kPart0), c.w0);
  }
  g.adjwgt = {std::numeric_limits<std::int32_t>::max(),
              1,
              std::numeric_limits<std::int32_t>::max(),
              5,
              5,
              5,
              1,
              5};
  EXPECT_EQ(edge_cut(g, {0, 1, 1, 1}), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(edge_cut(test::working_graph(0, {}), {}), 0);
  EXPECT_EQ(part_bound(10, 0.2), 6);
  EXPECT_EQ(part_bound(5, 0.0), 3);
  EXPECT_EQ(part_bound(std::numeric_limits<std::int64_t>::max(), 2.0),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(part_bound(10, std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(EdgeRefinement, NeverWorseThanABalancedStartOnRandomGraphs) {
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    std::uint64_t r = seed + 2000;
    const int n = 2 + test::draw(r, 200);
    const Graph g = test::working_graph(n, test::random_edges(n, 4.0 / n, seed));
    std::uint64_t rng = seed;
    Labels l = grow_bfs_bisection(g, rng, n / 2);
    const std::int64_t bound = part_bound(n, 0.2);
    const bool balanced = std::max(part_weight(g, l, 0), part_weight(g, l, 1)) <= bound;
    const std::int32_t before = edge_cut(g, l);
    const std::int32_t after = fm_refine_bisection(g, l, 10, 0.2);
    EXPECT_EQ(after, edge_cut(g, l)) << "the returned cut is the cut of the labels";
    if (balanced) {
      EXPECT_LE(after, before);
      EXPECT_LE(std::max(part_weight(g, l, 0), part_weight(g, l, 1)), bound);
    }
  }
}

TEST(EdgeRefinement, EdgeCases) {
  // One vertex: cut 0, nothing changes; no passes: the cut as given.
  Labels one{1};
  EXPECT_EQ(fm_refine_bisection(test::working_graph(1, {}), one, 10, 0.2), 0);
  EXPECT_EQ(one, Labels{1});
  const Graph path = test::working_graph(6, test::path_edges(6));
  Labels zig{0, 1, 0, 1, 0, 1};
  EXPECT_EQ(fm_refine_bisection(path, zig, 0, 0.2), 5);
  EXPECT_EQ(zig, (Labels{0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(fm_refine_bisection(path, zig, 10, 0.2), 1);
  // A start that a pass cannot balance (100 moves needed, the pass stalls after 50) keeps every
  // move it made.
  const Graph big = test::working_graph(200, test::path_edges(200));
  Labels all0(200, kPart0);
  const std::int32_t cut = fm_refine_bisection(big, all0, 1, 0.0);
  EXPECT_EQ(part_weight(big, all0, kPart1), 50);
  EXPECT_EQ(cut, edge_cut(big, all0));
}

TEST(EdgeRefinement, TheFirstBalancedStateIsKeptEvenAtAHigherCut) {
  // A path of four all in part 0 (cut 0, part bound 3) can only become balanced by cutting an
  // edge. The pass's first balanced state, vertex 0 moved over at cut 1, is its best; later
  // states are no better, and the unbalanced cut-0 end of the pass is undone.
  Labels l(4, kPart0);
  EXPECT_EQ(fm_refine_bisection(test::working_graph(4, test::path_edges(4)), l, 10, 0.2), 1);
  EXPECT_EQ(l, (Labels{1, 0, 0, 0}));
}

TEST(MultiTry, EarliestBestWinsAndHopelessTriesKeepAllZero) {
  // K2 with an edge of the i32 maximum and no imbalance allowed: every split cuts it fully.
  Graph g = test::working_graph(2, test::path_edges(2));
  g.adjwgt = {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()};
  MetisOptions o;
  o.imbalance = 0.0;
  std::uint64_t rng = 1;
  EXPECT_EQ(multi_try_bisection(g, o, rng), (Labels{0, 0}));
  // Equal seeds give equal labels; the result is one of the tries refined.
  const Graph grid = test::working_graph(100, test::grid2d_edges(10, 10, false));
  std::uint64_t a = 5, b = 5;
  const Labels la = multi_try_bisection(grid, MetisOptions{}, a);
  EXPECT_EQ(la, multi_try_bisection(grid, MetisOptions{}, b));
  EXPECT_LE(edge_cut(grid, la), 12);
  EXPECT_LE(std::max(part_weight(grid, la, 0), part_weight(grid, la, 1)), 60);
  // On a cycle every try ends with cut 2 but on a different arc: the first try's arc is kept.
  const Graph ring = test::working_graph(8, test::cycle_edges(8));
  const MetisOptions d;
  std::uint64_t seed = 11, replay = 11;
  std::vector<Labels> tries;
  for (std::uint32_t t = 0; t < d.init_tries; ++t) {
    Labels l =
        t % 2 == 0 ? grow_greedy_bisection(ring, replay, 4) : grow_bfs_bisection(ring, replay, 4);
    ASSERT_EQ(fm_refine_bisection(ring, l, d.fm_passes, d.imbalance), 2);
    tries.push_back(std::move(l));
  }
  ASSERT_NE(tries.back(), tries.front()) << "the case needs tries that differ";
  EXPECT_EQ(multi_try_bisection(ring, d, seed), tries.front());
  EXPECT_EQ(seed, replay);
}

TEST(MultiTry, TriesGrowTowardsHalfTheWeightRoundedDown) {
  // On a path of odd length, without refinement, both kinds of growing stop at (n − 1) / 2
  // vertices.
  MetisOptions unrefined;
  unrefined.init_tries = 2;
  unrefined.fm_passes = 0;
  for (const int n : {3, 5, 9}) {
    std::uint64_t rng = 7;
    const Graph path = test::working_graph(n, test::path_edges(n));
    const Labels l = multi_try_bisection(path, unrefined, rng);
    EXPECT_EQ(std::count(l.begin(), l.end(), kPart0), n / 2) << "n=" << n;
  }
}

// Minimum vertex cover of the cut edges by brute force (small cut sets only).
int brute_force_cover(const Graph& g, const Labels& l) {
  std::vector<std::pair<int, int>> cut;
  std::vector<int> ends;
  for (std::int32_t v = 0; v < g.n; ++v) {
    for (std::int32_t u : g.neighbours(v)) {
      if (v < u && l[v] != l[u] && l[v] < 2 && l[u] < 2) cut.emplace_back(v, u);
    }
  }
  for (auto [a, b] : cut) {
    ends.push_back(a);
    ends.push_back(b);
  }
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  if (ends.size() > 16) return -1;
  int best = static_cast<int>(ends.size());
  for (std::uint32_t mask = 0; mask < (1u << ends.size()); ++mask) {
    auto in = [&](int v) {
      const auto k = std::lower_bound(ends.begin(), ends.end(), v) - ends.begin();
      return (mask >> k) & 1u;
    };
    bool covers = true;
    for (auto [a, b] : cut) covers = covers && (in(a) || in(b));
    if (covers) best = std::min(best, __builtin_popcount(mask));
  }
  return best;
}

TEST(SeparatorFromBisection, MinimumCoverOnRandomGraphs) {
  int compared = 0;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    std::uint64_t r = seed + 3000;
    const int n = 2 + test::draw(r, 40);
    const Graph g = test::working_graph(n, test::random_edges(n, 3.0 / n, seed));
    Labels l(static_cast<std::size_t>(n));
    for (auto& x : l) x = static_cast<std::uint8_t>(test::draw(r, 2));
    const Labels before = l;
    const int brute = brute_force_cover(g, l);
    const std::int32_t count = separator_from_bisection(g, l);
    EXPECT_TRUE(valid_separator(g, l));
    std::int32_t relabelled = 0;
    for (int v = 0; v < n; ++v) {
      relabelled += l[v] != before[v];
      EXPECT_TRUE(l[v] == before[v] || l[v] == kSeparatorLabel);
    }
    EXPECT_EQ(count, relabelled);
    if (brute >= 0) {
      EXPECT_EQ(count, brute);
      ++compared;
    }
  }
  EXPECT_GT(compared, 100);
}

TEST(SeparatorFromBisection, StructuredCuts) {
  // No cut edge; one cut edge; K(3,5) across the cut; vertices labelled 2 already are ignored.
  Labels none{0, 0, 1, 1};
  EXPECT_EQ(separator_from_bisection(test::working_graph(4, {{0, 1}, {2, 3}}), none), 0);
  EXPECT_EQ(none, (Labels{0, 0, 1, 1}));
  Labels one{0, 0, 1, 1};
  EXPECT_EQ(separator_from_bisection(test::working_graph(4, test::path_edges(4)), one), 1);
  EXPECT_TRUE(one == (Labels{0, 2, 1, 1}) || one == (Labels{0, 0, 2, 1}));
  Edges kab;
  for (int a = 0; a < 3; ++a) {
    for (int b = 3; b < 8; ++b) kab.emplace_back(a, b);
  }
  Labels bip{0, 0, 0, 1, 1, 1, 1, 1};
  EXPECT_EQ(separator_from_bisection(test::working_graph(8, kab), bip), 3);
  EXPECT_EQ(bip, (Labels{2, 2, 2, 1, 1, 1, 1, 1}));
  Labels with_sep{0, 2, 1};
  EXPECT_EQ(separator_from_bisection(test::working_graph(3, test::path_edges(3)), with_sep), 0);
}

TEST(SeparatorFromBisection, LongAugmentingPathsStayOffTheCallStack) {
  // A long ladder cut down the middle whose matching needs augmenting paths through most rungs.
  const int len = 200000;
  Edges e;
  for (int i = 0; i < len; ++i) {
    e.emplace_back(i, len + i);                       // rung across the cut
    if (i + 1 < len) e.emplace_back(i, len + i + 1);  // diagonal across the cut
  }
  const Graph g = test::working_graph(2 * len, e);
  Labels l(2 * len, kPart1);
  std::fill(l.begin(), l.begin() + len, kPart0);
  EXPECT_EQ(separator_from_bisection(g, l), len);
  EXPECT_TRUE(valid_separator(g, l));
}

TEST(SeparatorRefinement, ValidAndNeverHeavierOnRandomGraphs) {
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    std::uint64_t r = seed + 4000;
    const int n = 2 + test::draw(r, 300);
    Graph g = test::working_graph(n, test::geometric_edges(n, 0.15, seed));
    for (auto& w : g.vwgt) w = 1 + test::draw(r, 3);
    std::uint64_t rng = seed;
    Labels l = grow_greedy_bisection(g, rng, total_vertex_weight(g) / 2);
    (void)separator_from_bisection(g, l);
    const std::int64_t before = part_weight(g, l, kSeparatorLabel);
    const std::int64_t after = fm_refine_separator(g, l, 10, 0.2);
    EXPECT_TRUE(valid_separator(g, l));
    EXPECT_EQ(after, part_weight(g, l, kSeparatorLabel));
    EXPECT_LE(after, before);
  }
}

TEST(Refinements, EqualKeysMoveTheLowestVertexFirst) {
  // Both cases are mirror images whose outcome depends only on which of two equal keys goes
  // first. Edge cut: 0 and 3 both gain 1; moving 0 first leaves {0, 0, 0, 1} with cut 1.
  Labels cut{1, 0, 0, 1};
  EXPECT_EQ(fm_refine_bisection(test::working_graph(4, test::path_edges(4)), cut, 10, 0.2), 1);
  EXPECT_EQ(cut, (Labels{0, 0, 0, 1}));
  // Separator: 1 and 3 have equal keys in both directions; pass 1 moves 1 and then 0 into part
  // 1, which leaves 3 alone in the separator.
  Labels sep{0, 2, 1, 2, 0};
  EXPECT_EQ(fm_refine_separator(test::working_graph(5, test::path_edges(5)), sep, 10, 0.2), 1);
  EXPECT_EQ(sep, (Labels{1, 1, 1, 2, 0}));
}

TEST(SeparatorRefinement, PassGivesUpBeyondItsMoveLimit) {
  // One separator vertex (move limit 6) at vertex 1 of a path, part 1 to its right. Pass 0 walks
  // the separator to the right, one vertex per move at equal weight, until it falls off the end
  // (weight 0). With six vertices in part 1 that takes 6 moves without improvement and succeeds;
  // with seven the pass gives up after its 7th move and undoes it all, and pass 1 empties the
  // separator to the left instead.
  struct Case {
    int n;
    Labels expected;
  };
  for (const Case& c : {Case{8, Labels(8, kPart0)}, Case{9, Labels(9, kPart1)}}) {
    Labels l(static_cast<std::size_t>(c.n), kPart1);
    l[0] = kPart0;
    l[1] = kSeparatorLabel;
    EXPECT_EQ(fm_refine_separator(test::working_graph(c.n, test::path_edges(c.n)), l, 10, 1.0), 0);
    EXPECT_EQ(l, c.expected) << "n=" << c.n;
  }
}

TEST(SeparatorRefinement, EdgeCases) {
  const Graph path = test::working_graph(5, test::path_edges(5));
  // No separator vertex: nothing to do.
  Labels plain{0, 0, 1, 1, 1};
  EXPECT_EQ(fm_refine_separator(path, plain, 10, 0.2), 0);
  EXPECT_EQ(plain, (Labels{0, 0, 1, 1, 1}));
  // Pass 0 moves 1 into part 0 (w0 = 2 ≤ bound 3), leaving one separator vertex; pass 1 finds
  // nothing better and stops.
  Labels two{0, 2, 2, 1, 1};
  EXPECT_EQ(fm_refine_separator(path, two, 10, 0.2), 1);
  EXPECT_EQ(two, (Labels{0, 0, 2, 1, 1}));
  // No passes: the weight as given.
  Labels same{0, 2, 2, 1, 1};
  EXPECT_EQ(fm_refine_separator(path, same, 0, 0.2), 2);
  // The only candidate would overfill part 0 (bound 2 with no imbalance): pass 0 ends at once,
  // pass 1 tries part 1, which cannot improve either.
  const Graph p4 = test::working_graph(4, test::path_edges(4));
  Labels tight{0, 0, 2, 1};
  EXPECT_EQ(fm_refine_separator(p4, tight, 10, 0.0), 1);
  EXPECT_TRUE(valid_separator(p4, tight));
}

}  // namespace
}  // namespace kelvo::metis
