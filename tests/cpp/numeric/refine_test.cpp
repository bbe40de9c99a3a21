// Iterative refinement: convergence from a perturbed factor, the stall and divergence rules, the
// many-column form's per-column stopping, and the shape errors.
#include "numeric/refine.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "fixtures.hpp"
#include "numeric/solve.hpp"
#include "numeric/solve_multi.hpp"
#include "numeric/solve_plan.hpp"
#include "numeric/thread_pool.hpp"
#include "solve_support.hpp"
#include "support/triplets.hpp"

namespace kelvo {
namespace {

using test::column;

// Multiplies the stored values and keeps the pattern. Solving with a factor of c·A gives x/c
// instead of x, so the scale decides how wrong each solve is and how the residuals of refinement
// evolve.
CscMatrix scaled_copy(const CscMatrix& a, double factor) {
  CscMatrix b = a;
  for (double& v : b.values) v *= factor;
  return b;
}

std::vector<CscMatrix> refine_matrices() {
  return {test::laplacian_2d(15).a, test::well_conditioned_kkt(150, 80, 3), test::laplacian_3d(9)};
}

TEST(RefineOneRhs, PerturbedFactorConvergesInFewCorrections) {
  for (const CscMatrix& a : refine_matrices()) {
    // The factor belongs to a slightly different matrix than the one passed to refine_one_rhs,
    // while residuals are taken with the true `a`. Each correction therefore removes most of the
    // remaining error instead of finishing at once.
    const NumericFactor f = test::factor_sequential(test::shifted_diagonal(a, 1e-6));
    const std::vector<double> b = test::random_vector(a.n, 4);
    const auto unrefined = solve_new(f, b);
    // Makes sure the plain solve is visibly inaccurate; otherwise the tight bound below could hold
    // without refinement doing anything.
    EXPECT_GT(test::backward_error(a, *unrefined, b), 1e-10);
    std::vector<double> x(a.n, 0.0);
    std::uint64_t corrections = 0;
    ASSERT_TRUE(refine_one_rhs(a, f, b, x, false, 4, &corrections).has_value());
    EXPECT_LE(test::backward_error(a, x, b), 1e-14);
    EXPECT_LE(corrections, 4u);
    EXPECT_GE(corrections, 1u);
  }
}

TEST(RefineOneRhs, ExactFactorAndZeroRightHandSideMakeNoCorrection) {
  const CscMatrix a = test::laplacian_2d(6).a;
  const NumericFactor f = test::factor_sequential(a);
  // The counter starts at 99 and x at 5.0 so that stale contents would show: the count must be
  // written even when it is zero, and x is an output, not a starting guess.
  std::uint64_t corrections = 99;
  std::vector<double> x(a.n, 5.0);
  ASSERT_TRUE(refine_one_rhs(a, f, std::vector<double>(a.n, 0.0), x, false, 10, &corrections));
  EXPECT_EQ(x, std::vector<double>(a.n, 0.0));
  EXPECT_EQ(corrections, 0u);
  // The diagonal matrix solves exactly: the first residual is already below the tolerance.
  const CscMatrix d = *CscMatrix::from_triplet(3, std::vector<std::uint64_t>{0, 1, 2},
                                               std::vector<std::uint64_t>{0, 1, 2},
                                               std::vector<double>{2.0, 4.0, 8.0});
  std::vector<double> y(3);
  ASSERT_TRUE(refine_one_rhs(d, test::factor_sequential(d), std::vector<double>{2, 4, 8}, y, false,
                             10, &corrections));
  EXPECT_EQ(y, (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(corrections, 0u);
}

TEST(RefineOneRhs, MaxIterZeroReturnsTheFirstSolve) {
  const CscMatrix a = test::laplacian_3d(6);
  // A shift of 1e-3 is large enough that a correction would change x, so bitwise equality with
  // solve_new shows that none was applied.
  const NumericFactor f = test::factor_sequential(test::shifted_diagonal(a, 1e-3));
  const std::vector<double> b = test::random_vector(a.n, 8);
  std::vector<double> x(a.n);
  ASSERT_TRUE(refine_one_rhs(a, f, b, x, false, 0).has_value());
  EXPECT_TRUE(test::same_bits(x, *solve_new(f, b)));
}

TEST(RefineOneRhs, StallAndDivergenceKeepTheBestIterate) {
  const CscMatrix a = test::laplacian_2d(8).a;
  const std::vector<double> b = test::random_vector(a.n, 6);
  struct Case {
    const char* name;
    double factor_scale;  // the factor is of factor_scale·A
    // Counts the corrections tried, including those whose result is then discarded in favour of
    // the first solve.
    std::uint64_t corrections;
  };
  // −A: every correction doubles the residual (2b, 4b, 8b): two stalls end it.
  // A/1000: the first correction's residual is about 1000 times the best: divergence.
  for (const Case& c : {Case{"negated", -1.0, 2}, Case{"shrunk", 1e-3, 1}}) {
    // With −A the first solve gives −x, then −3x and −7x. With A/1000 it gives 1000x, whose
    // residual is −999b; the correction leads to −998000x with residual 998001b, 999 times larger.
    // In both cases the first solve is the best iterate and must come back bit for bit, so the
    // later ones may not leave rounding traces in x.
    const NumericFactor f = test::factor_sequential(scaled_copy(a, c.factor_scale));
    std::vector<double> x(a.n);
    std::uint64_t corrections = 0;
    ASSERT_TRUE(refine_one_rhs(a, f, b, x, false, 10, &corrections).has_value());
    EXPECT_EQ(corrections, c.corrections) << c.name;
    EXPECT_TRUE(test::same_bits(x, *solve_new(f, b))) << c.name;
  }
}

TEST(RefineOneRhs, NanResidualsEndAfterTwoCorrections) {
  // A NaN norm is never an improvement: two corrections, then the stall rule ends it.
  const CscMatrix a = test::laplacian_2d(5).a;
  const NumericFactor f = test::factor_sequential(a);
  std::vector<double> b = test::random_vector(a.n, 3);
  // One NaN entry is enough: the residual at that row is b minus a product, so it stays NaN
  // whatever x becomes.
  b[7] = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> x(a.n);
  std::uint64_t corrections = 0;
  ASSERT_TRUE(refine_one_rhs(a, f, b, x, false, 10, &corrections).has_value());
  EXPECT_EQ(corrections, 2u);

  // Among many columns the NaN column stays active for its two corrections; the others converge.
  const std::uint64_t nrhs = 16;
  std::vector<double> bm = test::random_vector(a.n * nrhs, 4);
  // Columns are stored one after the other, so this is row 2 of column 5. The factor is that of
  // `a` itself, which is why the other columns are expected to need no correction.
  bm[5 * a.n + 2] = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> xm(a.n * nrhs);
  std::vector<std::uint64_t> per_column;
  ASSERT_TRUE(refine_many_rhs(a, f, bm, nrhs, xm, 10, &per_column).has_value());
  for (std::uint64_t u = 0; u < nrhs; ++u) EXPECT_EQ(per_column[u], u == 5 ? 2u : 0u) << u;
}

TEST(RefineOneRhs, TreeSolveInThePoolMatchesOutside) {
  const CscMatrix a = test::laplacian_3d(22);
  const NumericFactor f = test::factor_sequential(test::shifted_diagonal(a, 1e-6));
  // The matrix must be big enough for the tree solve to be chosen; with a smaller one, the
  // comparison below would no longer cover that path.
  ASSERT_TRUE(use_tree_solve(f));
  const std::vector<double> b = test::random_vector(a.n, 10);
  std::vector<double> outside(a.n), inside(a.n);
  ASSERT_TRUE(refine_one_rhs(a, f, b, outside, false, 10).has_value());
  ThreadPool pool(4);
  // The ASSERT returns from the lambda only, so after a failure here the comparisons below still
  // run.
  pool.execute([&] { ASSERT_TRUE(refine_one_rhs(a, f, b, inside, true, 10).has_value()); });
  // Equality is bitwise, not within a tolerance: running the solves as tasks on four threads may
  // not change the order in which contributions are summed.
  EXPECT_TRUE(test::same_bits(inside, outside));
  EXPECT_LE(test::backward_error(a, inside, b), 1e-14);
}

TEST(RefineOneRhs, ShapeErrors) {
  const CscMatrix a = test::laplacian_2d(3).a;
  const NumericFactor f = test::factor_sequential(a);
  // The 3×3 grid gives order 9. The value 7.0 marks x so that the check after the three failing
  // calls can tell whether any of them wrote to it before rejecting the shapes.
  std::vector<double> x(9, 7.0);
  EXPECT_EQ(refine_one_rhs(a, f, std::vector<double>(8), x, false, 10).error(),
            CoreError::dimension_mismatch(9, 8));
  EXPECT_EQ(refine_one_rhs(a, f, std::vector<double>(9), std::span(x).first(4), false, 10).error(),
            CoreError::dimension_mismatch(9, 4));
  // Here both vectors fit the factor and the matrix is the odd one out: the 2×2 grid has order 4,
  // reported against the factor's 9.
  EXPECT_EQ(
      refine_one_rhs(test::laplacian_2d(2).a, f, std::vector<double>(9), x, false, 10).error(),
      CoreError::dimension_mismatch(9, 4));
  EXPECT_EQ(x, std::vector<double>(9, 7.0));
  // Order 0 is valid input: a column pointer array holding just 0, with empty vectors, succeeds.
  const NumericFactor empty;
  EXPECT_TRUE(refine_one_rhs(CscMatrix{{0}, {}, {}, 0}, empty, {}, {}, false, 10).has_value());
}

TEST(RefineManyRhs, PerturbedFactorConvergesAndFinishedColumnsStop) {
  const CscMatrix a = test::well_conditioned_kkt(150, 80, 9);
  const std::uint64_t n = a.n, nrhs = 20;
  const NumericFactor f = test::factor_sequential(test::shifted_diagonal(a, 1e-6));
  std::vector<double> b = test::random_vector(n * nrhs, 12);
  // Column 3 is zero: its first residual is zero and it is never corrected.
  std::fill_n(b.begin() + 3 * n, n, 0.0);
  std::vector<double> x(n * nrhs);
  std::vector<std::uint64_t> corrections;
  ASSERT_TRUE(refine_many_rhs(a, f, b, nrhs, x, 4, &corrections).has_value());
  for (std::uint64_t u = 0; u < nrhs; ++u) {
    // Column 3 is left out because its solution is zero and is compared exactly further down; the
    // cap on corrections still applies to it.
    if (u != 3) {
      EXPECT_LE(test::backward_error(a, column(x, n, u), column(b, n, u)), 1e-14) << u;
    }
    EXPECT_LE(corrections[u], 4u);
  }
  EXPECT_EQ(corrections[3], 0u);
  // Shows that the first blocked solve was not already good enough, so the accuracy above was
  // earned by refinement.
  EXPECT_GE(corrections[0], 1u);
  EXPECT_EQ(column(x, n, 3), std::vector<double>(n, 0.0));

  // max_iter = 0: the blocked solve alone.
  std::vector<double> first(n * nrhs);
  ASSERT_TRUE(refine_many_rhs(a, f, b, nrhs, first, 0).has_value());
  EXPECT_TRUE(test::same_bits(first, *solve_multi_rhs(f, b, nrhs)));
}

/// Two uncoupled copies of `a` with their diagonals scaled by 1 + shift1 and 1 + shift2.
CscMatrix two_blocks(const CscMatrix& a, double shift1, double shift2) {
  test::Triplets t;
  for (std::uint64_t block = 0; block < 2; ++block) {
    const double shift = block == 0 ? shift1 : shift2;
    for (std::uint64_t j = 0; j < a.n; ++j) {
      for (std::uint64_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
        // The shift touches diagonal entries only, and the block offset is added to row and column
        // alike, so no entry links the copies. With a.n = 64, entry (3, 2) of the second copy
        // lands at (67, 66). A right-hand side that is zero on one copy thus has a zero solution
        // there and feels only the other copy's shift.
        const double x = a.row_idx[p] == j ? a.values[p] * (1.0 + shift) : a.values[p];
        t.add(a.row_idx[p] + block * a.n, j + block * a.n, x);
      }
    }
  }
  return t.build(2 * a.n);
}

TEST(RefineManyRhs, ColumnsStopOnTheirOwn) {
  // The factor is nearly exact on the first block and further off on the second: right-hand
  // sides living on the first block converge after one correction while the others go on.
  const CscMatrix block = test::laplacian_2d(8).a;
  const CscMatrix a = two_blocks(block, 0.0, 0.0);
  const NumericFactor f = test::factor_sequential(two_blocks(block, 1e-9, 1e-6));
  const std::uint64_t n = a.n, nrhs = 18, half = block.n;
  std::vector<double> b = test::random_vector(n * nrhs, 21);
  for (std::uint64_t u = 0; u < nrhs; ++u) {
    // Even columns only on the first block, odd ones only on the second.
    const std::uint64_t from = u % 2 == 0 ? half : 0;
    // Column u starts at u·n. With n = 128 and half = 64, column 1 is cleared over 128..191 and
    // column 2 over 320..383.
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(u * n + from), half, 0.0);
  }
  std::vector<double> x(n * nrhs);
  std::vector<std::uint64_t> corrections;
  ASSERT_TRUE(refine_many_rhs(a, f, b, nrhs, x, 10, &corrections).has_value());
  for (std::uint64_t u = 0; u < nrhs; ++u) {
    // The error left by a correction shrinks roughly in proportion to the shift: 1e-9 reaches
    // rounding level after one correction, 1e-6 needs a second. A shared stopping rule would give
    // even and odd columns the same count.
    EXPECT_EQ(corrections[u], u % 2 == 0 ? 1u : 2u) << u;
    EXPECT_LE(test::backward_error(a, column(x, n, u), column(b, n, u)), 1e-14) << u;
  }
}

TEST(RefineManyRhs, StallKeepsTheFirstSolve) {
  const CscMatrix a = test::laplacian_2d(8).a;
  // The sign flip doubles the residual in every column, as in the single-column case, so each
  // column must stall by itself after two corrections and fall back to its own part of the blocked
  // solve.
  const NumericFactor f = test::factor_sequential(scaled_copy(a, -1.0));
  const std::uint64_t nrhs = 17;
  const std::vector<double> b = test::random_vector(a.n * nrhs, 13);
  std::vector<double> x(a.n * nrhs);
  std::vector<std::uint64_t> corrections;
  ASSERT_TRUE(refine_many_rhs(a, f, b, nrhs, x, 10, &corrections).has_value());
  EXPECT_EQ(corrections, std::vector<std::uint64_t>(nrhs, 2));
  EXPECT_TRUE(test::same_bits(x, *solve_multi_rhs(f, b, nrhs)));
}

TEST(RefineManyRhs, ShapesAndEmptyCases) {
  const CscMatrix a = test::laplacian_2d(3).a;
  const NumericFactor f = test::factor_sequential(a);
  // Buffers hold n·nrhs = 9·2 = 18 values, and errors report that product as the expected length,
  // first for b and then for x.
  std::vector<double> x(18, 7.0);
  EXPECT_EQ(refine_many_rhs(a, f, std::vector<double>(17), 2, x, 10).error(),
            CoreError::dimension_mismatch(18, 17));
  EXPECT_EQ(refine_many_rhs(a, f, std::vector<double>(18), 2, std::span(x).first(9), 10).error(),
            CoreError::dimension_mismatch(18, 9));
  std::vector<double> none;
  // No columns, or five columns of order 0 as below, both make the required length 0, so empty
  // buffers are accepted.
  EXPECT_TRUE(refine_many_rhs(a, f, {}, 0, none, 10).has_value());
  const NumericFactor empty;
  std::vector<double> zero_n;
  EXPECT_TRUE(refine_many_rhs(CscMatrix{{0}, {}, {}, 0}, empty, {}, 5, zero_n, 10).has_value());
}

}  // namespace
}  // namespace kelvo
