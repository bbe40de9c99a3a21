#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lu/sparse_lu.hpp"
#include "sparse_lu_support.hpp"

namespace kelvo {
namespace {

using lu_test::backward_error;
using lu_test::dense_column;
using lu_test::factor_or_die;
using lu_test::Snapshot;
using Pairs = std::vector<std::pair<std::uint64_t, double>>;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Pairs column_pairs(const LuMatrix& b, std::uint64_t j) {
  Pairs out;
  for (std::uint64_t p = b.col_begin(j); p < b.col_end(j); ++p) {
    out.push_back({b.row_idx()[p], b.values()[p]});
  }
  return out;
}

/// max |ftran(a) − e_slot|: after replacing column `slot` by a, B⁻¹a is that unit vector.
double unit_vector_error(SparseLu& lu, const std::vector<double>& a, std::uint64_t slot) {
  std::vector<double> x = a;
  EXPECT_TRUE(lu.ftran(x).has_value());
  double err = 0.0;
  for (std::uint64_t i = 0; i < x.size(); ++i) {
    err = std::fmax(err, std::fabs(x[i] - (i == slot ? 1.0 : 0.0)));
  }
  return err;
}

TEST(SparseLuUpdate, RefusalsChangeNothing) {
  const std::uint64_t n = 40;
  const LuMatrix b = lu_test::generate(lu_test::Shape::LpLike, n, 21);
  LuParams params;
  params.max_updates = 3;
  SparseLu lu = factor_or_die(b, params);
  // Two accepted updates first, so the eta file is not empty.
  for (const std::uint64_t slot : {4u, 9u}) {
    std::vector<double> a = dense_column(b, slot);
    a[(slot * 7) % n] += 0.25;
    ASSERT_TRUE(lu.update(slot, a).has_value());
  }
  const Snapshot before = Snapshot::of(lu);

  struct Refusal {
    const char* name;
    std::uint64_t slot;
    Pairs entering;
    CoreError error;
  };
  const std::string range = "entering-column row 40 out of range for dimension 40";
  const Refusal cases[] = {
      {"slot n",
       n,
       {{0, 1.0}},
       CoreError::invalid_input("leaving_slot 40 out of range for basis dimension 40")},
      {"row n", 2, {{1, 1.0}, {n, 1.0}}, CoreError::invalid_input(range)},
      {"range before value", 2, {{n, kNan}}, CoreError::invalid_input(range)},
      {"NaN",
       2,
       {{3, kNan}},
       CoreError::invalid_input("LU entering column contains non-finite entries")},
      {"infinity",
       2,
       {{3, -kInf}},
       CoreError::invalid_input("LU entering column contains non-finite entries")},
      {"empty column", 2, {}, CoreError::needs_refactor()},
      {"explicit zeros", 2, {{3, 0.0}, {5, -0.0}}, CoreError::needs_refactor()},
      // A copy of another basis column makes the basis singular: either its spike has nothing
      // at or after the leaving position, or the new diagonal cancels.
      {"copy of column 11", 2, column_pairs(b, 11), CoreError::needs_refactor()},
      {"copy of column 2 into 11", 11, column_pairs(b, 2), CoreError::needs_refactor()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lu.update_sparse(c.slot, c.entering).error(), c.error);
    EXPECT_EQ(lu.check_invariants(), std::nullopt);
    EXPECT_EQ(Snapshot::of(lu), before);
  }
  // The dense form: wrong length, and a NaN kept as an entry.
  EXPECT_EQ(lu.update(2, std::vector<double>(n + 1, 1.0)).error(),
            CoreError::dimension_mismatch(n, n + 1));
  std::vector<double> with_nan(n, 0.0);
  with_nan[7] = kNan;
  EXPECT_EQ(lu.update(2, with_nan).error().text(),
            "LU entering column contains non-finite entries");

  // The third update is the last the budget allows; the fourth is refused.
  ASSERT_TRUE(lu.update(2, dense_column(b, 2)).has_value());
  EXPECT_EQ(lu.updates_since_refactor(), 3u);
  const Snapshot full = Snapshot::of(lu);
  EXPECT_EQ(lu.update(2, dense_column(b, 2)).error(), CoreError::needs_refactor());
  EXPECT_EQ(Snapshot::of(lu), full);
}

TEST(SparseLuUpdate, GrowthLimitRefuses) {
  const LuMatrix b = lu_test::generate(lu_test::Shape::Banded, 20, 2);
  LuParams params;
  params.max_growth = 2.0;
  SparseLu lu = factor_or_die(b, params);
  const Snapshot before = Snapshot::of(lu);
  std::vector<double> a = dense_column(b, 6);
  for (double& v : a) v *= 1e6;
  EXPECT_EQ(lu.update(6, a).error(), CoreError::needs_refactor());
  EXPECT_EQ(Snapshot::of(lu), before);
  EXPECT_EQ(lu.check_invariants(), std::nullopt);
  // Without a limit the same update passes and raises the growth.
  params.max_growth = kInf;
  SparseLu free = factor_or_die(b, params);
  ASSERT_TRUE(free.update(6, a).has_value());
  EXPECT_GT(free.growth(), 1e5);
}

TEST(SparseLuUpdate, DefaultBudgetAllowsSixtyFourUpdates) {
  std::vector<LuColumnEntries> cols(4);
  for (std::uint64_t j = 0; j < 4; ++j) cols[j].push_back({j, 1.0});
  const auto b = LuMatrix::from_triplet(4, cols);
  SparseLu lu = factor_or_die(*b);
  for (int k = 0; k < 64; ++k) {
    const std::vector<double> a{0.0, 1.0 + k, 0.0, 0.0};
    ASSERT_TRUE(lu.update(1, a).has_value()) << k;
  }
  EXPECT_EQ(lu.update(1, std::vector<double>{0.0, 2.0, 0.0, 0.0}).error(),
            CoreError::needs_refactor());
  EXPECT_EQ(lu.updates_since_refactor(), 64u);
}

TEST(SparseLuUpdate, SpikeOnlyBeforeTheLeavingPositionIsRefused) {
  // Upper triangular, so the pivots are taken in order and U is B. Column 2's spike after
  // replacing it by e₀ lies only at position 0, before the leaving position 2.
  const std::uint64_t n = 3;
  std::vector<LuColumnEntries> cols(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i <= j; ++i) cols[j].push_back({i, i == j ? 2.0 : 1.0});
  }
  const auto b = LuMatrix::from_triplet(n, cols);
  SparseLu lu = factor_or_die(*b);
  const Snapshot before = Snapshot::of(lu);
  EXPECT_EQ(lu.update(2, std::vector<double>{3.0, 0.0, 0.0}).error(), CoreError::needs_refactor());
  EXPECT_EQ(Snapshot::of(lu), before);
  // A spike zero at t with a contribution from the eliminated row: replacing column 0 by e₁
  // moves column 0 after row 1, whose elimination gives row 0 its new, nonzero diagonal.
  ASSERT_TRUE(lu.update(0, std::vector<double>{0.0, 4.0, 0.0}).has_value());
  EXPECT_EQ(lu.last_eta_ops(), 1u);
  EXPECT_EQ(lu.check_invariants(), std::nullopt);
}

TEST(SparseLuUpdate, NanWrittenIntoUIsRefused) {
  // U is B: [[1, 1, 1e308], [0, 1, −1e308], [0, 0, 1]]. Replacing column 0 by (2, 1, 0) moves it
  // past row 1, whose elimination adds 1e308 to 1e308 in column 2: the compensated sum turns
  // the overflow into NaN. Growth does not see a NaN, so without a check the update would pass
  // and every later solve would return NaN.
  const auto b =
      LuMatrix::create(3, {0, 1, 3, 6}, {0, 0, 1, 0, 1, 2}, {1.0, 1.0, 1.0, 1e308, -1e308, 1.0});
  LuParams params;
  params.zero_pivot_tol = 0.0;
  params.max_growth = kInf;
  SparseLu lu = factor_or_die(*b, params);
  const Snapshot before = Snapshot::of(lu);
  EXPECT_EQ(lu.update(0, std::vector<double>{2.0, 1.0, 0.0}).error(), CoreError::needs_refactor());
  EXPECT_EQ(Snapshot::of(lu), before);
  EXPECT_EQ(lu.check_invariants(), std::nullopt);
  // The same replacement on entries that do not overflow passes.
  const auto finite =
      LuMatrix::create(3, {0, 1, 3, 6}, {0, 0, 1, 0, 1, 2}, {1.0, 1.0, 1.0, 1.0, -1.0, 1.0});
  SparseLu ok = factor_or_die(*finite, params);
  const std::vector<double> a{2.0, 1.0, 0.0};
  ASSERT_TRUE(ok.update(0, a).has_value());
  EXPECT_LE(unit_vector_error(ok, a, 0), 1e-15);
}

TEST(SparseLuUpdate, BudgetZeroRefusesEverything) {
  const LuMatrix b = lu_test::generate(lu_test::Shape::Banded, 8, 1);
  LuParams params;
  params.max_updates = 0;
  SparseLu lu = factor_or_die(b, params);
  EXPECT_EQ(lu.update(0, dense_column(b, 0)).error(), CoreError::needs_refactor());
  EXPECT_EQ(lu.updates_since_refactor(), 0u);
}

TEST(SparseLuUpdate, LeavingColumnItselfNeedsNoElimination) {
  // In exact arithmetic the spike of the leaving column is U's own column t: nothing after its
  // position, so nothing rotates and the eta list is empty. A diagonal basis makes it exact.
  std::vector<LuColumnEntries> cols(5);
  for (std::uint64_t j = 0; j < 5; ++j) cols[j].push_back({j, 2.0 + static_cast<double>(j)});
  const auto b = LuMatrix::from_triplet(5, cols);
  SparseLu lu = factor_or_die(*b);
  std::vector<double> a(5, 0.0);
  a[2] = -8.0;
  ASSERT_TRUE(lu.update(2, a).has_value());
  EXPECT_EQ(lu.updates_since_refactor(), 1u);
  EXPECT_EQ(lu.last_eta_ops(), 0u);
  EXPECT_EQ(lu.eta_ops(), 0u);
  EXPECT_EQ(unit_vector_error(lu, a, 2), 0.0);
  EXPECT_EQ(lu.check_invariants(), std::nullopt);
}

TEST(SparseLuUpdate, EliminationWithAndWithoutInterchange) {
  // U is B = [[1, 1], [0, 1e-3]]. Replacing column 0 by (5, 2) leaves row 0 with an entry left
  // of its diagonal, eliminated with row 1; with pivot search the eliminated value 1, larger than
  // row 1's diagonal, swaps the rows instead.
  const auto b = LuMatrix::create(2, {0, 1, 3}, {0, 0, 1}, {1.0, 1.0, 1e-3});
  for (const bool search : {false, true}) {
    SCOPED_TRACE(search);
    LuParams params;
    params.update_pivot_search = search;
    SparseLu lu = factor_or_die(*b, params);
    const std::vector<double> a{5.0, 2.0};
    ASSERT_TRUE(lu.update(0, a).has_value());
    EXPECT_LE(unit_vector_error(lu, a, 0), 1e-15);
    EXPECT_EQ(lu.check_invariants(), std::nullopt);
    // One elimination record, plus a swap before it when the rows were interchanged.
    EXPECT_EQ(lu.last_eta_ops(), search ? 2u : 1u);
    // Both columns of the new basis solve to unit vectors.
    EXPECT_LE(unit_vector_error(lu, {1.0, 1e-3}, 1), 1e-15);
  }
}

TEST(SparseLuUpdate, InterchangeOnlyWhenTheEliminatedValueIsStrictlyLarger) {
  // U is B = [[1, b01], [0, 1]]; replacing column 0 by (5, 2) eliminates b01 with row 1's
  // diagonal 1: equal magnitudes keep the rows, a larger one interchanges them.
  struct Case {
    double b01;
    std::uint64_t eta_ops;
  };
  for (const Case c : {Case{1.0, 1}, Case{-1.0, 1}, Case{1.5, 2}}) {
    SCOPED_TRACE(c.b01);
    const auto b = LuMatrix::create(2, {0, 1, 3}, {0, 0, 1}, {1.0, c.b01, 1.0});
    LuParams params;
    params.update_pivot_search = true;
    SparseLu lu = factor_or_die(*b, params);
    const std::vector<double> a{5.0, 2.0};
    ASSERT_TRUE(lu.update(0, a).has_value());
    EXPECT_EQ(lu.last_eta_ops(), c.eta_ops);
    EXPECT_LE(unit_vector_error(lu, a, 0), 1e-15);
    EXPECT_EQ(lu.check_invariants(), std::nullopt);
  }
}

/// Entering columns like a simplex method's: slack unit vectors or 1–5 entries; the leaving slot
/// by a ratio test over the entries of B⁻¹a that are not too small, so bases stay nonsingular.
void soak(std::uint64_t n, std::uint64_t seed, bool pivot_search, int replacements) {
  std::mt19937_64 gen(seed);
  auto unit = [&] { return static_cast<double>(gen() >> 11) * 0x1.0p-53; };
  LuMatrix basis = lu_test::generate(lu_test::Shape::LpLike, n, seed);
  std::vector<std::vector<double>> columns(n);
  for (std::uint64_t j = 0; j < n; ++j) columns[j] = dense_column(basis, j);
  LuParams params;
  params.update_pivot_search = pivot_search;
  SparseLu lu = factor_or_die(basis, params);
  const auto symbolic = lu_sparse_symbolic(basis, false);
  std::vector<double> primal(n);
  for (auto& v : primal) v = 0.1 + unit();
  int accepted = 0;
  std::uint64_t refactors = 0;
  for (int step = 0; step < replacements; ++step) {
    std::vector<double> a(n, 0.0);
    if (gen() % 4 == 0) {
      a[gen() % n] = 1.0;
    } else {
      const int count = 1 + static_cast<int>(gen() % 5);
      for (int e = 0; e < count; ++e) a[gen() % n] = (unit() - 0.5) * std::pow(10.0, gen() % 2);
    }
    std::vector<double> d = a;
    ASSERT_TRUE(lu.ftran(d).has_value());
    double dmax = 0.0;
    for (const double v : d) dmax = std::fmax(dmax, std::fabs(v));
    if (dmax == 0.0) continue;
    std::uint64_t slot = n;
    double best = kInf;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (std::fabs(d[i]) < 0.5 * dmax) continue;
      const double ratio = primal[i] / std::fabs(d[i]);
      if (ratio < best) {
        best = ratio;
        slot = i;
      }
    }
    auto ok = lu.update(slot, a);
    if (!ok) {
      ASSERT_EQ(ok.error(), CoreError::needs_refactor());
      ASSERT_EQ(lu.check_invariants(), std::nullopt);
      columns[slot] = a;
      basis = *LuMatrix::from_columns(n, columns);
      ASSERT_TRUE(lu.refactor(basis, *symbolic).has_value());
      ++refactors;
      continue;
    }
    ++accepted;
    columns[slot] = a;
    primal[slot] = 0.1 + unit();
    ASSERT_LE(unit_vector_error(lu, a, slot), 1e-10) << "step " << step;
    ASSERT_EQ(lu.check_invariants(), std::nullopt) << "step " << step;
    if (accepted % 16 == 0) {
      basis = *LuMatrix::from_columns(n, columns);
      SparseLu fresh = factor_or_die(basis, params);
      std::vector<double> rhs(n);
      for (auto& v : rhs) v = unit() - 0.5;
      std::vector<double> x = rhs, y = rhs, fx = rhs, fy = rhs;
      ASSERT_TRUE(lu.ftran(x).has_value() && lu.btran(y).has_value());
      ASSERT_TRUE(fresh.ftran(fx).has_value() && fresh.btran(fy).has_value());
      double scale = 1.0;
      for (std::uint64_t i = 0; i < n; ++i) scale = std::fmax(scale, std::fabs(fx[i]));
      for (std::uint64_t i = 0; i < n; ++i) {
        ASSERT_LE(std::fabs(x[i] - fx[i]), 1e-9 * scale) << "step " << step;
        ASSERT_LE(std::fabs(y[i] - fy[i]), 1e-9 * scale) << "step " << step;
      }
      ASSERT_LE(backward_error(basis, x, rhs, false), 1e-12);
    }
  }
  EXPECT_GT(accepted, replacements / 2);
}

TEST(SparseLuUpdate, SoakSmallAndMedium) {
  for (const bool search : {false, true}) {
    for (const std::uint64_t n : {50u, 500u}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " pivot search " << search);
      soak(n, n + search, search, 2000);
    }
  }
}

TEST(SparseLuUpdate, SoakLarge) {
  if (std::getenv("KELVO_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set KELVO_SLOW_TESTS to run";
  for (const bool search : {false, true}) soak(5000, 77 + search, search, 2000);
}

}  // namespace
}  // namespace kelvo
