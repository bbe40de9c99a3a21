// The Solver's operations on its stored factor: the NoFactor rule, the routing of the solves, the
// checks of the refined solves, the invalidations, the queries on D and the quality ladder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures.hpp"
#include "numeric/refine.hpp"
#include "numeric/solve.hpp"
#include "numeric/solve_multi.hpp"
#include "numeric/solve_plan.hpp"
#include "numeric/solver.hpp"
#include "solve_support.hpp"

namespace kelvo {
namespace {

using test::column;

// Drives a Solver through its life after factorization: a matrix is factored, then the stored
// factor is solved with, refined, queried or invalidated, and the outcome is compared with the
// free solve functions, exact errors or known values. Bit comparisons show which code path ran,
// while backward errors judge accuracy where rounding may differ. Solves need a prior successful
// factor(), which also fills the cached analysis that later factorizations reuse. The quality
// tests work on the options alone and never factor.
Solver serial_solver(ScalingStrategy::Kind scaling = ScalingStrategy::Kind::Auto) {
  SolverOptions o = SolverOptions::python_defaults();
  o.scaling = ScalingStrategy::of(scaling);
  return test::sequential_solver(std::move(o));
}

TEST(SolverOperations, NoFactorComesFirst) {
  const Solver s = serial_solver();
  const CscMatrix a = test::laplacian_2d(3).a;
  const std::vector<double> b(9, 1.0);
  const CoreError none = CoreError::no_factor();
  EXPECT_EQ(s.solve(b).error(), none);
  EXPECT_EQ(s.solve_multi(b, 1).error(), none);
  EXPECT_EQ(s.solve_refined(a, b).error(), none);
  EXPECT_EQ(s.solve_refined_multi(a, b, 1).error(), none);
  // A zero count would give an empty result once a factor exists, so this shows that the factor
  // check comes before that shortcut.
  EXPECT_EQ(s.solve_refined_multi(a, b, 0).error(), none);
  EXPECT_EQ(s.estimate_condition_1norm(a).error(), none);
  std::vector<double> x(9);
  EXPECT_EQ(refine_columns(s, a, b, 1, x, 10).error(), none);
  EXPECT_FALSE(s.min_diagonal().has_value());
  EXPECT_FALSE(s.max_pivot_magnitude().has_value());
  EXPECT_FALSE(s.min_pivot_magnitude().has_value());
}

TEST(SolverOperations, SolvesRouteToTheSolveModule) {
  const CscMatrix a = test::well_conditioned_kkt(80, 30, 5);
  Solver s = serial_solver();
  ASSERT_TRUE(s.factor(a).is_success());
  const NumericFactor& f = *s.factor();
  const std::vector<double> b = test::random_vector(a.n * 3, 2);
  const std::vector<double> b0 = column(b, a.n, 0);
  // Bit equality, not a tolerance: the member must hand the same factor and right-hand side to the
  // free function, and any extra scaling or other route could show up in the last digits.
  EXPECT_TRUE(test::same_bits(*s.solve(b0), *solve_new(f, b0)));
  EXPECT_TRUE(test::same_bits(*s.solve_multi(b, 3), *solve_multi_rhs(f, b, 3)));
  const auto refined = s.solve_refined(a, b0);
  ASSERT_TRUE(refined.has_value());
  EXPECT_LE(test::backward_error(a, *refined, b0), 1e-14);
  // The error carries the expected length first and the given one second.
  EXPECT_EQ(s.solve(std::span(b).first(5)).error(), CoreError::dimension_mismatch(a.n, 5));
  EXPECT_EQ(s.solve_refined(a, std::span(b).first(5)).error(),
            CoreError::dimension_mismatch(a.n, 5));
  EXPECT_EQ(b0, column(b, a.n, 0));
}

TEST(SolverOperations, RefinedColumnsSwitchAtSixteen) {
  // A factor the planning rule sends through the task tree: one column at a time solves through
  // it, many columns together through the blocked solve, and the two round differently. With no
  // correction allowed, the first solve shows which path ran.
  const CscMatrix a = test::laplacian_3d(22);
  Solver s = serial_solver();
  ASSERT_TRUE(s.factor(a).is_success());
  const NumericFactor& f = *s.factor();
  // The whole test rests on this. If the planning rule chose the blocked path here too, the two
  // sides of the switch could not be told apart.
  ASSERT_TRUE(use_tree_solve(f));
  const std::uint64_t n = a.n;
  // 15 is the largest count still solved column by column, and 16 the smallest solved as a block.
  for (std::uint64_t nrhs : {15, 16}) {
    const std::vector<double> b = test::random_vector(n * nrhs, nrhs);
    const auto x = solve_refined_into(s, a, b, nrhs, 0);
    ASSERT_TRUE(x.has_value());
    const auto blocked = solve_multi_rhs(f, b, nrhs);
    std::vector<double> one(n);
    ASSERT_TRUE(refine_one_rhs(a, f, column(b, n, 0), one, false, 0).has_value());
    // Guards the checks below: if both routes rounded alike for this column, matching either of
    // them would prove nothing.
    EXPECT_FALSE(test::same_bits(one, column(*blocked, n, 0)));
    if (nrhs < 16) {
      EXPECT_TRUE(test::same_bits(column(*x, n, 0), one));
    } else {
      EXPECT_TRUE(test::same_bits(*x, *blocked));
    }
  }
  // With corrections every column reaches full accuracy either way.
  const std::vector<double> b = test::random_vector(n * 16, 3);
  // The public entry point with its own correction limit; columns 0, 5, 10 and 15 are sampled.
  const auto x = s.solve_refined_multi(a, b, 16);
  for (std::uint64_t j = 0; j < 16; j += 5) {
    EXPECT_LE(test::backward_error(a, column(*x, n, j), column(b, n, j)), 1e-14);
  }
}

TEST(SolverOperations, RefinedSolveChecksInOrder) {
  const CscMatrix a = test::laplacian_2d(3).a;
  Solver s = serial_solver();
  ASSERT_TRUE(s.factor(a).is_success());
  const CscMatrix other = test::laplacian_2d(2).a;
  const std::vector<double> b(18, 1.0);
  // Sized for two columns of the order-9 factor, 9 * 2 = 18. The calls below then spoil one
  // argument at a time, so the error tells which check fired.
  std::vector<double> x(18, 0.0);
  // The order of a comes first, then x, then nrhs = 0, then b.
  EXPECT_EQ(refine_columns(s, other, b, 2, x, 10).error(), CoreError::dimension_mismatch(9, 4));
  EXPECT_EQ(refine_columns(s, a, b, 2, std::span(x).first(10), 10).error(),
            CoreError::dimension_mismatch(18, 10));
  // With no columns x must have length 9 * 0 = 0, which it has, so the call succeeds although b
  // holds 3 values.
  EXPECT_TRUE(refine_columns(s, a, std::span(b).first(3), 0, std::span(x).first(0), 10));
  EXPECT_EQ(refine_columns(s, a, std::span(b).first(17), 2, x, 10).error(),
            CoreError::dimension_mismatch(18, 17));
  // nrhs = 0 gives an empty result without looking at b.
  const auto empty = s.solve_refined_multi(a, std::span(b).first(5), 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(s.solve_refined_multi(a, std::span(b).first(17), 2).error(),
            CoreError::dimension_mismatch(18, 17));
  EXPECT_EQ(s.solve_refined(other, std::span(b).first(9)).error(),
            CoreError::dimension_mismatch(9, 4));
  // This is 2^62 - 1, so 9 * nrhs does not fit in 64 bits. The call must still report a mismatch
  // rather than accept a wrapped length; just the kind is compared, which leaves the reported
  // expected length open.
  const auto huge = std::numeric_limits<std::uint64_t>::max() / 4;
  EXPECT_EQ(s.solve_refined_multi(a, b, huge).error().kind(), CoreErrorKind::DimensionMismatch);
}

TEST(SolverOperations, ConditionEstimate) {
  // diag(2, −0.25, 8): ‖A‖₁ = 8, ‖A⁻¹‖₁ = 4.
  const CscMatrix d = *CscMatrix::from_triplet(3, std::vector<std::uint64_t>{0, 1, 2},
                                               std::vector<std::uint64_t>{0, 1, 2},
                                               std::vector<double>{2.0, -0.25, 8.0});
  // Without scaling the pivots are the matrix entries themselves, so the queries on D below have
  // known answers.
  Solver s = serial_solver(ScalingStrategy::Kind::Identity);
  ASSERT_TRUE(s.factor(d).is_success());
  // 8 * 4 = 32. Exact comparison works because the entries are powers of two, whose reciprocals
  // carry no rounding.
  EXPECT_EQ(*s.estimate_condition_1norm(d), 32.0);
  EXPECT_EQ(s.estimate_condition_1norm(test::laplacian_2d(2).a).error(),
            CoreError::dimension_mismatch(3, 4));
  // The smallest diagonal is signed, hence -0.25, while the two magnitude queries take absolute
  // values and give 8 and 0.25.
  EXPECT_EQ(*s.min_diagonal(), -0.25);
  EXPECT_EQ(*s.max_pivot_magnitude(), 8.0);
  EXPECT_EQ(*s.min_pivot_magnitude(), 0.25);
}

TEST(SolverOperations, Invalidations) {
  const CscMatrix a = test::laplacian_2d(6).a;
  Solver s = serial_solver();
  ASSERT_TRUE(s.factor(a).is_success());
  const std::vector<double> b = test::random_vector(a.n, 1);
  const auto x = *s.solve(b);
  // Drops the factor and its inertia but keeps the analysis and entry count, so the next
  // factorization of this pattern needs no second analysis.
  s.invalidate_factors();
  EXPECT_FALSE(s.factor().has_value());
  EXPECT_FALSE(s.inertia().has_value());
  EXPECT_EQ(s.solve(b).error(), CoreError::no_factor());
  EXPECT_TRUE(s.symbolic().has_value());
  EXPECT_TRUE(s.nnz_a().has_value());
  ASSERT_TRUE(s.factor(a).is_success());
  EXPECT_EQ(s.symbolic_call_count(), 1u);

  // The reverse case: the analysis and pattern go, the numeric factor stays usable. The matching
  // bits also show that the refactorization above reproduced the first factor's solution.
  s.invalidate_symbolic_cache();
  EXPECT_FALSE(s.symbolic().has_value());
  EXPECT_FALSE(s.pattern_key().has_value());
  EXPECT_FALSE(s.pattern_copy().has_value());
  EXPECT_TRUE(test::same_bits(*s.solve(b), x));
  ASSERT_TRUE(s.factor(a).is_success());
  EXPECT_EQ(s.symbolic_call_count(), 2u);
}

TEST(SolverOperations, QualityLadder) {
  Solver s = serial_solver(ScalingStrategy::Kind::Identity);
  // From Identity the first step changes the scaling alone; the threshold stays at 1e-8 until the
  // next call.
  ASSERT_TRUE(s.increase_quality());
  EXPECT_EQ(s.options().scaling.kind, ScalingStrategy::Kind::InfNorm);
  EXPECT_EQ(s.quality_level(), 1);
  EXPECT_EQ(s.options().pivot_threshold, 1e-8);
  // Successive thresholds are the previous one to the power 0.75: 1e-8 gives 1e-6, then 10^-4.5 =
  // 3.16e-5. The last step from 0.459 would give about 0.558 and is capped at 0.5.
  const std::vector<double> ladder = {1e-6,   3.16e-5, 4.22e-4, 2.94e-3, 0.0126, 0.0377,
                                      0.0855, 0.158,   0.251,   0.354,   0.459,  0.5};
  for (std::size_t k = 0; k < ladder.size(); ++k) {
    ASSERT_TRUE(s.increase_quality()) << k;
    // The table is rounded to about three digits, so the tolerance is relative, half a percent.
    EXPECT_NEAR(s.options().pivot_threshold, ladder[k], ladder[k] * 5e-3) << k;
    // The level stays at 2 while the threshold climbs and becomes 3 on the step that reaches the
    // cap.
    EXPECT_EQ(s.quality_level(), k + 1 < ladder.size() ? 2 : 3) << k;
  }
  EXPECT_EQ(s.options().pivot_threshold, 0.5);
  EXPECT_FALSE(s.increase_quality());
  EXPECT_EQ(s.options().pivot_threshold, 0.5);
  EXPECT_EQ(s.options().scaling.kind, ScalingStrategy::Kind::InfNorm);

  struct Case {
    const char* name;
    double threshold;
    bool changed;
    double after;
    std::uint8_t level;
  };
  // Auto scaling raises the threshold at once; a threshold at or above the cap is never
  // lowered; zero starts the ladder at 0.01; a negative one jumps to the cap.
  for (const Case& c : {Case{"auto", 1e-8, true, 1e-6, 2}, Case{"above_cap", 0.8, false, 0.8, 3},
                        Case{"at_cap", 0.5, false, 0.5, 3}, Case{"zero", 0.0, true, 0.01, 2},
                        Case{"negative", -1.0, true, 0.5, 3}}) {
    Solver q = serial_solver();
    q.mutable_options().pivot_threshold = c.threshold;
    EXPECT_EQ(q.increase_quality(), c.changed) << c.name;
    EXPECT_NEAR(q.options().pivot_threshold, c.after, 1e-15) << c.name;
    // The level can move even when the call returns false: starting at or above the cap leaves the
    // threshold alone but still ends at level 3.
    EXPECT_EQ(q.quality_level(), c.level) << c.name;
    EXPECT_EQ(q.options().scaling.kind, ScalingStrategy::Kind::Auto) << c.name;
  }
}

TEST(SolverOperations, RefinedSolveOnThePool) {
  const CscMatrix a = test::laplacian_3d(22);
  // The factor belongs to a slightly different matrix than the one solved for, so a plain solve
  // would miss the target and the corrections have to make up the difference.
  const CscMatrix perturbed = test::shifted_diagonal(a, 1e-6);
  Solver pooled = serial_solver();
  pooled.set_parallel(true);
  ASSERT_TRUE(pooled.factor(perturbed).is_success());
  Solver serial = serial_solver();
  ASSERT_TRUE(serial.factor(perturbed).is_success());
  const std::vector<double> b = test::random_vector(a.n * 2, 4);
  const auto x = pooled.solve_refined_multi(a, b, 2);
  const auto y = serial.solve_refined_multi(a, b, 2);
  ASSERT_TRUE(x && y);
  // The factors of the two drivers may differ in rounding; both refine to full accuracy.
  for (std::uint64_t j = 0; j < 2; ++j) {
    EXPECT_LE(test::backward_error(a, column(*x, a.n, j), column(b, a.n, j)), 1e-14);
    EXPECT_LE(test::backward_error(a, column(*y, a.n, j), column(b, a.n, j)), 1e-14);
  }
}

}  // namespace
}  // namespace kelvo
