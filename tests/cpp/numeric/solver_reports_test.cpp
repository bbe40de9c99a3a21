// The Solver's reports: factor statistics with the ordering and scaling details, and the numeric
// and symbolic profile reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "fixtures.hpp"
#include "numeric/solver.hpp"
#include "solve_support.hpp"

namespace kelvo {
namespace {

using test::sequential_solver;

// Checks that what a Solver reports after a factorization agrees with the factor and analysis it
// holds. The tests factor small matrices, then compare the statistics with values recounted from
// the supernodes, or with counts known from the matrix itself. Reports belong to the latest factor
// call, so the order of calls matters: nothing is reported before the first one, a repeat with the
// same matrix is marked as reusing the pattern, and a numerically failed one leaves no statistics.
// Profiles also depend on the profiling switch, and the symbolic one exists only when the analysis
// was actually run.
TEST(SolverReports, StatisticsDescribeTheStoredFactor) {
  const test::Fixture f = test::kkt_fixture(100, 60, 8);
  Solver s = sequential_solver();
  EXPECT_FALSE(s.last_factor_stats());
  ASSERT_TRUE(s.factor(f.a).is_success());
  const std::optional<FactorStats> stats = s.last_factor_stats();
  ASSERT_TRUE(stats);
  const NumericFactor& factor = *s.factor();
  const SymbolicAnalysis& analysis = *s.symbolic();

  EXPECT_EQ(stats->nnz_a, f.a.nnz());
  EXPECT_EQ(stats->nnz_l, factor.nnz());
  // Exact equality on doubles holds only if the solver makes this same single division of the two
  // counts; a ratio computed another way could differ in the last bit.
  EXPECT_EQ(stats->fill_ratio, static_cast<double>(factor.nnz()) / static_cast<double>(f.a.nnz()));
  EXPECT_EQ(stats->inertia, f.inertia);
  const auto range = NumericFactor::pivot_range(factor.supernodes);
  ASSERT_TRUE(range);
  EXPECT_EQ(stats->min_abs_pivot, range->first);
  EXPECT_EQ(stats->max_abs_pivot, range->second);
  // Recounted from the stored supernodes, so the totals in the statistics cannot drift from the
  // factor. A supernode with cb set adds one break, whatever cb holds.
  std::uint64_t tiny = 0, breaks = 0, accepts = 0;
  for (const SupernodeFactor& sf : factor.supernodes) {
    tiny += sf.front.n_tiny;
    breaks += sf.cb ? 1 : 0;
    accepts += sf.front.n_threshold_fail_accepts;
  }
  EXPECT_EQ(stats->n_tiny, tiny);
  EXPECT_EQ(stats->n_cascade_break_nodes, breaks);
  EXPECT_EQ(stats->n_threshold_fail_accepts, accepts);
  EXPECT_FALSE(stats->pattern_reused);

  const OrderingInfo& ord = stats->ordering_info;
  // The request stays Auto in the report, while used must name the concrete ordering that Auto was
  // resolved to.
  EXPECT_EQ(ord.requested.kind(), OrderingKind::Auto);
  EXPECT_EQ(ord.used, analysis.ordering);
  EXPECT_NE(ord.used.kind(), OrderingKind::Auto);
  EXPECT_EQ(ord.preprocess, analysis.preprocessing());
  EXPECT_FALSE(ord.escalated);
  EXPECT_FALSE(ord.pattern_reused);
  EXPECT_EQ(ord.n_supernodes, analysis.num_supernodes());
  std::uint64_t widest = 0;
  for (const SymbolicSupernode& sn : analysis.supernodes) widest = std::max(widest, sn.nrow);
  EXPECT_EQ(ord.max_front_rows, widest);
  EXPECT_EQ(stats->scaling_info.kind, factor.scaling_outcome.kind);

  // Same matrix on the same solver: both copies of the reuse flag, in the statistics and in the
  // ordering details, must turn true together.
  ASSERT_TRUE(s.factor(f.a).is_success());
  EXPECT_TRUE(s.last_factor_stats()->pattern_reused);
  EXPECT_TRUE(s.last_factor_stats()->ordering_info.pattern_reused);
}

TEST(SolverReports, ScalingDetailsOnlyForTheirKind) {
  struct Case {
    ScalingOutcome outcome;
    std::optional<std::uint64_t> n_unmatched;
    std::optional<Mc64FallbackReason> reason;
  };
  // Each optional detail is filled for one kind only: the unmatched count for a partial singular
  // scaling, the reason for a fallback. The two plain outcomes carry neither.
  const Case cases[] = {
      {ScalingOutcome::applied(), std::nullopt, std::nullopt},
      {ScalingOutcome::partial_singular(3), 3, std::nullopt},
      {ScalingOutcome::mc64_fallback_to_infnorm(Mc64FallbackReason::Mc64WorseThanInfnorm),
       std::nullopt, Mc64FallbackReason::Mc64WorseThanInfnorm},
      {ScalingOutcome::not_applied(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const ScalingInfo info = scaling_info_of(c.outcome);
    EXPECT_EQ(info.kind, c.outcome.kind);
    EXPECT_EQ(info.n_unmatched, c.n_unmatched);
    EXPECT_EQ(info.reason, c.reason);
  }
  // Through a factorization: MC64 leaves one variable of this arrow unmatched.
  SolverOptions mc64 = SolverOptions::python_defaults();
  mc64.scaling = ScalingStrategy::of(ScalingStrategy::Kind::Mc64Symmetric);
  Solver s = sequential_solver(mc64);
  // The triplets fill column 0 of the lower triangle, which stands for the rows [1 2 3], [2 0 0],
  // [3 0 0]. Rows 1 and 2 can both be matched only to column 0, so one of them stays over.
  const std::uint64_t idx[] = {0, 1, 2};
  const std::uint64_t zero[] = {0, 0, 0};
  const double vals[] = {1.0, 2.0, 3.0};
  const CscMatrix arrow = CscMatrix::from_triplet(3, idx, zero, vals).value();
  // The status is deliberately left unchecked; the assertions below need only that statistics were
  // kept.
  s.factor(arrow);
  ASSERT_TRUE(s.last_factor_stats());
  EXPECT_EQ(s.last_factor_stats()->scaling_info.n_unmatched, std::optional<std::uint64_t>(1));
}

TEST(SolverReports, EmptyMatrixAndFailedFactorization) {
  Solver s = sequential_solver();
  // With order 0 there are no entries and no pivots, so the fill ratio must be 0 instead of 0/0 (a
  // NaN would fail the comparison), and both pivot bounds fall back to 0.
  const CscMatrix empty = CscMatrix::from_triplet(0, {}, {}, {}).value();
  ASSERT_TRUE(s.factor(empty).is_success());
  const auto stats = s.last_factor_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->nnz_l, 0u);
  EXPECT_EQ(stats->nnz_a, 0u);
  EXPECT_EQ(stats->fill_ratio, 0.0);
  EXPECT_EQ(stats->min_abs_pivot, 0.0);
  EXPECT_EQ(stats->max_abs_pivot, 0.0);
  EXPECT_EQ(stats->ordering_info.max_front_rows, 0u);

  // A numerically failed factorization clears the bookkeeping: no statistics.
  SolverOptions fail = SolverOptions::python_defaults();
  fail.zero_pivot = ZeroPivotPolicy::fail();
  Solver t = sequential_solver(fail);
  // Lower triangles of two matrices with the same pattern. All ones gives a second pivot of 1 -
  // 1*1/1 = 0, which the fail policy reports as Singular; the values 2, 1, 2 give 2 - 1*1/2 = 1.5
  // and succeed.
  const std::uint64_t rows[] = {0, 1, 1};
  const std::uint64_t cols[] = {0, 0, 1};
  const double ones[] = {1.0, 1.0, 1.0};
  const CscMatrix rank_one = CscMatrix::from_triplet(2, rows, cols, ones).value();
  const double pd[] = {2.0, 1.0, 2.0};
  // The successful run comes first so that there are statistics to lose; without it the last check
  // would also pass on a solver that had never stored any.
  ASSERT_TRUE(t.factor(CscMatrix::from_triplet(2, rows, cols, pd).value()).is_success());
  ASSERT_TRUE(t.last_factor_stats());
  EXPECT_EQ(t.factor(rank_one).kind(), FactorStatus::Kind::Singular);
  EXPECT_FALSE(t.last_factor_stats());
}

TEST(SolverReports, ProfilesFollowTheLastFactorization) {
  const test::Fixture f = test::kkt_fixture(60, 30, 4);
  Solver s = sequential_solver().with_profiling(true);
  // The disjunction is false only when both reports are absent.
  EXPECT_FALSE(s.profile_report() || s.symbolic_profile_report());
  ASSERT_TRUE(s.factor(f.a).is_success());
  const auto numeric = s.profile_report();
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->n_supernodes, s.symbolic()->num_supernodes());
  const auto symbolic = s.symbolic_profile_report();
  ASSERT_TRUE(symbolic);
  EXPECT_FALSE(symbolic->stages.empty());

  // The second factorization re-uses the analysis: a new numeric profile, no symbolic one.
  ASSERT_TRUE(s.factor(f.a).is_success());
  EXPECT_TRUE(s.profile_report());
  EXPECT_FALSE(s.symbolic_profile_report());

  // The solver is moved through with_profiling and assigned back, and the numeric report from the
  // previous run must be gone before anything is factored again.
  s = std::move(s).with_profiling(false);
  EXPECT_FALSE(s.profile_report() || s.symbolic_profile_report());
  ASSERT_TRUE(s.factor(f.a).is_success());
  EXPECT_FALSE(s.profile_report() || s.symbolic_profile_report() || s.numeric_profile());
}

}  // namespace
}  // namespace kelvo
