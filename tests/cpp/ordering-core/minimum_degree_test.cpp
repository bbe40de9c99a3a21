// AMD and AMF: fixed orderings of small graphs, statistics, dense variables, supervariables, input
// checks, and properties over many random graphs (a permutation, repeatable, unchanged by
// compaction or by hash collisions, and an exact fill prediction).
#include "ordering-core/minimum_degree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "graph_fixtures.hpp"
#include "ordering-core/amd.hpp"
#include "ordering-core/elimination.hpp"
#include "ordering-core/testing.hpp"

namespace kelvo::ordering_core {
namespace {

using test::Graph;
using Perm = std::vector<std::int32_t>;

Perm iota(int n, int from = 0) {
  Perm p;
  for (int i = 0; i < n; ++i) p.push_back(from + i);
  return p;
}

Perm descending(int n) {
  Perm p;
  for (int i = n - 1; i >= 0; --i) p.push_back(i);
  return p;
}

OrderingResult<AmdStats> amd(const Graph& g, AmdOptions o = {}) {
  auto r = order_amd_with(g.view(), o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
  return r ? *r : OrderingResult<AmdStats>{};
}

OrderingResult<AmdStats> amf(const Graph& g, AmfOptions o = {}) {
  auto r = order_amf_with(g.view(), o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
  return r ? *r : OrderingResult<AmdStats>{};
}

struct FixedCase {
  const char* name;
  Graph graph;
  Perm amd_perm;
  Perm amf_perm;  // empty: not checked
};

TEST(MinimumDegree, FixedOrderings) {
  Perm star102 = iota(101, 1);
  star102.push_back(0);
  // Isolated vertices written without their diagonal and with it repeated: both self loops only.
  Graph loops;
  loops.n = 4;
  loops.xadj = {0, 2, 2, 5, 6};
  loops.adjncy = {0, 0, 2, 2, 2, 3};
  const std::vector<FixedCase> cases = {
      {"empty", test::from_edges(0, {}), {}, {}},
      {"single vertex", test::from_edges(1, {}), {0}, {0}},
      {"no edges", test::from_edges(5, {}, false), iota(5), iota(5)},
      {"self loops only", loops, iota(4), iota(4)},
      {"single edge", test::from_edges(2, {{0, 1}}), {0, 1}, {0, 1}},
      {"path 0-1-2", test::path(3), {2, 0, 1}, {2, 0, 1}},
      // 101 vertices: the centre's degree 100 is not above the limit 100. Each leaf from the
      // highest down absorbs its predecessor's element; the centre goes when one leaf is left
      // and mass-eliminates it.
      {"star of 101", test::star(101), descending(101), {}},
      // 102 vertices: the centre (degree 101 > 100) is dense; the leaves become isolated roots.
      {"star of 102", test::star(102), star102, star102},
      // 1 and 3 share the closed neighbourhood {0, 1, 3, 4}. Pivots 2, then 0 (pushed last into
      // bucket 2), whose element {3, 1} hashes 3 then 1: the chain starts at 1, which absorbs 3;
      // 4 is then mass-eliminated into 1 and placed with 3 before it.
      {"twins",
       test::from_edges(5, {{0, 1}, {0, 3}, {1, 3}, {1, 4}, {3, 4}, {0, 2}}),
       {2, 0, 3, 4, 1},
       {2, 0, 3, 4, 1}},
      // Root 0 (3 and 5 merged into it) has the children 2 (front 3, parent of 1) and 4 (front
      // 2): the larger front is visited last although 2 comes first in vertex order.
      {"largest child last",
       test::from_edges(6, {{1, 2}, {3, 5}, {0, 5}, {4, 5}, {0, 2}, {2, 3}}),
       {4, 1, 2, 3, 5, 0},
       {}},
      // Element 1 has the children 3 and 4, both of front 2: on the tie the later one, 4, is
      // visited last, just before 1.
      {"equal fronts keep the later child last",
       test::from_edges(5, {{2, 4}, {1, 2}, {1, 3}, {0, 2}}),
       {3, 4, 1, 0, 2},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(amd(c.graph).perm, c.amd_perm) << c.name;
    if (!c.amf_perm.empty() || c.graph.n == 0) {
      EXPECT_EQ(amf(c.graph).perm, c.amf_perm) << c.name;
    }
    auto short_form = order_amd(c.graph.view());
    ASSERT_TRUE(short_form.has_value()) << c.name;
    EXPECT_EQ(*short_form, c.amd_perm) << c.name;
  }
}

TEST(MinimumDegree, PathCountsOneMassElimination) {
  const auto r = amd(test::path(3));
  EXPECT_EQ(r.stats.n_mass_eliminations, 1u);
  EXPECT_EQ(r.stats.predicted_nnz_l, 2u);
  EXPECT_EQ(r.stats.n_dense, 0u);
}

TEST(MinimumDegree, DenseLimitFollowsAlpha) {
  struct Case {
    const char* name;
    int n;
    double alpha;
    std::uint32_t dense;
  };
  // A star's centre has degree n-1; limit = min(n, max(16, floor(alpha * sqrt(n)))).
  const std::vector<Case> cases = {
      {"n 101 default", 101, 10.0, 0},
      {"n 102 default", 102, 10.0, 1},
      {"alpha 0 gives limit 16", 18, 0.0, 1},
      {"alpha 0, degree 16 kept", 17, 0.0, 0},
      {"negative alpha", 200, -1.0, 0},
      {"NaN alpha", 200, std::numeric_limits<double>::quiet_NaN(), 0},
      {"infinite alpha", 200, std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& c : cases) {
    const Graph g = test::star(c.n);
    const auto r = amd(g, {c.alpha, true});
    EXPECT_EQ(r.stats.n_dense, c.dense) << c.name;
    EXPECT_EQ(amf(g, {c.alpha}).stats.n_dense, c.dense) << c.name;
    if (c.dense == 1) {
      EXPECT_EQ(r.perm.back(), 0) << c.name;
    }
  }
}

TEST(MinimumDegree, DenseVariablesComeLastInIncreasingOrder) {
  // Three hubs (5, 40, 77) joined to everything on a 120-vertex path: each has degree > 109.
  std::vector<std::pair<int, int>> e;
  for (int i = 0; i + 1 < 120; ++i) e.emplace_back(i, i + 1);
  for (int h : {77, 5, 40}) {
    for (int j = 0; j < 120; ++j) e.emplace_back(h, j);
  }
  const Graph g = test::from_edges(120, e);
  for (const auto& r : {amd(g), amf(g)}) {
    EXPECT_EQ(r.stats.n_dense, 3u);
    ASSERT_EQ(r.perm.size(), 120u);
    EXPECT_EQ((Perm{r.perm[117], r.perm[118], r.perm[119]}), (Perm{5, 40, 77}));
  }
}

TEST(MinimumDegree, CompleteGraphsCollapseIntoTheFirstPivot) {
  for (int n = 2; n <= 100; ++n) {
    const Graph g = test::complete(n);
    for (const auto& r : {amd(g), amf(g)}) {
      // The first pivot is n-1 (the head of the top bucket); every other vertex then has nothing
      // outside its element and is mass-eliminated into it, ordered before it.
      EXPECT_EQ(r.perm, iota(n)) << n;
      EXPECT_EQ(r.stats.n_mass_eliminations, static_cast<std::uint32_t>(n - 1)) << n;
      EXPECT_EQ(r.stats.n_supervariable_merges, 0u) << n;
      EXPECT_EQ(r.stats.predicted_nnz_l, static_cast<std::uint64_t>(n) * (n - 1) / 2) << n;
    }
  }
}

TEST(MinimumDegree, IndistinguishableVerticesMerge) {
  // A clique on 0..k-1 and a vertex k joined to 1..k-1. Pivot k goes first (degree k-1, the
  // highest index among the lowest); 1..k-1 then all keep just the neighbour 0 and merge into
  // one supervariable.
  for (int k = 3; k <= 60; ++k) {
    std::vector<std::pair<int, int>> e;
    for (int i = 0; i < k; ++i) {
      for (int j = i + 1; j < k; ++j) e.emplace_back(i, j);
      if (i > 0) e.emplace_back(i, k);
    }
    const Graph g = test::from_edges(static_cast<std::uint64_t>(k + 1), e);
    for (const auto& r : {amd(g), amf(g)}) {
      EXPECT_EQ(r.stats.n_supervariable_merges, static_cast<std::uint32_t>(k - 2)) << k;
      EXPECT_EQ(r.perm.front(), k) << k;
      EXPECT_TRUE(test::is_permutation(r.perm, g.n)) << k;
      EXPECT_EQ(r.stats.predicted_nnz_l, test::brute_force_nnz_l(g, r.perm)) << k;
    }
  }
}

TEST(MinimumDegree, CompleteGraphOf200IsAllDense) {
  const Graph g = test::complete(200);
  for (const auto& r : {amd(g), amf(g)}) {
    EXPECT_EQ(r.perm, iota(200));
    EXPECT_EQ(r.stats.n_dense, 200u);
    EXPECT_EQ(r.stats.predicted_nnz_l, 19900u);
  }
}

TEST(MinimumDegree, AmfBucketMap) {
  struct Case {
    std::int64_t score;
    std::uint64_t n;
    std::uint64_t bucket;
  };
  const std::vector<Case> cases = {
      {0, 20, 0},    {-5, 20, 0},  {1, 20, 1},
      {20, 20, 20},  {21, 20, 20}, {22, 20, 21},
      {25, 20, 22},  {59, 20, 39}, {60, 20, 40},
      {200, 20, 40}, {8, 7, 8},    {14, 7, 14},
      {99, 7, 14},   {1, 0, 0},    {std::numeric_limits<std::int64_t>::max(), 1000, 2000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(amf_bucket(c.score, c.n), c.bucket) << c.score << " " << c.n;
  }
}

TEST(MinimumDegree, RefusesBrokenContractInVertexOrder) {
  struct Case {
    const char* name;
    std::uint64_t n;
    std::vector<std::int32_t> xadj;
    std::vector<std::int32_t> adjncy;
    OrderingErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"repeated neighbour", 3, {0, 2, 3, 4}, {1, 1, 0, 0}, OrderingErrorKind::MalformedInput},
      {"missing mirror", 3, {0, 1, 1, 1}, {2}, OrderingErrorKind::NonSymmetric},
      {"missing mirror below", 3, {0, 0, 0, 1}, {0}, OrderingErrorKind::NonSymmetric},
      // Vertex 0 lacks the mirror of 2's entry before vertex 2's repeat is reached.
      {"asymmetry first", 3, {0, 0, 1, 4}, {2, 0, 1, 1}, OrderingErrorKind::NonSymmetric},
      // Vertex 0's repeat comes before vertex 1's asymmetry.
      {"repeat first", 3, {0, 2, 4, 5}, {1, 1, 0, 2, 0}, OrderingErrorKind::MalformedInput},
      // Within one list the repeat is reported although the missing mirror (1 does not list 0)
      // sits before it.
      {"repeat after asymmetry",
       3,
       {0, 3, 3, 5},
       {1, 2, 2, 0, 0},
       OrderingErrorKind::MalformedInput},
  };
  for (const auto& c : cases) {
    const auto view = GraphView::create(c.n, c.xadj, c.adjncy);
    ASSERT_TRUE(view.has_value()) << c.name;
    const auto a = order_amd_with(*view, {});
    const auto f = order_amf_with(*view, {});
    ASSERT_FALSE(a.has_value()) << c.name;
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(a.error().kind(), c.kind) << c.name;
    EXPECT_EQ(f.error().kind(), c.kind) << c.name;
    EXPECT_FALSE(order_amd(*view).has_value()) << c.name;
  }
  // Repeated self loops are ignored.
  const std::vector<std::int32_t> xadj{0, 3, 5};
  const std::vector<std::int32_t> adjncy{0, 0, 1, 0, 1};
  EXPECT_EQ(order_amd(*GraphView::create(2, xadj, adjncy)).value(), (Perm{0, 1}));
}

TEST(MinimumDegree, RefusesNonAggressiveAbsorption) {
  const auto r = order_amd_with(test::path(4).view(), {10.0, false});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), OrderingError::malformed_input());
}

/// A mix of sizes and densities; every tenth graph large enough (n ≥ 102) to have dense hubs.
Graph random_case(std::mt19937_64& rng, int k) {
  std::uniform_int_distribution<int> small_n(1, 60);
  std::uniform_real_distribution<double> density(0.0, 0.4);
  if (k % 10 == 9) return test::random_graph(rng, 110 + k % 50, 0.03, 1 + k % 4);
  return test::random_graph(rng, small_n(rng), density(rng), 0);
}

/// The permutation of the internal pipeline together with the elimination order it stands for:
/// every block of positions [merged variables..., element] rotated to put the element first.
struct Traced {
  Perm perm;
  Perm elimination_order;
  std::uint32_t merges = 0;
};

/// With `hash_chains` non-zero the supervariable detection's table is cut to that many chains,
/// so unrelated variables share chains.
Traced trace(const Graph& g, Method method, std::size_t hash_chains = 0) {
  auto ws = QuotientGraph::create(g.view(), 10.0, method == Method::Amd ? g.n : 2 * g.n + 2);
  EXPECT_TRUE(ws.has_value());
  QuotientGraph& w = *ws;
  if (hash_chains != 0 && hash_chains < w.hash_head.size()) {
    w.hash_head = w.hash_head.first(hash_chains);
  }
  if (method == Method::Amd) {
    amd_eliminate(w, false);
  } else {
    amf_eliminate(w, false);
  }
  Traced t;
  t.merges = w.n_supervariable_merges;
  t.perm = amd_postorder(w);
  t.elimination_order = t.perm;
  auto pos = static_cast<std::ptrdiff_t>(g.n - w.dense_count) - 1;
  while (pos >= 0) {
    const std::int32_t size = w.vertex[t.perm[static_cast<std::size_t>(pos)]].sv_size;
    const auto first = t.elimination_order.begin() + (pos - size + 1);
    std::rotate(first, t.elimination_order.begin() + pos, t.elimination_order.begin() + pos + 1);
    pos -= size;
  }
  return t;
}

TEST(MinimumDegree, RandomGraphsGiveRepeatableExactOrderings) {
  std::mt19937_64 rng(20240611);
  std::uint32_t compactions = 0;
  int with_dense = 0;
  for (int k = 0; k < 2000; ++k) {
    const Graph g = random_case(rng, k);
    const auto view = g.view();
    for (int method = 0; method < 2; ++method) {
      auto first = method == 0 ? order_amd_with(view, {}) : order_amf_with(view, {});
      auto again = method == 0 ? order_amd_with(view, {}) : order_amf_with(view, {});
      auto tight = method == 0 ? testing::order_amd_with_storage(view, {}, 1)
                               : testing::order_amf_with_storage(view, {}, 1);
      ASSERT_TRUE(first && again && tight) << k;
      ASSERT_TRUE(test::is_permutation(first->perm, g.n)) << k << " method " << method;
      EXPECT_EQ(first->perm, again->perm) << k;
      EXPECT_EQ(first->perm, tight->perm) << k << " method " << method;
      EXPECT_EQ(first->stats.predicted_nnz_l, tight->stats.predicted_nnz_l) << k;
      compactions += tight->stats.n_compressions;
      if (first->stats.n_dense > 0) {
        ++with_dense;
        continue;
      }
      // The element patterns are exact, so the prediction is the fill of the elimination order:
      // each supervariable's representative, then the variables merged into it. The postorder
      // puts those variables first instead, which can only remove fill (a mass-eliminated
      // column loses the rows it was never adjacent to).
      const Traced t = trace(g, method == 0 ? Method::Amd : Method::Amf);
      EXPECT_EQ(t.perm, first->perm) << k;
      // Variables that share a hash chain by chance are told apart: one chain for all changes
      // nothing.
      const Traced crowded = trace(g, method == 0 ? Method::Amd : Method::Amf, 1);
      EXPECT_EQ(crowded.perm, first->perm) << k << " method " << method;
      EXPECT_EQ(crowded.merges, first->stats.n_supervariable_merges) << k;
      EXPECT_EQ(first->stats.predicted_nnz_l, test::brute_force_nnz_l(g, t.elimination_order))
          << k << " method " << method;
      EXPECT_GE(first->stats.predicted_nnz_l, test::brute_force_nnz_l(g, first->perm)) << k;
    }
  }
  EXPECT_GT(compactions, 100u);
  EXPECT_GT(with_dense, 50);
}

TEST(MinimumDegree, CompactionKeepsTheOrderingOfAGrid) {
  // A 40x40 5-point grid with only nnz + n of storage: compacted, yet ordered the same.
  std::vector<std::pair<int, int>> e;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) {
      if (x + 1 < 40) e.emplace_back(y * 40 + x, y * 40 + x + 1);
      if (y + 1 < 40) e.emplace_back(y * 40 + x, (y + 1) * 40 + x);
    }
  }
  const Graph g = test::from_edges(1600, e);
  const auto tight_amd = testing::order_amd_with_storage(g.view(), {}, 1);
  const auto tight_amf = testing::order_amf_with_storage(g.view(), {}, 1);
  ASSERT_TRUE(tight_amd && tight_amf);
  EXPECT_GE(tight_amd->stats.n_compressions, 1u);
  EXPECT_GE(tight_amf->stats.n_compressions, 1u);
  EXPECT_EQ(tight_amd->perm, amd(g).perm);
  EXPECT_EQ(tight_amf->perm, amf(g).perm);
  EXPECT_EQ(tight_amd->stats.predicted_nnz_l, amd(g).stats.predicted_nnz_l);
}

TEST(MinimumDegree, ConcurrentCallsAgreeWithSequentialOnes) {
  // The orderings keep no state between calls: threads ordering different graphs at once get
  // exactly what one thread gets.
  std::mt19937_64 rng(77);
  std::vector<Graph> graphs;
  for (int k = 0; k < 40; ++k) graphs.push_back(test::random_graph(rng, 150, 0.05, 2));
  std::vector<Perm> expected;
  for (const auto& g : graphs) expected.push_back(amf(g).perm);
  std::vector<Perm> got(graphs.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t k = static_cast<std::size_t>(t); k < graphs.size(); k += 4) {
        got[k] = order_amf(graphs[k].view()).value_or(Perm{});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace kelvo::ordering_core
