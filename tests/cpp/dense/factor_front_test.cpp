// Front factorization: reconstruction over generated fronts and every ncol, inertia against a
// Jacobi eigensolver, perturbed and rank-deficient fronts, edge cases and errors.
#include "dense/front/factor_front.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "front_fixtures.hpp"
#include "support/eigen_oracle.hpp"
#include "support/front_compare.hpp"

namespace kelvo {
namespace {

using test::FullMatrix;

// Machine epsilon of double, 2^-52; the rounding bounds and the near-singularity cutoff below
// scale with it.
constexpr double kEps = 2.220446049250313e-16;

// One family of test matrices: make returns a matrix of order n that depends only on n and the
// seed, and name labels failures.
struct Generator {
  const char* name;
  std::function<FullMatrix(std::uint64_t n, std::uint64_t seed)> make;
  /// Whether the fixed 1e-12 bound applies. A KKT front with its zero block first takes 2×2
  /// pivots whose L grows by up to 1e5 under the default threshold u = 1e-8 (the growth tests
  /// allow 1/u); it is held to the rounding bound c·n·ε·‖|L||D||Lᵀ|‖ instead.
  bool fixed_bound = true;
};

// The KKT entries use m = n / 3, so orders 1 and 2 have no zero block at all. From n = 3 on, the
// reversed variant puts zeros on the leading diagonal, where a 1×1 pivot cannot start.
const Generator kGenerators[] = {
    {"indefinite", [](std::uint64_t n, std::uint64_t s) { return test::random_indefinite(n, s); }},
    {"kkt", [](std::uint64_t n, std::uint64_t s) { return test::kkt_matrix(n, n / 3, s); }},
    {"kkt-zero-block-first",
     [](std::uint64_t n, std::uint64_t s) { return test::reversed(test::kkt_matrix(n, n / 3, s)); },
     false},
    {"separated",
     [](std::uint64_t n, std::uint64_t s) { return test::well_separated(n, (n + 1) / 2, s); }},
};

/// Structural invariants every factor satisfies.
void expect_invariants(const FrontFactor& f, std::uint64_t n, std::uint64_t ncol) {
  // The sizes are asserted, not just expected, because the loops below index perm, perm_inv and
  // contrib with them and would run out of bounds on a malformed factor.
  ASSERT_EQ(f.nrow, n);
  ASSERT_EQ(f.ncol, ncol);
  ASSERT_LE(f.nelim, ncol);
  // Each eliminated column lands in exactly one of the three counts, and delayed columns move to
  // the contribution block. With n = 10, ncol = 6 and nelim = 4, two columns are delayed and ncb
  // is 6.
  EXPECT_EQ(f.pos + f.neg + f.zero, f.nelim);
  EXPECT_EQ(f.n_del_out, ncol - f.nelim);
  EXPECT_EQ(f.ncb, n - f.nelim);
  ASSERT_EQ(f.l.size(), n * f.nelim);
  ASSERT_EQ(f.contrib.size(), f.ncb * f.ncb);
  ASSERT_EQ(f.perm.size(), n);
  // The round trip through perm_inv proves that perm holds no duplicate, since two positions with
  // the same value could not both map back.
  for (std::uint64_t p = 0; p < n; ++p) ASSERT_EQ(f.perm_inv[f.perm[p]], p);
  // Rows that were never fully summed stay behind the fully summed ones.
  for (std::uint64_t p = ncol; p < n; ++p) EXPECT_GE(f.perm[p], ncol);
  // The strict upper triangle must be exactly zero: the input front holds NaN there, so copying
  // whole columns into the contribution block would show up here.
  for (std::uint64_t j = 0; j < f.ncb; ++j) {
    for (std::uint64_t i = 0; i < j; ++i) ASSERT_EQ(f.contrib[i + f.ncb * j], 0.0);
  }
}

/// Rounding bound c·n·ε·‖|L||D||Lᵀ|‖ (and ‖A‖) plus the perturbation applied: each replaced or
/// shifted pivot moves the diagonal by at most twice the larger of the static pivot and the
/// replacement value; zero pivots are left out of the residual (see reconstruction_residual).
void expect_perturbed_bound(const FullMatrix& a, const FrontFactor& f, const FrontParams& p) {
  const double n = static_cast<double>(a.n);
  const double magnitude = std::max(p.static_pivot, p.zero_pivot.value);
  // With a magnitude of 1e-10 and three tiny pivots the allowance is 3 · 2 · 1e-10 = 6e-10, added
  // to the rounding term as an absolute amount.
  const double perturbation = static_cast<double>(f.n_tiny) * 2.0 * magnitude;
  // Scaling by the factors as well as by A matters, because large entries of L can cancel in the
  // product and leave rounding errors much bigger than ‖A‖ suggests.
  const double bound =
      64.0 * n * kEps * (test::factor_scale(f) + test::frobenius(a)) + perturbation;
  // Passing true drops the rows and columns of zero pivots, whose perturbation n_tiny does not
  // have to cover.
  EXPECT_LE(test::reconstruction_residual(a, f, true), bound);
}

// True when all three counters are zero. Accepted pivots that failed the threshold count too: they
// need not alter A, but their multipliers can be too large for a fixed bound.
bool unperturbed(const FrontFactor& f) {
  return f.n_tiny == 0 && f.zero == 0 && f.n_threshold_fail_accepts == 0;
}

// Factors a fresh copy of the front, since factor_front takes it by non-const reference, and
// measures the result against the untouched matrix a. The trace line names the failing
// combination, which matters because the callers run long nested loops.
void check_reconstruction(const FullMatrix& a, std::uint64_t ncol, bool may_delay,
                          const FrontParams& params, const std::string& label,
                          bool fixed_bound = true) {
  SCOPED_TRACE(label + " n=" + std::to_string(a.n) + " ncol=" + std::to_string(ncol) +
               " may_delay=" + std::to_string(may_delay));
  DenseMatrix front = test::front_of(a);
  FrontWorkspace ws;
  auto f = factor_front(front, ncol, may_delay, params, ws);
  ASSERT_TRUE(f.has_value()) << f.error().display();
  expect_invariants(*f, a.n, ncol);
  if (unperturbed(*f) && fixed_bound) {
    // The relative limit loosens by a factor of ten above order 128, as rounding accumulates with
    // the size.
    EXPECT_LE(test::reconstruction_error(a, *f), a.n <= 128 ? 1e-12 : 1e-11);
  } else {
    expect_perturbed_bound(a, *f, params);
  }
}

// Returns all values from 0 to n, or a sample: both ends, multiples of 7 and the neighbourhoods of
// 32 and 64. For n = 128 the ends are 0 to 9 and 119 to 128.
std::vector<std::uint64_t> ncol_values(std::uint64_t n, bool every) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t c = 0; c <= n; ++c) {
    if (every || c < 10 || c + 10 > n || c % 7 == 0 || c == 31 || c == 32 || c == 63 || c == 64 ||
        c == 65) {
      out.push_back(c);
    }
  }
  return out;
}

TEST(FactorFront, ReconstructsEveryGeneratorAndNcol) {
  const FrontParams params;
  for (const Generator& g : kGenerators) {
    for (std::uint64_t n : {1, 2, 3, 5, 8, 9, 17, 32, 33, 70}) {
      const FullMatrix a = g.make(n, 1000 + n);
      for (std::uint64_t ncol : ncol_values(n, true)) {
        for (bool may_delay : {false, true})
          check_reconstruction(a, ncol, may_delay, params, g.name, g.fixed_bound);
      }
    }
  }
}

TEST(FactorFront, ReconstructsLargerFronts) {
  const FrontParams params;
  // Only the presence of the variable counts, whatever its value. It turns on all values of ncol
  // for order 128 and raises the large front from 260 to 512.
  const bool slow = std::getenv("KELVO_SLOW_TESTS") != nullptr;
  for (const Generator& g : kGenerators) {
    const FullMatrix a = g.make(128, 77);
    for (std::uint64_t ncol : ncol_values(128, slow)) {
      for (bool may_delay : {false, true})
        check_reconstruction(a, ncol, may_delay, params, g.name, g.fixed_bound);
    }
  }
  const FullMatrix big = test::random_indefinite(slow ? 512 : 260, 5);
  check_reconstruction(big, big.n, false, params, "indefinite-large");
  // Eliminates three quarters of the columns, 195 of 260, so a large contribution block is checked
  // along with the panels.
  check_reconstruction(big, big.n * 3 / 4, true, params, "indefinite-large");
}

TEST(FactorFront, FusedFamilyAndNarrowPanelsReconstruct) {
  FrontParams fused;
  fused.fused_kernels = true;
  FrontParams by_rows;
  by_rows.fused_min_rows = 40;
  FrontParams narrow;
  // A width of 3 puts panel boundaries close together, so 2×2 pivots often come up near one; 128,
  // the widest setting accepted, exceeds the order 90 used here.
  narrow.panel_width = 3;
  FrontParams wide;
  wide.panel_width = 128;
  for (const FrontParams* p : {&fused, &by_rows, &narrow, &wide}) {
    for (const Generator& g : kGenerators) {
      const FullMatrix a = g.make(90, 3);
      // 89 of 90 leaves a single row that is not fully summed, while 8 leaves most of the work to
      // the contribution block.
      for (std::uint64_t ncol : {8ul, 40ul, 89ul, 90ul}) {
        check_reconstruction(a, ncol, true, *p, g.name, g.fixed_bound);
        check_reconstruction(a, ncol, false, *p, g.name, g.fixed_bound);
      }
    }
  }
}

/// A = X·S·Xᵀ with X n × r random and S = ±1: rank r.
FullMatrix rank_deficient(std::uint64_t n, std::uint64_t r, std::uint64_t seed) {
  test::Draws g(seed);
  std::vector<double> x(n * r);
  for (auto& v : x) v = g.uniform();
  FullMatrix a{n, std::vector<double>(n * n, 0.0)};
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i < n; ++i) {
      double s = 0.0;
      // Terms alternate in sign, so r = 20 gives ten positive and ten negative rank-one terms, and
      // the matrix is indefinite as well as singular.
      for (std::uint64_t t = 0; t < r; ++t)
        s += (t % 2 == 0 ? 1.0 : -1.0) * x[i + n * t] * x[j + n * t];
      a.at(i, j) = s;
    }
  }
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = j + 1; i < n; ++i) a.at(j, i) = a.at(i, j);
  }
  return a;
}

/// Random off-diagonal entries with a diagonal of magnitude 1e-14.
FullMatrix tiny_diagonal(std::uint64_t n, std::uint64_t seed) {
  FullMatrix a = test::random_indefinite(n, seed);
  // A 1×1 pivot of 1e-14 against off-diagonal entries up to 1 gives multipliers up to 1e14, far
  // past a threshold of 1e-8, so such a column needs another pivot.
  for (std::uint64_t i = 0; i < n; ++i) a.at(i, i) = (i % 2 == 0 ? 1e-14 : -1e-14);
  return a;
}

// Crosses singular and nearly pivotless fronts with four parameter sets, each with and without
// delays. Exact factors are not expected; the residual only has to stay within what the factor
// reports having changed.
TEST(FactorFront, PerturbedFrontsStayWithinTheirPerturbation) {
  const double replace = 1e-10;
  FrontParams zero;
  FrontParams replace_params;
  replace_params.zero_pivot = ZeroPivotPolicy::replace(replace);
  FrontParams static_params;
  static_params.static_pivot = replace;
  FrontParams strict;
  // Asks for a pivot nearly as large as its column, so many candidates fail and the fallback paths
  // get used.
  strict.pivot_threshold = 0.9;
  struct Case {
    const char* name;
    FullMatrix a;
  };
  const Case cases[] = {{"rank-deficient", rank_deficient(60, 20, 9)},
                        {"rank-deficient-small", rank_deficient(12, 3, 4)},
                        {"tiny-diagonal", tiny_diagonal(50, 8)},
                        {"zero", FullMatrix{20, std::vector<double>(400, 0.0)}}};
  std::uint64_t rescues = 0;
  std::uint64_t tiny = 0;
  for (const Case& c : cases) {
    for (const FrontParams* p : {&zero, &replace_params, &static_params, &strict}) {
      for (std::uint64_t ncol : {c.a.n / 2, c.a.n}) {
        for (bool may_delay : {false, true}) {
          SCOPED_TRACE(std::string(c.name) + " ncol=" + std::to_string(ncol));
          DenseMatrix front = test::front_of(c.a);
          FrontWorkspace ws;
          auto f = factor_front(front, ncol, may_delay, *p, ws);
          ASSERT_TRUE(f.has_value()) << f.error().display();
          expect_invariants(*f, c.a.n, ncol);
          expect_perturbed_bound(c.a, *f, *p);
          rescues += f->rook_rescues;
          tiny += f->n_tiny;
        }
      }
    }
  }
  // The totals run over all cases, not one by one. They make the test fail if the fixtures stop
  // reaching the rescue and tiny-pivot code, which the bounds alone would not reveal.
  EXPECT_GT(rescues, 0u);
  EXPECT_GT(tiny, 0u);
}

TEST(FactorFront, FailPolicyReportsRankDeficiency) {
  FrontParams fail;
  fail.zero_pivot = ZeroPivotPolicy::fail();
  for (std::uint64_t n : {4ul, 40ul}) {
    // The rank is 1 of 4 and 10 of 40, so eliminating all n columns must run out of usable pivots;
    // the two orders cover a tiny front and a larger one.
    DenseMatrix front = test::front_of(rank_deficient(n, n / 4, 2));
    FrontWorkspace ws;
    auto f = factor_front(front, n, false, fail, ws);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind(), CoreErrorKind::NumericallyRankDeficient);
    // The packing buffers have to be empty after the error return as well, so a failed front
    // leaves none of its packed data in the workspace.
    EXPECT_TRUE(ws.pack.apack.empty() && ws.pack.bpack0.empty() && ws.pack.bpack1.empty());
  }
}

std::vector<double> jacobi_of(const FullMatrix& m) { return test::jacobi_eigenvalues(m.n, m.a); }

TEST(FactorFront, InertiaMatchesEigenvalues) {
  const FrontParams params;
  int checked = 0;
  for (std::uint64_t n : {6ul, 20ul, 45ul}) {
    for (std::uint64_t seed = 0; seed < 4; ++seed) {
      for (const Generator& g : kGenerators) {
        const FullMatrix a = g.make(n, 300 + seed);
        const std::vector<double> lambda = test::jacobi_eigenvalues(a.n, a.a);
        double min_abs = std::numeric_limits<double>::infinity();
        for (double x : lambda) min_abs = std::min(min_abs, std::fabs(x));
        // Skips matrices with an eigenvalue within rounding distance of zero, whose sign neither
        // method can settle. For n = 20 the cutoff is about 4.4e-12 times ‖A‖.
        if (min_abs < 1e3 * static_cast<double>(n) * kEps * test::frobenius(a)) continue;
        const test::SignCounts want = test::eigen_signs(lambda, 0.0);
        for (std::uint64_t ncol : {n, n / 2, std::uint64_t{1}}) {
          for (bool may_delay : {false, true}) {
            DenseMatrix front = test::front_of(a);
            FrontWorkspace ws;
            auto f = factor_front(front, ncol, may_delay, params, ws);
            ASSERT_TRUE(f.has_value());
            if (!unperturbed(*f)) continue;  // a zero pivot under the Zero policy alters A
            // Partial fronts: the inertia of A is that of D plus that of the Schur complement.
            const test::SignCounts rest = test::eigen_signs(jacobi_of(test::contribution(*f)), 0.0);
            // Delayed columns remain in the contribution block, so their signs are counted in rest
            // and the sum also holds when nelim is less than ncol.
            EXPECT_EQ(f->pos + rest.pos, want.pos) << g.name << " n=" << n << " ncol=" << ncol;
            EXPECT_EQ(f->neg + rest.neg, want.neg) << g.name << " n=" << n << " ncol=" << ncol;
            EXPECT_EQ(f->zero, 0u);
            ++checked;
          }
        }
      }
    }
  }
  // Of 3 · 4 · 4 · 3 · 2 = 288 combinations many may be skipped; this stops the test from passing
  // with hardly any comparison made.
  EXPECT_GT(checked, 40);
}

TEST(FactorFront, NoFullySummedColumnsLeavesFrontAndWorkspace) {
  const FullMatrix a = test::random_indefinite(5, 1);
  DenseMatrix front = test::front_of(a);
  const std::vector<double> before = front.data;
  FrontWorkspace ws;
  // A marker value: with ncol = 0 the call must return before it touches the workspace.
  ws.subdiag = {7.0};
  auto f = factor_front(front, 0, true, FrontParams{}, ws);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->nelim, 0u);
  EXPECT_TRUE(f->l.empty() && f->d_diag.empty() && f->d_subdiag.empty());
  EXPECT_EQ(f->perm, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  // Compares bytes because the upper triangle holds NaN, which is unequal to itself under a normal
  // comparison.
  EXPECT_EQ(std::memcmp(front.data.data(), before.data(), before.size() * sizeof(double)), 0);
  EXPECT_EQ(ws.subdiag, std::vector<double>{7.0});
  // Exact zero is right here: no arithmetic takes place, so the contribution block is a plain copy
  // of the lower triangle.
  EXPECT_EQ(test::reconstruction_error(a, *f), 0.0);

  DenseMatrix empty;
  auto e = factor_front(empty, 0, false, FrontParams{}, ws);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->nrow, 0u);
  EXPECT_TRUE(e->contrib.empty() && e->perm.empty());
}

TEST(FactorFront, RejectsMoreColumnsThanRowsAndBrokenFronts) {
  DenseMatrix front = test::front_of(test::random_indefinite(4, 1));
  FrontWorkspace ws;
  // Both entry points share a signature and must report the same error value for an oversized
  // ncol.
  for (auto run : {&factor_front, &factor_front_unblocked}) {
    auto f = run(front, 5, false, FrontParams{}, ws);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().display(), "invalid input: ncol 5 > nrow 4");
  }
  // Order 4 needs 16 entries and gets 15. A broken precondition throws Stop, unlike the bad ncol
  // above, which is returned as an error.
  DenseMatrix short_front{std::vector<double>(15, 0.0), 4};
  EXPECT_THROW((void)factor_front(short_front, 2, false, FrontParams{}, ws), Stop);
  FrontParams wide;
  wide.panel_width = 129;
  EXPECT_THROW((void)factor_front(front, 2, false, wide, ws), Stop);
}

TEST(FactorFront, DiagonalFrontEliminatesEveryColumnExactly) {
  FullMatrix a{40, std::vector<double>(1600, 0.0)};
  for (std::uint64_t i = 0; i < 40; ++i) a.at(i, i) = (i % 3 == 0 ? -1.0 : 2.0) * (1.0 + i);
  DenseMatrix front = test::front_of(a);
  FrontWorkspace ws;
  auto f = factor_front(front, 30, false, FrontParams{}, ws);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->nelim, 30u);
  EXPECT_FALSE(f->needs_refinement);
  for (std::uint64_t c = 0; c < 30; ++c) {
    // Equality by original index also requires that no column was moved: column 0 keeps −1, column
    // 1 keeps 4 and column 3 keeps −4.
    EXPECT_EQ(f->d_diag[c], a.at(c, c));
    for (std::uint64_t r = 0; r < 40; ++r) EXPECT_EQ(f->l[r + 40 * c], r == c ? 1.0 : 0.0);
  }
  // Negative entries sit at multiples of 3, which are 0, 3, …, 27 among the first 30 columns.
  EXPECT_EQ(f->neg, 10u);
}

TEST(FactorFront, TinyIsolatedDiagonalInAPanelCountsAZero) {
  FullMatrix a = test::well_separated(20, 10, 4);
  // Cuts column 3 off from all others, so no update can reach its diagonal and no 2×2 partner can
  // rescue it.
  for (std::uint64_t i = 0; i < 20; ++i) {
    if (i != 3) a.at(i, 3) = a.at(3, i) = 0.0;
  }
  a.at(3, 3) = 1e-17;
  DenseMatrix front = test::front_of(a);
  FrontWorkspace ws;
  auto f = factor_front(front, 20, false, FrontParams{}, ws);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->zero, 1u);
  EXPECT_TRUE(f->needs_refinement);
  // Pivoting may move the column, so perm_inv finds its final position; the tiny value is kept in
  // D, not overwritten with zero.
  EXPECT_EQ(f->d_diag[f->perm_inv[3]], 1e-17);
}

TEST(FactorFront, EveryColumnDelayedWhenNoPivotPasses) {
  // The fully summed block is zero; its columns only couple to rows that are not fully summed.
  const std::uint64_t n = 30;
  const std::uint64_t ncol = 12;
  // Starts from a dense random matrix so that the coupling rows are nonzero, then clears the
  // leading 12 × 12 block; neither a 1×1 nor a 2×2 pivot exists inside it.
  FullMatrix a = test::random_indefinite(n, 6);
  for (std::uint64_t j = 0; j < ncol; ++j) {
    for (std::uint64_t i = 0; i < ncol; ++i) a.at(i, j) = 0.0;
  }
  DenseMatrix front = test::front_of(a);
  FrontWorkspace ws;
  auto f = factor_front(front, ncol, true, FrontParams{}, ws);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->nelim, 0u);
  EXPECT_EQ(f->n_del_out, ncol);
  EXPECT_TRUE(f->l.empty());
  EXPECT_EQ(f->perm[ncol - 1], 0u);  // the first delayed column sits last
  // Delaying only permutes rows and columns, so the rebuilt matrix must match without rounding
  // error.
  EXPECT_EQ(test::reconstruction_error(a, *f), 0.0);
}

TEST(FactorFront, LargeMultiplierNeedsRefinement) {
  // With one fully summed column there is no 2×2 partner. The pivot passes the default threshold,
  // 1e-7 ≥ 1e-8 · 1, so it is neither perturbed nor forced, yet its multiplier 1 / 1e-7 = 1e7
  // still calls for refinement.
  FullMatrix a{2, {1e-7, 1.0, 1.0, 0.0}};
  DenseMatrix front = test::front_of(a);
  FrontWorkspace ws;
  auto f = factor_front(front, 1, false, FrontParams{}, ws);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(unperturbed(*f));
  EXPECT_TRUE(f->needs_refinement);
  EXPECT_EQ(f->l[1], 1e7);
}

TEST(FactorFront, WorkspaceContentsNeverReachTheResult) {
  const FullMatrix a = test::random_indefinite(70, 12);
  FrontWorkspace clean;
  FrontWorkspace dirty;
  // Fills the buffers with nonzero junk and makes them longer than the front needs, so code that
  // trusts old contents or old lengths gives a different factor.
  dirty.subdiag.assign(200, 3.0);
  dirty.panel_d.assign(200, -5.0);
  dirty.pack.apack.assign(999, 1.0);
  dirty.spare_contrib = std::vector<double>(10000, 8.0);
  DenseMatrix f1 = test::front_of(a);
  DenseMatrix f2 = test::front_of(a);
  auto x = factor_front(f1, 50, true, FrontParams{}, clean);
  auto y = factor_front(f2, 50, true, FrontParams{}, dirty);
  ASSERT_TRUE(x.has_value() && y.has_value());
  EXPECT_EQ(test::front_difference(*x, *y), "");
  // The spare buffer must be gone from the workspace afterwards, so a later front cannot pick up
  // the same storage again.
  EXPECT_FALSE(dirty.spare_contrib.has_value());
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

TEST(FactorFront, OverflowingTwoByTwoBlocksInAPanel) {
  // Entries beyond 1e154 overflow a 2×2 determinant: [[1, 1e160], [1e160, 1]] (det −inf) and
  // [[1e200, 1e160], [1e160, 1e200]] (products inf). Neither may be accepted as a 2×2 block with a
  // non-finite determinant: with delays the first pair is delayed, the rest counted correctly;
  // without, its columns go through the 1×1 rescue, and every pivot is counted except the NaN
  // ones, which are no eigenvalue of either sign (the drivers refuse a factor holding them).
  const std::uint64_t n = 12;
  test::FullMatrix a{n, std::vector<double>(n * n, 0.0)};
  // The other columns are diagonal and positive, so any wrong count comes from the two coupled
  // pairs.
  for (std::uint64_t i = 0; i < n; ++i) a.at(i, i) = 1.0 + static_cast<double>(i);
  a.at(0, 0) = a.at(1, 1) = 1.0;
  a.at(1, 0) = a.at(0, 1) = 1e160;
  a.at(5, 5) = a.at(6, 6) = 1e200;
  // Columns 5 and 6 still work as 1×1 pivots: the multiplier is 1e160 / 1e200 = 1e-40 and the
  // update 1e120 vanishes next to 1e200, so both count as positive.
  a.at(6, 5) = a.at(5, 6) = 1e160;
  for (bool may_delay : {false, true}) {
    DenseMatrix front = test::front_of(a);
    FrontWorkspace ws;
    auto f = factor_front(front, n, may_delay, FrontParams{}, ws);
    ASSERT_TRUE(f.has_value()) << f.error().display();
    std::uint64_t nan_pivots = 0;
    for (std::uint64_t k = 0; k < f->nelim; ++k) nan_pivots += std::isnan(f->d_diag[k]) ? 1 : 0;
    EXPECT_EQ(f->pos + f->neg + f->zero + nan_pivots, f->nelim);
    for (double v : f->l) EXPECT_FALSE(std::isnan(v));
    if (may_delay) {
      // Only columns 0 and 1 are delayed; the other ten, the 1e200 pair among them, are eliminated
      // as positive pivots.
      EXPECT_EQ(f->n_del_out, 2u);
      EXPECT_EQ(f->pos, n - 2);
      EXPECT_EQ(f->neg, 0u);
    } else {
      EXPECT_EQ(f->nelim, n);
      EXPECT_GE(f->n_threshold_fail_accepts, 1u);
    }
  }
}

}  // namespace
}  // namespace kelvo
