// Degree-one reduction and its expansion: the removal log of small graphs, the keep-ratio
// threshold, symmetrisation of untidy rows, the expansion's errors in their precedence (including
// a corrupt log that would otherwise loop and a repeated survivor that would otherwise come out
// as a non-permutation), and on random graphs that the expansion of any core ordering adds no
// fill beyond the removed vertices' own edges.
#include "kahip/data_reduction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "kahip_fixtures.hpp"

namespace kelvo::kahip {
namespace {

using namespace test;
namespace oc = ordering_core;
using Log = std::vector<Elimination>;
using Ids = std::vector<std::uint32_t>;

ReducedGraph reduced_or_fail(const Graph& g, double keep_ratio) {
  auto r = reduce_graph(g.view(), keep_ratio);
  EXPECT_TRUE(r.has_value());
  if (!r || !std::holds_alternative<ReducedGraph>(*r)) {
    ADD_FAILURE() << "reduction declined";
    return {};
  }
  return std::get<ReducedGraph>(std::move(*r));
}

bool declined(const Graph& g, double keep_ratio) {
  auto r = reduce_graph(g.view(), keep_ratio);
  return r.has_value() && std::holds_alternative<ReductionDeclined>(*r);
}

Perm identity(std::uint64_t n) {
  Perm p(n);
  for (std::uint64_t k = 0; k < n; ++k) p[k] = static_cast<std::int32_t>(k);
  return p;
}

TEST(DegreeOneReduction, RemovalLogsAndExpansions) {
  struct Case {
    const char* name;
    Graph g;
    Log log;
    Ids survivors;
    Perm expanded;  // of the identity order of the reduced graph
  };
  // clang-format off
  const Case cases[] = {
      {"path", from_edges(3, {{0, 1}, {1, 2}}), {{2, 1}, {1, 0}}, {0}, {2, 1, 0}},
      // The centre drops to degree one while on top of the stack and goes before the last leaf.
      {"star", from_edges(4, {{0, 1}, {0, 2}, {0, 3}}), {{3, 0}, {2, 0}, {0, 1}}, {1},
       {3, 2, 0, 1}},
      {"single edge", from_edges(2, {{0, 1}}), {{1, 0}}, {0}, {1, 0}},
      // A self loop and an isolated vertex are never removed.
      {"self loop, isolated", from_edges(4, {{0, 0}, {2, 3}}), {{3, 2}}, {0, 1, 2}, {0, 1, 3, 2}},
      // A triangle with a tail 3-4 and a pendant 5 on vertex 1.
      {"triangle with trees", from_edges(6, {{0, 1}, {1, 2}, {0, 2}, {2, 3}, {3, 4}, {1, 5}}),
       {{5, 1}, {4, 3}, {3, 2}}, {0, 1, 2}, {0, 5, 1, 4, 3, 2}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReducedGraph r = reduced_or_fail(c.g, 1.0);
    EXPECT_EQ(r.eliminations, c.log);
    EXPECT_EQ(r.survivors, c.survivors);
    EXPECT_EQ(r.n, c.survivors.size());
    const auto p = expand_reduced_perm(r, identity(r.n), c.g.n);
    ASSERT_TRUE(p.has_value()) << p.error().debug();
    EXPECT_EQ(*p, c.expanded);
  }
}

TEST(DegreeOneReduction, ReducedGraphIsTheInducedCore) {
  // A 4-cycle 0-2-4-6 (with 1, 3, 5 hung on it) in reduced numbering 0..3.
  const Graph g = from_edges(7, {{0, 2}, {2, 4}, {4, 6}, {6, 0}, {0, 1}, {1, 3}, {4, 5}});
  const ReducedGraph r = reduced_or_fail(g, 0.99);
  EXPECT_EQ(r.survivors, (Ids{0, 2, 4, 6}));
  EXPECT_EQ(r.xadj, (Perm{0, 2, 4, 6, 8}));
  EXPECT_EQ(r.adjncy, (Perm{1, 3, 0, 2, 1, 3, 0, 2}));
}

TEST(DegreeOneReduction, KeepRatioThreshold) {
  Edges one_pendant = cycle_edges(199);
  one_pendant.emplace_back(0, 199);
  Edges two_pendants = cycle_edges(198);
  two_pendants.emplace_back(0, 198);
  two_pendants.emplace_back(5, 199);
  EXPECT_TRUE(declined(from_edges(200, one_pendant), 0.99));  // 199 > 198
  const ReducedGraph r = reduced_or_fail(from_edges(200, two_pendants), 0.99);
  EXPECT_EQ(r.n, 198u);  // 198 ≤ 0.99 × 200
  EXPECT_TRUE(declined(from_edges(10, cycle_edges(10)), 0.99));
  EXPECT_TRUE(declined(from_edges(1, {}), 0.99));
  // No vertex at all: an empty reduced graph, not a refusal.
  const ReducedGraph empty = reduced_or_fail(Graph{}, 0.99);
  EXPECT_EQ(empty.n, 0u);
  EXPECT_EQ(empty.xadj, (Perm{0}));
}

TEST(DegreeOneReduction, UntidyRowsGiveTheSymmetricSets) {
  // Row 0 names 1 twice and 2 with no mirror; row 2 names itself.
  Graph untidy;
  untidy.n = 3;
  untidy.xadj = {0, 3, 3, 4};
  untidy.adjncy = {1, 1, 2, 2};
  const auto a = reduction_state(untidy.view());
  const auto b = reduction_state(from_edges(3, {{0, 1}, {0, 2}}).view());
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->xadj, b->xadj);
  EXPECT_EQ(a->adjncy, b->adjncy);
  EXPECT_EQ(a->degree, (Ids{2, 1, 1}));
}

TEST(DegreeOneReduction, RemoveVertexAndCandidates) {
  auto s = reduction_state(from_edges(5, {{0, 1}, {1, 2}, {2, 3}, {1, 3}, {3, 4}}).view());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(degree_one_candidates(*s), (Ids{0, 4}));
  remove_vertex(*s, 3);
  EXPECT_EQ(degree_one_candidates(*s), (Ids{0, 2}));
  EXPECT_EQ(s->degree, (Ids{1, 2, 1, 0, 0}));
  remove_vertex(*s, 3);  // removing a dead vertex changes nothing
  EXPECT_EQ(s->degree, (Ids{1, 2, 1, 0, 0}));
}

TEST(DegreeOneExpansion, ErrorsInPrecedence) {
  // Path 0-1-2 hung from survivor 0, and survivor 3 with 4 hanging from it.
  ReducedGraph base;
  base.n = 2;
  base.xadj = {0, 0, 0};
  base.survivors = {0, 3};
  base.eliminations = {{2, 1}, {1, 0}, {4, 3}};
  const auto missing = oc::OrderingError::internal(
      "KaHIP K1: reduced_perm missing surviving vertices with anchored eliminations");
  const auto anchored = oc::OrderingError::internal(
      "KaHIP K1: surviving vertex had an anchor written \xE2\x80\x94 expansion invariant broken");
  const auto malformed = oc::OrderingError::malformed_input();

  struct Case {
    const char* name;
    void (*change)(ReducedGraph&);
    Perm reduced_perm;
    std::uint64_t n;
    oc::OrderingError error;
  };
  // clang-format off
  const Case cases[] = {
      {"short", [](ReducedGraph&) {}, {0}, 5, malformed},
      {"survivors short", [](ReducedGraph& r) { r.survivors.pop_back(); }, {0, 1}, 5, malformed},
      // The survivor check comes before the range check of `reduced_perm`.
      {"survivor anchored", [](ReducedGraph& r) { r.eliminations.push_back({3, 0}); }, {0, 7}, 5,
       anchored},
      {"entry out of range", [](ReducedGraph&) {}, {0, 2}, 5, malformed},
      {"negative entry", [](ReducedGraph&) {}, {-1, 0}, 5, malformed},
      {"repeat in place of anchored survivor", [](ReducedGraph&) {}, {0, 0}, 5, missing},
      {"too few vertices for n", [](ReducedGraph&) {}, {1, 0}, 6,
       oc::OrderingError::internal("KaHIP K1: expansion produced wrong vertex count")},
      // A repeat in place of a survivor with nothing hanging from it passes the count; it must
      // still not come out as a permutation.
      {"repeat in place of bare survivor", [](ReducedGraph& r) { r.eliminations.pop_back(); },
       {0, 0}, 4, oc::OrderingError::internal("KaHIP K1: expansion emitted a vertex twice")},
      {"log outside the graph", [](ReducedGraph& r) { r.eliminations.push_back({9, 0}); }, {0, 1},
       5,
       oc::OrderingError::internal("KaHIP K1: elimination log names a vertex outside the graph")},
      // Anchor cycles and chains ending at a vertex that is neither removed nor a survivor would
      // walk for ever.
      {"anchor cycle", [](ReducedGraph& r) { r.eliminations = {{1, 2}, {2, 1}}; }, {0, 1}, 5,
       oc::OrderingError::internal("KaHIP K1: anchor chain does not end at a surviving vertex")},
      {"chain to a stranger", [](ReducedGraph& r) { r.eliminations = {{1, 4}}; }, {0, 1}, 5,
       oc::OrderingError::internal("KaHIP K1: anchor chain does not end at a surviving vertex")},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReducedGraph r = base;
    c.change(r);
    const auto p = expand_reduced_perm(r, c.reduced_perm, c.n);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), c.error) << p.error().debug();
  }
  const auto ok = expand_reduced_perm(base, Perm{1, 0}, 5);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (Perm{4, 3, 2, 1, 0}));
}

TEST(DegreeOneExpansion, LongPendantPathStaysLinear) {
  // A path of 200 000 vertices strips down to vertex 0; the expansion is the reverse order.
  const int n = 200000;
  Edges e;
  for (int i = 0; i + 1 < n; ++i) e.emplace_back(i, i + 1);
  const Graph g = from_edges(n, e);
  const ReducedGraph r = reduced_or_fail(g, 0.99);
  ASSERT_EQ(r.survivors, (Ids{0}));
  const auto p = expand_reduced_perm(r, Perm{0}, n);
  ASSERT_TRUE(p.has_value());
  for (int k = 0; k < n; ++k) ASSERT_EQ((*p)[k], n - 1 - k);
}

TEST(DegreeOneExpansion, AddsOnlyTheRemovedEdgesToTheFactor) {
  // Random cores (sparse graphs, some disconnected) with random trees hung on them: under any
  // ordering of the core, the expansion's factor has exactly one entry per removed vertex more.
  std::mt19937_64 rng(37);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const int n_core = 5 + static_cast<int>(rng() % 60);
    Edges core;
    for (int k = 0; k < 2 * n_core; ++k) {
      core.emplace_back(static_cast<int>(rng() % n_core), static_cast<int>(rng() % n_core));
    }
    const int pendant = static_cast<int>(rng() % 80);
    const Graph g = from_edges(n_core + pendant, with_pendant_trees(rng, core, n_core, pendant));
    const ReducedGraph r = reduced_or_fail(g, 1.0);
    Graph reduced;
    reduced.n = r.n;
    reduced.xadj = r.xadj;
    reduced.adjncy = r.adjncy;
    Perm core_perm = identity(r.n);
    std::shuffle(core_perm.begin(), core_perm.end(), rng);
    const auto p = expand_reduced_perm(r, core_perm, g.n);
    ASSERT_TRUE(p.has_value()) << p.error().debug();
    ASSERT_TRUE(is_permutation(*p, g.n));
    EXPECT_EQ(nnz_l(g, *p), nnz_l(reduced, core_perm) + r.eliminations.size());
  }
}

}  // namespace
}  // namespace kelvo::kahip
