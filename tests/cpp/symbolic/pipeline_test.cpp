// The symbolic analysis end to end: stage lists, the automatic choices and their thresholds, the
// race, External, and the invariants of the result against brute-force symbolic factorization.
#include "symbolic/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <numeric>
#include <set>
#include <string>

#include "base/format.hpp"
#include "base/require.hpp"
#include "ordering-core/amd.hpp"
#include "ordering/column_counts.hpp"
#include "ordering/etree.hpp"
#include "ordering/matching_compression.hpp"
#include "ordering/postorder.hpp"
#include "sparse/pattern_permutation.hpp"
#include "support/etree_patterns.hpp"
#include "support/symbolic_matrices.hpp"
#include "symbolic/supernodes.hpp"

namespace kelvo {
namespace {

namespace oc = ordering_core;
using Perm32 = std::vector<std::int32_t>;
using Vec = std::vector<std::uint64_t>;
using Labels = std::vector<std::string>;

Perm32 identity32(std::uint64_t n) {
  Perm32 p(n);
  std::iota(p.begin(), p.end(), 0);
  return p;
}

// A table whose every ordering returns `order(graph)`, counting the calls per kind.
struct FakeOrderings {
  std::function<Perm32(const oc::GraphView&)> order = [](const oc::GraphView& g) {
    return identity32(g.n());
  };
  std::array<int, 5> calls{};

  OrderingTable table() {
    auto slot = [this](int k) {
      return
          [this, k](const oc::GraphView& g, oc::SpentWorkspace&) -> oc::OrderingExpected<Perm32> {
            ++calls[k];
            return order(g);
          };
    };
    return OrderingTable{slot(0), slot(1), slot(2),
                         [this](const oc::GraphView& g, const scotch::ScotchOptions&)
                             -> oc::OrderingExpected<oc::OrderingResult<scotch::ScotchStats>> {
                           ++calls[3];
                           oc::OrderingResult<scotch::ScotchStats> r;
                           r.perm = order(g);
                           r.stats.separator_vertices = 1;
                           return r;
                         },
                         slot(4)};
  }
  int total() const { return calls[0] + calls[1] + calls[2] + calls[3] + calls[4]; }
};

SymbolicOptions profiled(OrderingPreprocess preprocess) {
  SymbolicOptions o;
  o.profile = std::make_shared<StageTimings>();
  o.preprocess = preprocess;
  return o;
}

Labels labels_of(const std::shared_ptr<StageTimings>& list) {
  Labels out;
  for (const StageTime& s : list->snapshot().stages) out.emplace_back(s.label);
  return out;
}

const Labels kHead = {"symmetric_pattern", "pick_preprocess"};
const Labels kTail = {"permute1",        "etree_initial",     "postorder",    "perm_compose",
                      "permute2",        "etree_relabel",     "col_counts",   "renumber",
                      "find_supernodes", "small_leaf_groups", "peak_contrib", "static_row_indices"};

Labels stages(const Labels& middle) {
  Labels out = kHead;
  out.insert(out.end(), middle.begin(), middle.end());
  out.insert(out.end(), kTail.begin(), kTail.end());
  return out;
}

// Pairs (2k, 2k+1) with zero diagonal joined by a large entry, plus a hub: column 0 reaches every
// other variable with a small entry. Every column of the stored lower triangle but column 0 holds
// fewer than three entries, so the automatic preprocessing runs its trial.
CscMatrix paired_arrow(std::uint64_t n) {
  CscMatrix m;
  m.n = n;
  m.col_ptr.push_back(0);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = j + 1; i < n; ++i) {
      const bool partner = (j % 2 == 0 && i == j + 1);
      if (partner || j == 0) {
        m.row_idx.push_back(i);
        m.values.push_back(partner ? 100.0 : 0.01);
      }
    }
    m.col_ptr.push_back(m.row_idx.size());
  }
  return m;
}

TEST(SymbolicStages, PlainRun) {
  const SymbolicOptions o = profiled(OrderingPreprocess::None);
  const auto a = symbolic_factorize_with_method(test::tridiagonal(30), o, OrderingKind::Amd);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_EQ(labels_of(o.profile), stages({"ordering"}));
  EXPECT_FALSE(a->preprocessed);
  EXPECT_EQ(a->preprocessing(), OrderingPreprocess::None);
}

TEST(SymbolicStages, PreprocessedWithAndWithoutAPair) {
  {
    const SymbolicOptions o = profiled(OrderingPreprocess::LdltCompress);
    const auto a = symbolic_factorize_with_method(paired_arrow(12), o, OrderingKind::Amd);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(labels_of(o.profile),
              stages({"ldlt_compress", "compress_pattern", "ordering", "expand_perm"}));
    EXPECT_TRUE(a->preprocessed);
    EXPECT_EQ(a->preprocessing(), OrderingPreprocess::LdltCompress);
    ASSERT_TRUE(a->mc64.has_value());
    SymbolicAnalysis cached = *a;
    cached.drop_mc64();
    EXPECT_FALSE(cached.mc64.has_value());
    EXPECT_EQ(cached.preprocessing(), OrderingPreprocess::LdltCompress);
  }
  {
    // A strong diagonal matches every variable to itself: no pair, the full pattern is ordered.
    const SymbolicOptions o = profiled(OrderingPreprocess::LdltCompress);
    const auto a = symbolic_factorize_with_method(test::tridiagonal(12), o, OrderingKind::Amd);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(labels_of(o.profile), stages({"ldlt_compress", "ordering"}));
    EXPECT_TRUE(a->preprocessed);
  }
}

TEST(SymbolicStages, TotalSetAndCallerListReplaced) {
  const SymbolicOptions o = profiled(OrderingPreprocess::Auto);
  {
    const std::lock_guard<std::mutex> lock(o.profile->mutex);
    o.profile->list.stages.push_back({"stale", 7});
  }
  const auto a = symbolic_factorize_with_method(test::tridiagonal(40), o, OrderingKind::Amf);
  ASSERT_TRUE(a.has_value());
  const StageList l = o.profile->snapshot();
  EXPECT_EQ(labels_of(o.profile), stages({"ordering"}));
  std::uint64_t sum = 0;
  for (const StageTime& s : l.stages) sum += s.us;
  EXPECT_GE(l.total_us, sum);
}

TEST(SymbolicStages, FailingOrderingRecordsNothingForIt) {
  const SymbolicOptions o = profiled(OrderingPreprocess::None);
  FakeOrderings fakes;
  OrderingTable t = fakes.table();
  t.metis = [](const oc::GraphView&, oc::SpentWorkspace&) -> oc::OrderingExpected<Perm32> {
    return std::unexpected(oc::OrderingError::internal("no ordering today"));
  };
  const auto a = symbolic_factorize_with_method(test::tridiagonal(5), o, OrderingKind::MetisND, t);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().display(),
            "invalid input: external ordering failed: ordering internal error: no ordering today");
  EXPECT_EQ(labels_of(o.profile), (Labels{"symmetric_pattern", "pick_preprocess"}));
  // The library's own metis ordering succeeds on the same matrix.
  const auto real = symbolic_factorize_with_method(test::tridiagonal(5), SymbolicOptions{},
                                                   OrderingKind::MetisND);
  ASSERT_TRUE(real.has_value()) << real.error().display();
  EXPECT_EQ(real->ordering.kind(), OrderingKind::MetisND);
  EXPECT_EQ(real->n, 5u);
}

TEST(AutoRace, BetterCandidateWinsTiesKeepAmd) {
  // Arrow with the hub at 0: the identity order fills completely, the hub last fills nothing.
  test::Edges e;
  for (std::uint64_t v = 1; v < 20; ++v) e.emplace_back(0, v);
  const CscMatrix arrow = test::matrix_from_edges(20, e);
  Perm32 hub_last(20);
  for (int k = 0; k < 19; ++k) hub_last[k] = k + 1;
  hub_last[19] = 0;

  FakeOrderings fakes;
  OrderingTable t = fakes.table();
  t.metis = [&](const oc::GraphView&, oc::SpentWorkspace&) -> oc::OrderingExpected<Perm32> {
    return hub_last;
  };
  const SymbolicOptions o = profiled(OrderingPreprocess::None);
  const auto won = symbolic_factorize_with_method(arrow, o, OrderingKind::AutoRace, t);
  ASSERT_TRUE(won.has_value());
  EXPECT_EQ(won->ordering.kind(), OrderingKind::MetisND);
  EXPECT_EQ(won->factor_nnz_estimate, 46u);               // ⌊1.2 × 39⌋
  EXPECT_EQ(labels_of(o.profile), stages({"ordering"}));  // the winner's stages only

  const auto tie = symbolic_factorize_with_method(arrow, SymbolicOptions{}, OrderingKind::AutoRace,
                                                  fakes.table());
  ASSERT_TRUE(tie.has_value());
  EXPECT_EQ(tie->ordering.kind(), OrderingKind::Amd);
}

TEST(AutoRace, FailsOnlyWhenBothFailWithMetisError) {
  const CscMatrix m = test::tridiagonal(8);
  FakeOrderings fakes;
  OrderingTable t = fakes.table();
  t.amd = [](const oc::GraphView&, oc::SpentWorkspace&) -> oc::OrderingExpected<Perm32> {
    return std::unexpected(oc::OrderingError::index_overflow());
  };
  // Metis fails, AMD succeeds.
  OrderingTable only_amd = fakes.table();
  only_amd.metis = [](const oc::GraphView&, oc::SpentWorkspace&) -> oc::OrderingExpected<Perm32> {
    return std::unexpected(oc::OrderingError::internal("no ordering today"));
  };
  const auto one =
      symbolic_factorize_with_method(m, SymbolicOptions{}, OrderingKind::AutoRace, only_amd);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->ordering.kind(), OrderingKind::Amd);
  t.metis = [](const oc::GraphView&, oc::SpentWorkspace&) -> oc::OrderingExpected<Perm32> {
    return std::unexpected(oc::OrderingError::disconnected_graph());
  };
  const auto none = symbolic_factorize_with_method(m, SymbolicOptions{}, OrderingKind::AutoRace, t);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(),
            "invalid input: external ordering failed: ordering input graph is disconnected");
}

TEST(AutoOrdering, SizeAndDensityThresholds) {
  struct Case {
    std::uint64_t n;
    OrderingKind expected;
  };
  // Tridiagonal: 3n − 2 stored entries in the full pattern, below 5 per column.
  for (const Case c : {Case{100000, OrderingKind::Amf}, Case{100001, OrderingKind::Amd},
                       Case{0, OrderingKind::Amd}, Case{1, OrderingKind::Amf}}) {
    FakeOrderings fakes;
    SymbolicOptions o;
    o.preprocess = OrderingPreprocess::None;
    const auto a = symbolic_factorize_with_method(test::tridiagonal(c.n), o, OrderingKind::Auto,
                                                  fakes.table());
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->ordering.kind(), c.expected) << c.n;
    EXPECT_EQ(fakes.calls[static_cast<int>(c.expected)], 1);
  }
  // Dense enough: a large pattern with at least 5 entries per column stays with Amf.
  SymmetricPattern dense;
  dense.n = 100001;
  dense.col_ptr.assign(dense.n + 1, 0);
  for (std::uint64_t j = 0; j <= dense.n; ++j) dense.col_ptr[j] = 5 * j;
  dense.row_idx.assign(5 * dense.n, 0);
  EXPECT_EQ(resolve_auto_ordering(dense), OrderingKind::Amf);
}

TEST(PreprocessTrial, Thresholds) {
  // n below 128 never tries, however short the columns.
  EXPECT_FALSE(wants_preprocess_trial(test::matrix_from_edges(127, {})));
  EXPECT_TRUE(wants_preprocess_trial(test::matrix_from_edges(128, {})));
  // 39 short columns of 128 (30.5%) or of 130 (exactly 0.3) try; 38 short do not. Columns from
  // `first_long` on get two rows below the diagonal, except the last two, which have no room.
  for (const std::uint64_t n : {128u, 130u}) {
    for (const std::uint64_t first_long : {36u, 37u}) {
      test::Edges e;
      for (std::uint64_t j = first_long; j + 2 < n; ++j) {
        e.emplace_back(j, j + 1);
        e.emplace_back(j, j + 2);
      }
      const CscMatrix m = test::matrix_from_edges(n, e);
      EXPECT_EQ(wants_preprocess_trial(m), first_long == 37) << n << " " << first_long;
    }
  }
}

TEST(PreprocessTrial, RunsBothAndKeepsPairedWhenAtMostTwiceThePlainFill) {
  const CscMatrix m = paired_arrow(128);
  // The plain run and the good compressed order put the hub last; the bad one puts it first.
  auto hub_last = [](const oc::GraphView& g) {
    Perm32 p(g.n());
    for (std::uint64_t k = 0; k + 1 < g.n(); ++k) p[k] = static_cast<std::int32_t>(k + 1);
    p.back() = 0;
    return p;
  };
  for (const bool good : {true, false}) {
    FakeOrderings fakes;
    fakes.order = [&](const oc::GraphView& g) {
      return (g.n() == 128 || good) ? hub_last(g) : identity32(g.n());
    };
    const SymbolicOptions o = profiled(OrderingPreprocess::Auto);
    const auto a = symbolic_factorize_with_method(m, o, OrderingKind::Amd, fakes.table());
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(fakes.calls[0], 2);
    EXPECT_EQ(a->preprocessed, good);
    EXPECT_EQ(labels_of(o.profile),
              good ? stages({"ldlt_compress", "compress_pattern", "ordering", "expand_perm"})
                   : stages({"ordering"}));
  }
  // Below 128 there is no trial: one ordering call.
  FakeOrderings fakes;
  ASSERT_TRUE(symbolic_factorize_with_method(paired_arrow(126), SymbolicOptions{},
                                             OrderingKind::Amd, fakes.table()));
  EXPECT_EQ(fakes.total(), 1);
}

TEST(ExternalOrdering, HonouredWithoutPreprocessing) {
  const std::uint64_t n = 9;
  Vec reversed(n);
  for (std::uint64_t k = 0; k < n; ++k) reversed[k] = n - 1 - k;
  SymbolicOptions o = profiled(OrderingPreprocess::LdltCompress);
  FakeOrderings fakes;
  const auto a = symbolic_factorize_with_method(test::tridiagonal(n), o,
                                                OrderingMethod::external(reversed), fakes.table());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->perm, reversed);  // a path in any order is already a postorder
  EXPECT_EQ(a->ordering.text(), "External { len: 9 }");
  EXPECT_FALSE(a->preprocessed);
  EXPECT_FALSE(a->mc64.has_value());
  EXPECT_EQ(fakes.total(), 0);
  EXPECT_EQ(labels_of(o.profile), stages({"ordering"}));

  const auto bad = symbolic_factorize_with_method(test::tridiagonal(3), SymbolicOptions{},
                                                  OrderingMethod::external({0, 0, 1}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "invalid input: external ordering is not a permutation: index 0 repeated");
}

// The invariants of an analysis against a brute-force symbolic factorization of the final
// numbering.
void check_invariants(const CscMatrix& m, const SymbolicAnalysis& a) {
  const std::uint64_t n = m.n;
  ASSERT_EQ(a.n, n);
  ASSERT_EQ(a.perm.size(), n);
  for (std::uint64_t k = 0; k < n; ++k) ASSERT_EQ(a.perm_inv[a.perm[k]], k);
  const SymmetricPattern expected = permute_pattern(symmetric_pattern(m), a.perm);
  EXPECT_EQ(a.pattern.col_ptr, expected.col_ptr);
  EXPECT_EQ(a.pattern.row_idx, expected.row_idx);
  EXPECT_EQ(a.etree.parent, elimination_tree(a.pattern).parent);
  const auto below = test::cholesky_structure(a.pattern);
  EXPECT_EQ(a.etree.parent, test::oracle_parents(below));
  EXPECT_EQ(a.col_counts, test::oracle_counts(below));
  const std::uint64_t sum =
      std::accumulate(a.col_counts.begin(), a.col_counts.end(), std::uint64_t{0});
  EXPECT_EQ(a.factor_nnz_estimate, static_cast<std::uint64_t>(1.2 * static_cast<double>(sum)));

  // Supernodes cover 0 … n−1 in order; children precede parents; static rows are the union of
  // the L-column structures of the supernode's columns.
  ASSERT_EQ(a.num_supernodes() == 0, n == 0);
  ASSERT_EQ(a.static_row_ptr.size(), a.num_supernodes() + 1);
  std::uint64_t next_col = 0;
  for (std::uint64_t s = 0; s < a.num_supernodes(); ++s) {
    const SymbolicSupernode& sn = a.supernodes[s];
    EXPECT_EQ(sn.first_col, next_col);
    next_col += sn.ncol;
    for (const std::uint64_t c : sn.children) EXPECT_LT(c, s);
    const std::uint64_t end = sn.first_col + sn.ncol;
    std::set<std::uint64_t> rows;
    for (std::uint64_t k = sn.first_col; k < end; ++k) {
      for (const std::uint64_t r : below[k]) {
        if (r >= end) rows.insert(r);
      }
    }
    Vec want;
    for (std::uint64_t k = sn.first_col; k < end; ++k) want.push_back(k);
    want.insert(want.end(), rows.begin(), rows.end());
    const auto got = a.static_rows_of(s);
    EXPECT_EQ(Vec(got.begin(), got.end()), want) << "supernode " << s;
  }
  EXPECT_EQ(next_col, n);

  // A small leaf's front rows in its group are its static rows (a leaf's columns reach no row
  // before its first column); the offsets are the running sums of their squares.
  for (std::uint64_t g = 0; g < a.small_leaf_groups.size(); ++g) {
    const SmallLeafGroup& group = a.small_leaf_groups[g];
    ASSERT_EQ(group.rows.size(), group.members.size());
    ASSERT_EQ(group.offsets.size(), group.members.size() + 1);
    for (std::uint64_t i = 0; i < group.members.size(); ++i) {
      const std::uint64_t s = group.members[i];
      EXPECT_EQ(a.small_leaf_group_of[s], g);
      const auto got = group.rows[i];
      const auto want = a.static_rows_of(s);
      EXPECT_EQ(Vec(got.begin(), got.end()), Vec(want.begin(), want.end())) << "leaf " << s;
      EXPECT_EQ(group.offsets[i + 1] - group.offsets[i], got.size() * got.size());
    }
    EXPECT_EQ(group.total, group.offsets.back());
  }
}

TEST(SymbolicInvariants, RandomPatternsEveryOrderingRoute) {
  for (std::uint64_t seed = 0; seed < 60; ++seed) {
    const CscMatrix m = test::matrix_from_pattern(test::random_pattern(seed, 50));
    for (const OrderingKind kind : {OrderingKind::Amd, OrderingKind::Auto}) {
      for (const std::optional<bool> renumber :
           {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
        SymbolicOptions o;
        o.renumber = renumber;
        const auto a = symbolic_factorize_with_method(m, o, kind);
        ASSERT_TRUE(a.has_value()) << a.error().display();
        SCOPED_TRACE(seed);
        check_invariants(m, *a);
      }
    }
  }
}

// The checks of an analysis too large for the brute-force factorization: pattern, tree, counts
// and permutation equal what the plain functions give on the final pattern.
void check_large(const CscMatrix& m, const SymbolicAnalysis& a) {
  const SymmetricPattern expected = permute_pattern(symmetric_pattern(m), a.perm);
  ASSERT_EQ(a.pattern.col_ptr, expected.col_ptr);
  ASSERT_EQ(a.pattern.row_idx, expected.row_idx);
  ASSERT_EQ(a.etree.parent, elimination_tree(expected).parent);
  ASSERT_EQ(a.col_counts, col_counts(expected, a.etree));
  for (std::uint64_t j = 0; j < m.n; ++j) ASSERT_EQ(a.perm_inv[a.perm[j]], j);
}

// The k x k grid.
CscMatrix grid(std::uint64_t k) {
  test::Edges grid;
  for (std::uint64_t y = 0; y < k; ++y) {
    for (std::uint64_t x = 0; x < k; ++x) {
      if (x + 1 < k) grid.emplace_back(y * k + x, y * k + x + 1);
      if (y + 1 < k) grid.emplace_back(y * k + x, (y + 1) * k + x);
    }
  }
  return test::matrix_from_edges(k * k, grid);
}

// The 250 x 250 grid: its full pattern is large enough to be renamed for the tree stages.
CscMatrix grid_250() { return grid(250); }

TEST(SymbolicInvariants, LargePatternRenamedForTheTreeStages) {
  // Patterns large enough to be renamed once into the ordering's numbering when their order
  // scatters the columns, from which the tree, the counts and the final pattern are then read, and
  // read through the permutation otherwise. Each must equal what the plain functions give on the
  // final pattern. A 250 x 250 grid (renamed; its renumbering moves columns), a path of 100000
  // nodes (its order reads the columns in sequence: not renamed; one chain, the renumbering moves
  // none), and a 120 x 120 grid as AMD orders it and in a caller's order that strides through it
  // (both renamed; the caller's order leaves the renaming no ordering arrays to write into), and in
  // its own order (not renamed).
  constexpr std::uint64_t kPath = 100000;
  test::Edges path;
  for (std::uint64_t v = 0; v + 1 < kPath; ++v) path.emplace_back(v, v + 1);
  constexpr std::uint64_t kMid = 120;
  const CscMatrix mid = grid(kMid);
  Vec strided(kMid * kMid);
  for (std::uint64_t k = 0; k < strided.size(); ++k) strided[k] = k * 7919 % strided.size();
  Vec natural(strided.size());
  std::iota(natural.begin(), natural.end(), std::uint64_t{0});
  const std::vector<std::pair<CscMatrix, OrderingMethod>> cases = {
      {grid_250(), OrderingKind::Amd},
      {test::matrix_from_edges(kPath, path), OrderingKind::Amd},
      {mid, OrderingKind::Amd},
      {mid, OrderingMethod::external(strided)},
      {mid, OrderingMethod::external(natural)}};
  for (const auto& [m, method] : cases) {
    for (const std::optional<bool> renumber :
         {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
      SymbolicOptions o;
      o.renumber = renumber;
      const auto a = symbolic_factorize_with_method(m, o, method);
      ASSERT_TRUE(a.has_value()) << a.error().display();
      check_large(m, *a);
    }
  }
}

TEST(SymbolicInvariants, OrderingWorkspaceKeptForTheStaticRows) {
  // An AMD that reports its workspace as one the static rows would fill, and large (as that of a
  // 3D grid from 80^3 on): the analysis keeps it through the tree stages (renamed columns and work
  // arrays in it, its narrowed pattern freed) and hands it to the static rows, which take it only
  // when they would fill half of it. Everything must equal what the plain functions give on the
  // final pattern, whether the renumbering or the pattern's permutation hands it over.
  const CscMatrix m = grid_250();
  OrderingTable t = library_orderings();
  t.amd = [](const oc::GraphView& g, oc::SpentWorkspace& spent) {
    auto perm = oc::order_amd(g, spent);
    spent.storage.reserve(std::uint64_t{1} << 22);  // 32 MiB
    spent.front_rows = 2 * spent.storage.capacity();
    return perm;
  };
  for (const bool renumber : {true, false}) {
    SymbolicOptions o;
    o.renumber = renumber;
    const auto a = symbolic_factorize_with_method(m, o, OrderingKind::Amd, t);
    const auto plain = symbolic_factorize_with_method(m, o, OrderingKind::Amd);
    ASSERT_TRUE(a.has_value() && plain.has_value());
    ASSERT_EQ(a->perm, plain->perm);
    SCOPED_TRACE(renumber);
    check_large(m, *a);
    Vec ptr;
    PatternRows rows;
    static_row_indices(a->supernodes, a->pattern, ptr, rows);
    ASSERT_EQ(a->static_row_ptr, ptr);
    ASSERT_TRUE(std::equal(rows.begin(), rows.end(), a->static_rows.begin(), a->static_rows.end()));
    // Too large for these rows: not kept in the record.
    EXPECT_LT(a->static_rows.capacity(), std::uint64_t{1} << 21);
  }
}

TEST(FinishSymbolic, StaticRowsTakeMemoryHandedInWhenTheyFillHalfOfIt) {
  // Memory handed in with stale contents: the rows are those of a plain analysis, written into it
  // when they fill at least half of it, into memory of their own otherwise.
  const CscMatrix m = test::matrix_from_pattern(test::random_pattern(3, 200));
  const auto plain = symbolic_factorize_with_method(m, SymbolicOptions{}, OrderingKind::Amd);
  ASSERT_TRUE(plain.has_value());
  const std::uint64_t need = plain->static_rows.size();
  for (const std::uint64_t room : {need, 2 * need + 1, 2 * need + 2}) {
    auto r = symbolic_pipeline(m, SymbolicOptions{}, OrderingKind::Amd, library_orderings());
    ASSERT_TRUE(r.has_value());
    r->static_rows_storage.assign(room, ~std::uint64_t{0});
    r->static_rows_storage.clear();
    const SymbolicAnalysis a = finish_symbolic(std::move(*r), nullptr);
    EXPECT_EQ(a.static_row_ptr, plain->static_row_ptr);
    EXPECT_TRUE(std::equal(a.static_rows.begin(), a.static_rows.end(), plain->static_rows.begin(),
                           plain->static_rows.end()));
    EXPECT_EQ(a.static_rows.capacity() == room, room / 2 <= need) << room;
  }
}

TEST(SymbolicInvariants, ExternalOrderKeepsItsFill) {
  for (std::uint64_t seed = 100; seed < 130; ++seed) {
    const CscMatrix m = test::matrix_from_pattern(test::random_pattern(seed, 40));
    test::SplitMix rng{seed};
    Vec q(m.n);
    std::iota(q.begin(), q.end(), 0);
    for (std::uint64_t i = m.n; i > 1; --i) std::swap(q[i - 1], q[rng.below(i)]);
    const auto a =
        symbolic_factorize_with_method(m, SymbolicOptions{}, OrderingMethod::external(q));
    ASSERT_TRUE(a.has_value());
    SCOPED_TRACE(seed);
    check_invariants(m, *a);
    // Postorder and renumbering never change the fill of the caller's order.
    const auto below = test::cholesky_structure(permute_pattern(symmetric_pattern(m), q));
    const auto counts = test::oracle_counts(below);
    EXPECT_EQ(std::accumulate(a->col_counts.begin(), a->col_counts.end(), std::uint64_t{0}),
              std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}));
  }
}

// With the renumbering on, the order and the supernodes equal those of the steps rebuilt from
// scratch: the keyed postorder of the caller's order, the renumbering that permutes the pattern
// again and recomputes its tree and counts, and the supernodes found on those. A star (every
// column a supernode of its own, all small) and random patterns, with no merge, small and large
// merge limits.
TEST(SymbolicInvariants, RenumberedAnalysisEqualsTheStepsRebuiltFromScratch) {
  std::vector<SymmetricPattern> patterns;
  test::Edges star;
  for (std::uint64_t j = 0; j + 1 < 30; ++j) star.emplace_back(j, 29);
  patterns.push_back(test::pattern_from_edges(30, star));
  for (std::uint64_t seed = 1; seed <= 150; ++seed) {
    patterns.push_back(test::random_pattern(seed, 80));
  }
  for (std::uint64_t i = 0; i < patterns.size(); ++i) {
    const SymmetricPattern& full = patterns[i];
    const std::uint64_t n = full.n;
    Vec order(n);
    std::iota(order.rbegin(), order.rend(), std::uint64_t{0});
    const Postorder po = postorder_by_key(elimination_tree(permute_pattern(full, order)));
    Vec perm(n);
    for (std::uint64_t k = 0; k < n; ++k) perm[k] = order[po.post[k]];
    const SymmetricPattern pattern = permute_pattern(full, perm);
    const EliminationTree tree = elimination_tree(pattern);
    const Vec counts = col_counts(pattern, tree);
    for (const std::uint64_t amalgamation : {1u, 4u, 16u}) {
      SCOPED_TRACE(base::cat("pattern ", i, " amalgamation ", amalgamation));
      SymbolicOptions o;
      o.renumber = true;
      o.amalgamation_cols = amalgamation;
      const auto a = symbolic_factorize_with_method(test::matrix_from_pattern(full), o,
                                                    OrderingMethod::external(order));
      ASSERT_TRUE(a.has_value()) << a.error().display();
      const auto r = renumber_for_merging(tree, counts, perm, full, amalgamation);
      std::vector<SymbolicSupernode> want =
          r ? find_supernodes(r->tree, r->col_counts, o) : find_supernodes(tree, counts, o);
      compute_delay_capacities(want);
      EXPECT_EQ(a->perm, r ? r->perm : perm);
      ASSERT_EQ(a->supernodes.size(), want.size());
      for (std::uint64_t s = 0; s < want.size(); ++s) {
        const SymbolicSupernode& got = a->supernodes[s];
        EXPECT_EQ(got.first_col, want[s].first_col) << "supernode " << s;
        EXPECT_EQ(got.ncol, want[s].ncol) << "supernode " << s;
        EXPECT_EQ(got.nrow, want[s].nrow) << "supernode " << s;
        EXPECT_EQ(got.children, want[s].children) << "supernode " << s;
        EXPECT_EQ(got.delay_capacity, want[s].delay_capacity) << "supernode " << s;
      }
    }
  }
}

TEST(SymbolicInvariants, PairsStayTogetherWhenPreprocessed) {
  std::uint64_t pairs_seen = 0;
  for (std::uint64_t seed = 200; seed < 240; ++seed) {
    const CscMatrix m = test::random_paired_matrix(seed);
    SymbolicOptions o;
    o.preprocess = OrderingPreprocess::LdltCompress;
    const auto a = symbolic_factorize_with_method(m, o, OrderingKind::Amd);
    ASSERT_TRUE(a.has_value());
    SCOPED_TRACE(seed);
    check_invariants(m, *a);
    ASSERT_TRUE(a->mc64.has_value());
    const PairCompression pc = ldlt_compress(a->mc64->matching);
    pairs_seen += pc.pairs.size();
    for (const auto& [x, y] : pc.pairs) {
      const std::uint64_t px = a->perm_inv[x], py = a->perm_inv[y];
      const std::uint64_t lo = std::min(px, py), hi = std::max(px, py);
      EXPECT_EQ(a->etree.parent[lo], hi) << "pair " << x << "," << y;
    }
  }
  EXPECT_GT(pairs_seen, 100u);
}

TEST(SymbolicInvariants, EmptyAndSingle) {
  for (const std::uint64_t n : {0u, 1u}) {
    const CscMatrix m = test::tridiagonal(n);
    for (const OrderingKind kind :
         {OrderingKind::Amd, OrderingKind::Auto, OrderingKind::AutoRace}) {
      const auto a = symbolic_factorize_with_method(m, SymbolicOptions{}, kind);
      ASSERT_TRUE(a.has_value());
      check_invariants(m, *a);
      EXPECT_EQ(a->peak_contrib_bytes, 0u);
    }
  }
}

}  // namespace
}  // namespace kelvo
