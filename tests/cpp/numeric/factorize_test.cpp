/*
 * Factors generated symmetric matrices whose inertia is known from their construction, and checks
 * what the sparse driver and the dense path return. A matrix goes through the symbolic analysis
 * and then a driver; the factor is checked first for consistent bookkeeping, then numerically by
 * multiplying it back and by solving with it. The main test passes one workspace through all its
 * runs, so state left behind by one factorization would disturb the next. The other tests cover
 * order 0, a failure partway, variables without entries and the shape of the dense result.
 */
#include "numeric/factorize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "fixtures.hpp"
#include "support/triplets.hpp"
#include "symbolic/pipeline.hpp"

namespace kelvo {
namespace {

using test::Fixture;

// Depends on the matrix alone, not on the solver options, so one analysis serves every scaling of
// the same matrix.
SymbolicAnalysis analyse(const CscMatrix& a) {
  auto r = symbolic_factorize_with_method(a, SymbolicOptions{}, OrderingMethod(OrderingKind::Amd));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// The orders are 40, 42, 40, 50, 49 and 100. The last one is named "kkt100", a name the scaling
// test compares against to choose its error bound, so changing its size means changing that
// comparison too.
std::vector<Fixture> fixtures() {
  return {test::spd_fixture(40, 1),        test::kkt_fixture(30, 12, 2),
          test::saddle_fixture(25, 15, 3), test::congruence_fixture(50, 17, 4),
          test::laplacian_2d(7),           test::kkt_fixture(60, 40, 5)};
}

std::vector<ScalingStrategy> strategies(std::uint64_t n) {
  using K = ScalingStrategy::Kind;
  // The caller-supplied factors cycle through 0.5, 0.75, 1.0, 1.25 and 1.5. They are all positive,
  // so the scaling is nonsingular and cannot change the inertia.
  std::vector<double> ext(n);
  for (std::uint64_t i = 0; i < n; ++i) ext[i] = 0.5 + static_cast<double>(i % 5) * 0.25;
  return {ScalingStrategy::of(K::InfNorm), ScalingStrategy::of(K::Mc64Symmetric),
          ScalingStrategy::of(K::Identity), ScalingStrategy::of(K::Auto),
          ScalingStrategy::from_vector(ext)};
}

/// Invariants of a factor returned by a driver, and of the workspace after it.
void check_invariants(const NumericFactor& f, const NumericWorkspace& ws, const std::string& what) {
  std::uint64_t eliminated = 0;
  Inertia sum;
  for (const SupernodeFactor& sf : f.supernodes) {
    eliminated += sf.nelim;
    sum.positive += sf.pos;
    sum.negative += sf.neg;
    sum.zero += sf.zero;
    EXPECT_EQ(sf.rows.size(), sf.nrow) << what;
    for (std::uint64_t r : sf.rows) EXPECT_LT(r, f.n) << what;
  }
  // A column that one supernode delays must be eliminated in a later one, so the counts still add
  // up to n. A lost column makes the sum too small, one counted twice makes it too large.
  EXPECT_EQ(eliminated, f.n) << what;
  EXPECT_EQ(sum, f.inertia) << what;
  for (std::uint64_t i = 0; i < f.n; ++i) EXPECT_EQ(f.perm_inv[f.perm[i]], i) << what;
  // The drivers reuse these arrays without a reset by the caller, so each run has to hand them
  // back blank. A leftover entry would look like a valid local row to the next front.
  for (std::uint64_t x : ws.row_map) EXPECT_EQ(x, kNoLocalRow) << what;
  for (std::uint8_t m : ws.marks) EXPECT_EQ(m, 0) << what;
}

// True if some pivot was replaced or counted as zero. L·D·Lᵀ then need not equal the scaled
// matrix, so the caller skips the reconstruction bound.
bool perturbed(const NumericFactor& f) {
  for (const SupernodeFactor& sf : f.supernodes) {
    if (sf.front.n_tiny != 0 || sf.zero != 0) return true;
  }
  return false;
}

// The reconstruction tests the factor against the scaled, permuted matrix, while the solve tests
// it against the original one, so an error in the permutation or the scaling on the way out shows
// up as well.
void check_numerics(const Fixture& fx, const NumericFactor& f, const std::string& what,
                    double solve_bound = 1e-14) {
  const double n = static_cast<double>(fx.a.n);
  if (!perturbed(f)) {
    const test::Reconstruction rec = test::reconstruct(fx.a, f);
    // The bound grows with the order and with the size of the factor's entries. For n = 40 and
    // growth up to 1 it is 10·40·2⁻⁵², about 8.9e-14.
    EXPECT_LE(rec.rel_error, 10.0 * n * 0x1p-52 * std::max(1.0, rec.growth)) << what;
  }
  std::vector<double> b(fx.a.n);
  for (std::uint64_t i = 0; i < fx.a.n; ++i) b[i] = std::sin(static_cast<double>(i) + 1.0);
  const auto x = test::solve_with_export(f, b);
  EXPECT_LE(test::backward_error(fx.a, x, b), solve_bound)
      << what << " growth " << test::reconstruct(fx.a, f).growth;
}

/// Every fixture under every scaling: the known inertia (identical across scalings and between
/// the sparse drivers and the dense path), the reconstruction, a solve, and the invariants.
TEST(Factorize, GeneratedMatricesUnderEveryScaling) {
  NumericWorkspace ws;  // shared across all runs, as a Solver would
  for (const Fixture& fx : fixtures()) {
    const SymbolicAnalysis analysis = analyse(fx.a);
    for (const ScalingStrategy& st : strategies(fx.a.n)) {
      SolverOptions o = SolverOptions::python_defaults();
      o.scaling = st;
      const std::string what = fx.name + " scaling " + std::to_string(static_cast<int>(st.kind));
      auto f = factorize_sequential(fx.a, analysis, o, ws);
      ASSERT_TRUE(f.has_value()) << what << ": " << f.error().display();
      // Scaling by a nonsingular diagonal matrix is a congruence, which keeps the inertia
      // (Sylvester's law), so one expected value holds for every strategy.
      EXPECT_EQ(f->inertia, fx.inertia) << what;
      EXPECT_EQ(f->supernodes.size(), analysis.num_supernodes()) << what;
      check_invariants(*f, ws, what);
      // The larger KKT system with its zero block is less well conditioned: the default pivot
      // threshold (1e-8) lets its multipliers grow, so its solve is held to a looser bound.
      const double bound = fx.name == "kkt100" ? 1e-11 : 1e-14;
      check_numerics(fx, *f, what, bound);

      // Takes no symbolic analysis, but shares the workspace with the sparse runs, so the two
      // paths alternate on the same buffers.
      auto d = dense_fast_factor(fx.a, o, ws);
      ASSERT_TRUE(d.has_value()) << what;
      EXPECT_EQ(d->inertia, fx.inertia) << what << " (dense)";
      // A fresh workspace is passed, so only the factor is under test here.
      check_invariants(*d, NumericWorkspace{}, what + " (dense)");
      check_numerics(fx, *d, what + " (dense)", bound);
    }
  }
}

// The saddle fixture has a positive definite block of order 30 and a negative diagonal block of
// order 20. Such a quasi-definite matrix has an LDLᵀ factorization with diagonal D under any
// symmetric permutation, so no 2×2 pivot is needed.
TEST(Factorize, QuasiDefiniteMatricesInSqdMode) {
  NumericWorkspace ws;
  const Fixture fx = test::saddle_fixture(30, 20, 9);
  SolverOptions o = SolverOptions::python_defaults();
  o.sqd_mode = true;
  auto f = factorize_sequential(fx.a, analyse(fx.a), o, ws);
  ASSERT_TRUE(f.has_value()) << f.error().display();
  EXPECT_EQ(f->inertia, fx.inertia);
  check_numerics(fx, *f, "sqd");
}

TEST(Factorize, EmptyMatrixWithProfile) {
  // Even at order 0 the column pointer array holds its one closing entry.
  const CscMatrix a{{0}, {}, {}, 0};
  SolverOptions o = SolverOptions::python_defaults();
  o.profile = std::make_shared<SharedNumericProfile>();
  NumericWorkspace ws;
  auto f = numeric_factorize(a, analyse(a), o, ws);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->supernodes.empty() && f->perm.empty() && f->scaling.empty());
  EXPECT_EQ(f->inertia, Inertia{});
  EXPECT_FALSE(f->needs_refinement);
  EXPECT_TRUE(o.profile->profile.timings.empty());
}

/// A Laplacian with one extra, isolated variable whose stored diagonal is zero: under the Fail
/// policy its supernode fails, the profile holds exactly the timings of the supernodes before
/// it and no totals; the next factorization with the same workspace succeeds.
TEST(Factorize, ErrorMidwayKeepsEarlierTimingsAndWorkspaceRecovers) {
  const Fixture lap = test::laplacian_2d(6);
  std::vector<double> full = test::dense_full(lap.a);
  // The grid has 36 variables, so the grown matrix has order 37. The copy below reads with row
  // stride 36 and writes with row stride 37, leaving the last row and column zero.
  const std::uint64_t n = lap.a.n + 1;
  std::vector<double> grown(n * n, 0.0);
  for (std::uint64_t i = 0; i + 1 < n; ++i) {
    for (std::uint64_t j = 0; j + 1 < n; ++j) grown[i * n + j] = full[i * (n - 1) + j];
  }
  // Exact zeros are dropped here, so the last column comes out empty and its diagonal has to be
  // added as a separate triplet.
  const CscMatrix grid = test::lower_of(grown, n);
  // The grid's entries and the explicit zero diagonal of the isolated variable.
  test::Triplets t;
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t k = grid.col_ptr[j]; k < grid.col_ptr[j + 1]; ++k) {
      t.add(grid.row_idx[k], j, grid.values[k]);
    }
  }
  t.add(n - 1, n - 1, 0.0);
  const CscMatrix a = t.build(n);

  const SymbolicAnalysis analysis = analyse(a);
  // perm_inv turns the original index into a position in the elimination order, which is what the
  // supernodes' column ranges refer to.
  const std::uint64_t pos = analysis.perm_inv[n - 1];
  std::uint64_t failing = 0;
  while (!(analysis.supernodes[failing].first_col <= pos &&
           pos < analysis.supernodes[failing].first_col + analysis.supernodes[failing].ncol)) {
    ++failing;
  }
  SolverOptions o = SolverOptions::python_defaults();
  o.zero_pivot = ZeroPivotPolicy::fail();
  o.profile = std::make_shared<SharedNumericProfile>();
  NumericWorkspace ws;
  auto f = factorize_sequential(a, analysis, o, ws);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().kind(), CoreErrorKind::NumericallyRankDeficient);
  // Supernodes run in index order and the failing one records nothing: if it has index 2, exactly
  // the timings of 0 and 1 are there.
  EXPECT_EQ(o.profile->profile.timings.size(), failing);
  EXPECT_EQ(o.profile->profile.total_us, 0u);

  // Same matrix, analysis and workspace; only the policy changes. The profile is replaced because
  // the old one still holds the timings of the failed run.
  o.zero_pivot = ZeroPivotPolicy::zero();
  o.profile = std::make_shared<SharedNumericProfile>();
  auto g = factorize_sequential(a, analysis, o, ws);
  ASSERT_TRUE(g.has_value());
  // 36 positive pivots from the grid and one zero pivot from the isolated variable.
  EXPECT_EQ(g->inertia, (Inertia{n - 1, 0, 1}));
  check_invariants(*g, ws, "after failure");
  EXPECT_EQ(o.profile->profile.timings.size(), analysis.num_supernodes());
  const ProfileReport rep = build_profile_report(o.profile->profile);
  EXPECT_EQ(rep.n_supernodes, analysis.num_supernodes());
}

TEST(Factorize, PartialSingularWarning) {
  // Three variables with no stored entry at all: MC64 leaves them unmatched.
  const std::uint64_t n = 10;
  test::Triplets t;
  // Columns 0 to 6 get the diagonals 2 to 8; variables 7, 8 and 9 stay empty, which gives the
  // count of 3 below.
  for (std::uint64_t j = 0; j < 7; ++j) t.add(j, j, 2.0 + j);
  const CscMatrix a = t.build(n);
  const SymbolicAnalysis analysis = analyse(a);
  for (bool on : {true, false}) {
    SolverOptions o = SolverOptions::python_defaults();
    o.scaling = ScalingStrategy::of(ScalingStrategy::Kind::Mc64Symmetric);
    o.partial_singular_warning = on;
    NumericWorkspace ws;
    ::testing::internal::CaptureStderr();
    auto f = factorize_sequential(a, analysis, o, ws);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(f.has_value());
    // The outcome is recorded in the factor whether or not the warning is on; the option decides
    // only what reaches stderr.
    EXPECT_EQ(f->scaling_outcome, ScalingOutcome::partial_singular(3));
    EXPECT_EQ(err, on ? "warning: MC64 matching left 3 of 10 variables unmatched; scaling is "
                        "identity on those rows/columns\n"
                      : "");
  }
}

// Unlike the sparse route, which returns an empty factor for order 0, the dense path reports an
// error.
TEST(DenseFastFactor, ZeroOrderFails) {
  NumericWorkspace ws;
  auto f = dense_fast_factor(CscMatrix{{0}, {}, {}, 0}, SolverOptions::python_defaults(), ws);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), CoreError::invalid_input("dense_fast_factor: matrix dimension is zero"));
}

TEST(DenseFastFactor, ReportsOneRootSupernodeAndAmd) {
  const Fixture fx = test::congruence_fixture(12, 5, 3);
  NumericWorkspace ws;
  auto f = dense_fast_factor(fx.a, SolverOptions::python_defaults(), ws);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->supernodes.size(), 1u);
  // The single supernode is a root, so its parent entry is present but holds no value.
  EXPECT_EQ(f->parents, (std::vector<std::optional<std::uint64_t>>{std::nullopt}));
  EXPECT_EQ(f->ordering.kind(), OrderingKind::Amd);
  EXPECT_EQ(f->inertia, fx.inertia);
  EXPECT_FALSE(ws.dense_buffer.empty());  // the storage is kept for the next call
}

}  // namespace
}  // namespace kelvo
