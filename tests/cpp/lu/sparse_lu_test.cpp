/*
 * Exercises SparseLu from factorization through solves to refactorization, on seeded generated
 * bases and a few small hand-written ones. A basis usually goes through factor_or_die and is then
 * solved in place, with ftran for B·x = b and btran for the transpose. Solutions are judged by
 * their backward error or against a run with a different hyper-sparse density. Failure tests copy
 * the vector, or take a Snapshot of the engine, before the failing call and compare afterwards, so
 * the copy has to come first.
 */
#include "lu/sparse_lu.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "sparse_lu_support.hpp"

namespace kelvo {
namespace {

using lu_test::backward_error;
using lu_test::factor_or_die;
using lu_test::same_bits;
using lu_test::Snapshot;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SparseLuFactor, SettingsAreCheckedBeforeTheDimension) {
  const auto b = lu_test::generate(lu_test::Shape::Banded, 6, 1);
  const auto other = lu_sparse_symbolic(lu_test::generate(lu_test::Shape::Banded, 5, 1), false);
  LuParams bad;
  // The range excludes 1, so this call has two things to reject: the setting, and a symbolic
  // analysis of dimension 5 for a basis of 6. The error returned shows which check runs first;
  // with default settings the second call reaches the dimension check.
  bad.zero_pivot_tol = 1.0;
  EXPECT_EQ(SparseLu::factor(b, *other, bad).error().text(),
            "LuParams::zero_pivot_tol must be in [0, 1), got 1");
  EXPECT_EQ(SparseLu::factor(b, *other, LuParams{}).error(), CoreError::dimension_mismatch(6, 5));
}

TEST(SparseLuFactor, FreshEngineCountersAndInvariants) {
  for (const auto scaling : {LuScaling::None, LuScaling::Mc64ThenInfNorm}) {
    LuParams params;
    params.scaling = scaling;
    const auto b = lu_test::generate(lu_test::Shape::LpLike, 300, 4);
    SparseLu lu = factor_or_die(b, params);
    EXPECT_EQ(lu.updates_since_refactor(), 0u);
    EXPECT_EQ(lu.eta_ops(), 0u);
    EXPECT_EQ(lu.last_eta_ops(), 0u);
    EXPECT_EQ(lu.last_sparse_solve_work(), 0u);
    EXPECT_EQ(lu.growth(), 1.0);
    EXPECT_EQ(lu.check_invariants(), std::nullopt);
    // The factor holds what the Markowitz factorization of the scaled matrix produced.
    const auto f = compute_lu_scaling(b, scaling);
    // The scaling is repeated here because it changes the values the pivot choice sees. Factoring
    // the unscaled matrix could pick other pivots and give another fill, and the counts would not
    // be comparable.
    const auto a = scale_sparse_columns(f, b);
    const auto m = markowitz_factor(*a, MarkowitzSettings::from(params));
    std::uint64_t expected = m->l_values.size();
    for (const auto& row : m->u_rows) expected += row.size();
    EXPECT_EQ(lu.factor_nnz(), expected);
  }
}

// With n = 0 the column pointer array still has its one entry, 0. Both solves must accept a vector
// of length 0 and succeed.
TEST(SparseLuFactor, EmptyBasis) {
  const auto b = LuMatrix::create(0, {0}, {}, {});
  SparseLu lu = factor_or_die(*b);
  EXPECT_EQ(lu.factor_nnz(), 0u);
  std::vector<double> x;
  EXPECT_TRUE(lu.ftran(x).has_value());
  EXPECT_TRUE(lu.btran(x).has_value());
  EXPECT_EQ(lu.check_invariants(), std::nullopt);
}

TEST(SparseLuSolve, BackwardErrorOverScalingsBasesAndDensities) {
  constexpr LuScaling kScalings[] = {LuScaling::None, LuScaling::InfNorm, LuScaling::Mc64,
                                     LuScaling::Mc64ThenInfNorm};
  constexpr double kDensities[] = {0.0, 0.1, 1.0};
  // One generator runs through the whole test, so a seed gets the same basis under each scaling
  // but different right-hand sides. Reordering the loops or adding a draw changes the data of the
  // cases that follow.
  std::mt19937_64 gen(11);
  for (const auto scaling : kScalings) {
    for (std::uint64_t seed = 0; seed < 100; ++seed) {
      const auto shape = lu_test::kShapes[seed % std::size(lu_test::kShapes)];
      // Sizes run from 1 to 400: seed 0 gives 1, seed 1 gives 38, and seed 11 gives 1 + 407 % 400
      // = 8. As 37 and 400 share no factor, the 100 seeds give 100 different sizes.
      const std::uint64_t n = 1 + (seed * 37) % 400;
      const LuMatrix b = lu_test::generate(shape, n, seed);
      // A sparse right-hand side (hyper-sparse steps engage) and a dense one.
      std::vector<double> sparse_rhs(n, 0.0), dense_rhs(n);
      sparse_rhs[gen() % n] = 1.5;
      for (auto& v : dense_rhs) v = static_cast<double>(gen() % 2001) / 1000.0 - 1.0;
      // Holds the four solutions from density 0.0, where the hyper-sparse step is off: ftran and
      // btran of the sparse vector, then of the dense one. The runs at 0.1 and 1.0 are compared
      // with it index by index, so the push order must stay fixed.
      std::vector<std::vector<double>> first;
      for (const double density : kDensities) {
        LuParams params;
        params.scaling = scaling;
        params.hyper_sparse_max_density = density;
        SparseLu lu = factor_or_die(b, params);
        std::vector<std::vector<double>> results;
        for (const auto* rhs : {&sparse_rhs, &dense_rhs}) {
          std::vector<double> x = *rhs, y = *rhs;
          ASSERT_TRUE(lu.ftran(x).has_value());
          ASSERT_TRUE(lu.btran(y).has_value());
          ASSERT_LE(backward_error(b, x, *rhs, false), 1e-12) << "n " << n << " seed " << seed;
          ASSERT_LE(backward_error(b, y, *rhs, true), 1e-12) << "n " << n << " seed " << seed;
          results.push_back(std::move(x));
          results.push_back(std::move(y));
        }
        ASSERT_EQ(lu.check_invariants(), std::nullopt);
        if (first.empty()) {
          first = results;
        } else {
          // Equal values (a dense sweep may leave −0.0 where the hyper-sparse step skips a row).
          for (std::size_t r = 0; r < results.size(); ++r) ASSERT_EQ(first[r], results[r]);
        }
      }
    }
  }
}

TEST(SparseLuSolve, WrongLengthLeavesTheVectorUnchanged) {
  SparseLu lu = factor_or_die(lu_test::generate(lu_test::Shape::Arrow, 4, 2));
  std::vector<double> v{1.0, 2.0, 3.0, 4.0, 5.0};
  const auto before = v;
  EXPECT_EQ(lu.ftran(v).error(), CoreError::dimension_mismatch(4, 5));
  EXPECT_EQ(lu.btran(v).error(), CoreError::dimension_mismatch(4, 5));
  EXPECT_TRUE(same_bits(v, before));
}

// A NaN compares false with everything, so a skip written as "not greater than zero" would drop it
// and return a finite answer. The other entries are zero, so a NaN in the result can come only
// from the planted one.
TEST(SparseLuSolve, NanIsCarriedThroughNotSkipped) {
  for (const double density : {0.0, 0.5}) {
    LuParams params;
    params.hyper_sparse_max_density = density;
    SparseLu lu = factor_or_die(lu_test::generate(lu_test::Shape::Arrow, 6, 2), params);
    std::vector<double> x(6, 0.0);
    x[0] = kNan;
    ASSERT_TRUE(lu.ftran(x).has_value());
    EXPECT_TRUE(std::isnan(x[0]) && std::isnan(x[5]));
    std::vector<double> y(6, 0.0);
    y[5] = kNan;
    ASSERT_TRUE(lu.btran(y).has_value());
    EXPECT_TRUE(std::isnan(y[0]));
  }
}

/// A basis whose column 1 is empty, factored with an infinite perturbation: the U row of that
/// column has an unusable (infinite) diagonal.
SparseLu engine_with_singular_row(double density) {
  // Column 0 holds 2 in row 0, column 1 has equal pointers 1 and 1 and so no entries, and column 2
  // holds 3 in row 1 and 4 in row 2.
  const auto b = LuMatrix::create(3, {0, 1, 1, 3}, {0, 1, 2}, {2.0, 3.0, 4.0});
  LuParams params;
  params.on_singular = OnSingular::Perturb;
  params.perturb_floor = kInf;
  params.hyper_sparse_max_density = density;
  return factor_or_die(*b, params);
}

TEST(SparseLuSolve, SingularRowsAreReportedOnlyWhereTheSolveLooks) {
  {
    // Dense sweep: every row is examined, a zero right-hand side included.
    SparseLu lu = engine_with_singular_row(0.0);
    std::vector<double> zero(3, 0.0);
    EXPECT_EQ(lu.ftran(zero).error(), CoreError::singular_basis(1));
    std::vector<double> b{1.0, 2.0, 3.0};
    const auto before = b;
    EXPECT_EQ(lu.ftran(b).error(), CoreError::singular_basis(1));
    EXPECT_TRUE(same_bits(b, before));
    EXPECT_EQ(lu.check_invariants(), std::nullopt);
  }
  {
    // Hyper-sparse U step: a right-hand side that is zero after L never looks at U.
    SparseLu lu = engine_with_singular_row(1.0);
    std::vector<double> zero(3, 0.0);
    ASSERT_TRUE(lu.ftran(zero).has_value());
    EXPECT_EQ(zero, std::vector<double>(3, 0.0));
    EXPECT_EQ(lu.check_invariants(), std::nullopt);
  }
  {
    // btran looks at a row only when its entry is not zero when reached.
    SparseLu lu = engine_with_singular_row(0.0);
    // Row 0 of the basis has no entry besides the 2 in column 0, so solving for entry 0 passes
    // nothing to entry 1. That entry is still zero when reached and the infinite diagonal is not
    // examined; d starts with a 1 there and fails.
    std::vector<double> c{1.0, 0.0, 0.0};
    ASSERT_TRUE(lu.btran(c).has_value());
    std::vector<double> d{0.0, 1.0, 0.0};
    EXPECT_EQ(lu.btran(d).error(), CoreError::singular_basis(1));
    EXPECT_EQ(d, (std::vector<double>{0.0, 1.0, 0.0}));
  }
}

TEST(SparseLuSolve, TinyCapFallsBackToTheDenseSweep) {
  // Density 0.05 at n = 10 gives a cap of 0: every nonzero right-hand side sweeps densely, with
  // the same result as without the hyper-sparse step.
  const auto b = lu_test::generate(lu_test::Shape::RandomPlusDiagonal, 10, 3);
  LuParams tiny;
  tiny.hyper_sparse_max_density = 0.05;
  LuParams off;
  off.hyper_sparse_max_density = 0.0;
  SparseLu a = factor_or_die(b, tiny);
  SparseLu c = factor_or_die(b, off);
  std::vector<double> x(10, 0.0), y(10, 0.0);
  x[3] = y[3] = 1.0;
  ASSERT_TRUE(a.ftran(x).has_value());
  ASSERT_TRUE(c.ftran(y).has_value());
  // Bitwise equality is stricter than the value comparison used across densities: both engines
  // sweep densely, so even the signs of zeros must agree.
  EXPECT_TRUE(same_bits(x, y));
}

TEST(SparseLuRefactor, FailureKeepsTheOldEngine) {
  const auto b = lu_test::generate(lu_test::Shape::LpLike, 50, 9);
  const auto symbolic = lu_sparse_symbolic(b, false);
  SparseLu lu = factor_or_die(b);
  // The leaving column itself with one entry changed: the basis stays nonsingular.
  std::vector<double> col = lu_test::dense_column(b, 5);
  col[b.row_idx()[b.col_begin(5)]] *= 1.5;
  // The accepted update moves the engine away from its freshly factored state. Without it, a
  // failed refactor that wrongly reset the counters could go unnoticed.
  ASSERT_TRUE(lu.update(5, col).has_value());
  const Snapshot before = Snapshot::of(lu);

  // A singular basis under "fail", and a basis of another dimension.
  std::vector<LuColumnEntries> cols(50);
  // Starting at 1 leaves column 0 empty while the others are unit columns, so the expected error
  // names column 0.
  for (std::uint64_t j = 1; j < 50; ++j) cols[j].push_back({j, 1.0});
  const auto singular = LuMatrix::from_triplet(50, cols);
  EXPECT_EQ(lu.refactor(*singular, *symbolic).error(), CoreError::singular_basis(0));
  EXPECT_EQ(Snapshot::of(lu), before);
  EXPECT_EQ(lu.refactor(lu_test::generate(lu_test::Shape::LpLike, 49, 9), *symbolic).error(),
            CoreError::dimension_mismatch(49, 50));
  EXPECT_EQ(Snapshot::of(lu), before);
  EXPECT_EQ(lu.check_invariants(), std::nullopt);

  // A successful refactorization starts afresh.
  ASSERT_TRUE(lu.refactor(b, *symbolic).has_value());
  // The count was 1 after the earlier update, so 0 shows that the update was discarded along with
  // the old factor.
  EXPECT_EQ(lu.updates_since_refactor(), 0u);
  EXPECT_EQ(lu.growth(), 1.0);
}

}  // namespace
}  // namespace kelvo
