// The dense engine's factorization, refactorization and solves.
#include "lu/dense_lu.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dense_lu_checks.hpp"

namespace kelvo {
namespace {

using lu_test::Columns;

// Expected in two places: as u_ref of an empty basis, and as the pivot that replaces a zero when
// the perturbation floor is not positive.
constexpr double kMinNormal = 0x1p-1022;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr LuScaling kScalings[] = {LuScaling::None, LuScaling::InfNorm, LuScaling::Mc64,
                                   LuScaling::Mc64ThenInfNorm};

LuParams with(LuScaling scaling) {
  LuParams p;
  p.scaling = scaling;
  return p;
}

/// max |A[row_perm[i]][col_perm[j]] − (L·U)[i][j]| for an unscaled factorization.
double reconstruction_error(const Columns& a, const DenseLu& lu) {
  const std::uint64_t n = lu.n();
  double err = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) {
      double s = 0.0;
      // Both factors are full n × n arrays stored by columns, so l()[k * n + i] is row i of column
      // k. Summing over every k is valid because L carries its unit diagonal and the zeros of both
      // triangles are stored.
      for (std::uint64_t k = 0; k < n; ++k) s += lu.l()[k * n + i] * lu.u()[j * n + k];
      // row_perm()[i] is the original row now at position i, and col_perm()[j] the original column
      // at position j. The column comes first because a is a list of columns.
      err = std::fmax(err, std::fabs(a[lu.col_perm()[j]][lu.row_perm()[i]] - s));
    }
  }
  return err;
}

TEST(DenseLu, EmptyBasis) {
  auto lu = DenseLu::factor({}, 0, LuParams{});
  ASSERT_TRUE(lu.has_value());
  EXPECT_EQ(lu->zero_ref(), 0.0);
  EXPECT_EQ(lu->u_ref(), kMinNormal);
  EXPECT_TRUE(lu->l().empty() && lu->u().empty() && lu->row_perm().empty());
  std::vector<double> x;
  EXPECT_TRUE(lu->ftran(x).has_value());
  EXPECT_TRUE(lu->btran(x).has_value());
}

// Column 0 is (0, 1), so its diagonal can't be the pivot and row 1 moves to position 0. The
// permuted matrix is then the identity, and so are both factors, with no rounding to allow for.
TEST(DenseLu, AntiDiagonalInterchangesTheRows) {
  const Columns b = {{0.0, 1.0}, {1.0, 0.0}};
  const auto lu = DenseLu::factor(b, 2, LuParams{});
  ASSERT_TRUE(lu.has_value());
  EXPECT_EQ(std::vector<std::uint64_t>(lu->row_perm().begin(), lu->row_perm().end()),
            (std::vector<std::uint64_t>{1, 0}));
  const std::vector<double> identity = {1.0, 0.0, 0.0, 1.0};
  EXPECT_EQ(std::vector<double>(lu->l().begin(), lu->l().end()), identity);
  EXPECT_EQ(std::vector<double>(lu->u().begin(), lu->u().end()), identity);
}

TEST(DenseLu, ThresholdRowPivoting) {
  struct Case {
    const char* name;
    double pivot_threshold;
    double diag, below;  // column 0 is (diag, below); column 1 is (1, 3)
    bool interchanged;
  };
  // The diagonal stays the pivot while |diag| ≥ threshold · (largest magnitude in the column).
  // With threshold 0.5 and 2 below, the bound is 1: a diagonal of 1.0 meets it exactly and is
  // kept, while 0.9 misses it and the rows are interchanged. With threshold 1, −2 against 2 is a
  // tie, which also keeps the diagonal.
  const Case cases[] = {
      {"larger below", 1.0, 1.0, 2.0, true},
      {"equal magnitude is kept", 1.0, -2.0, 2.0, false},
      {"within a looser threshold", 0.5, 1.0, 2.0, false},
      {"below a looser threshold", 0.5, 0.9, 2.0, true},
      {"larger diagonal", 1.0, 3.0, 2.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LuParams p;
    p.pivot_threshold = c.pivot_threshold;
    const Columns b = {{c.diag, c.below}, {1.0, 3.0}};
    const auto lu = DenseLu::factor(b, 2, p);
    ASSERT_TRUE(lu.has_value());
    EXPECT_EQ(lu->row_perm()[0], c.interchanged ? 1u : 0u);
    EXPECT_LE(reconstruction_error(b, *lu), 4e-16);
  }
}

TEST(DenseLu, ZeroPivotsUnderFailAndPerturb) {
  struct Case {
    const char* name;
    OnSingular on_singular;
    double perturb_floor;
    Columns b;
    std::uint64_t column;  // under Fail
    double pivot;          // U[column][column] under Perturb
  };
  // Columns 0 and 1 are equal: step 1 meets an exact zero.
  const Columns equal = {{1.0, 2.0, 0.0}, {1.0, 2.0, 0.0}, {0.0, 0.0, 1.0}};
  const Columns zero_column = {{1.0, 0.0}, {0.0, 0.0}};
  const Columns tiny_negative = {{1.0, 0.0}, {0.0, -1e-20}};
  // In `equal`, the multiplier is 2 or 0.5 depending on which of the first two rows is the pivot,
  // and column 1 cancels without rounding either way: 2 − 2·1 = 0 or 1 − 0.5·2 = 0. In
  // `tiny_negative` the pivot −1e-20 is not zero but lies below the floor, so it becomes −1e-13.
  const Case cases[] = {
      {"Fail names the step", OnSingular::Fail, 1e-13, equal, 1, 0.0},
      {"Perturb raises to the floor", OnSingular::Perturb, 1e-13, equal, 1, 1e-13},
      {"Perturb keeps the sign", OnSingular::Perturb, 1e-13, tiny_negative, 1, -1e-13},
      {"a zero column", OnSingular::Perturb, 1e-13, zero_column, 1, 1e-13},
      // A floor of 0 or below would leave the zero pivot and fill L with inf and NaN: the
      // smallest normal number takes its place.
      {"floor 0", OnSingular::Perturb, 0.0, zero_column, 1, kMinNormal},
      {"negative floor", OnSingular::Perturb, -1.0, equal, 1, kMinNormal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LuParams p;
    p.on_singular = c.on_singular;
    p.perturb_floor = c.perturb_floor;
    auto lu = DenseLu::factor(c.b, c.b.size(), p);
    if (c.on_singular == OnSingular::Fail) {
      ASSERT_FALSE(lu.has_value());
      EXPECT_EQ(lu.error(), CoreError::singular_basis(c.column));
      // A refused factorization has no factor to inspect, so the checks below apply to Perturb
      // alone.
      continue;
    }
    ASSERT_TRUE(lu.has_value());
    const std::uint64_t n = lu->n();
    // The comparison is exact because the replacement is stored as it is, with no arithmetic on
    // it.
    EXPECT_EQ(lu->u()[c.column * n + c.column], c.pivot);
    for (const double v : lu->l()) EXPECT_TRUE(std::isfinite(v));
    for (const double v : lu->u()) EXPECT_TRUE(std::isfinite(v));
    std::vector<double> x(n, 1.0);
    EXPECT_TRUE(lu->ftran(x).has_value());
    // Even the smallest floor leaves room here: in `zero_column`, 1 / 2^-1022 = 2^1022, about
    // 4.5e307, which is still below the largest double.
    for (const double v : x) EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(DenseLu, RefusedInputs) {
  LuParams bad_threshold;
  // The case using these settings also has a NaN entry, and its expected error names
  // pivot_threshold: settings are checked before any entry is looked at.
  bad_threshold.pivot_threshold = 0.0;
  bad_threshold.zero_pivot_tol = 2.0;
  struct Case {
    const char* name;
    LuParams params;
    Columns b;
    std::uint64_t n;
    CoreError error;
  };
  // Columns are checked one after another, each for length and entries. A NaN in column 0 is
  // therefore reported although column 1 is too short. The expected dimension_mismatch holds the
  // wanted size first and the one found second, for a wrong number of columns as for a short
  // column.
  const auto non_finite = CoreError::invalid_input("LU basis column contains non-finite entries");
  // clang-format off
  const Case cases[] = {
      {"settings first", bad_threshold, {{kNaN}}, 1,
       CoreError::invalid_input("LuParams::pivot_threshold must be in (0, 1], got 0")},
      {"too few columns", LuParams{}, {{1.0, 0.0}}, 2, CoreError::dimension_mismatch(2, 1)},
      {"short column", LuParams{}, {{1.0, 0.0}, {1.0}}, 2, CoreError::dimension_mismatch(2, 1)},
      {"NaN before a short column", LuParams{}, {{kNaN, 0.0}, {1.0}}, 2, non_finite},
      {"infinity", LuParams{}, {{1.0, 0.0}, {0.0, -kInf}}, 2, non_finite},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lu = DenseLu::factor(c.b, c.n, c.params);
    ASSERT_FALSE(lu.has_value());
    EXPECT_EQ(lu.error(), c.error);
  }
  // The error must be the same under each scaling, so a NaN has to be caught whether or not scale
  // factors are computed from the entries.
  for (const LuScaling s : kScalings) {
    const auto lu = DenseLu::factor(Columns{{1.0, kNaN}, {0.0, 1.0}}, 2, with(s));
    ASSERT_FALSE(lu.has_value());
    EXPECT_EQ(lu.error(), non_finite);
  }
}

TEST(DenseLu, BackwardErrorOnRandomMatrices) {
  for (const LuScaling s : kScalings) {
    for (const std::uint64_t n : {1u, 2u, 7u, 40u, 120u}) {
      for (std::uint64_t seed = 0; seed < 3; ++seed) {
        SCOPED_TRACE(testing::Message()
                     << "scaling " << static_cast<int>(s) << " n " << n << " seed " << seed);
        // Matrix seeds start at 100 and right-hand side seeds are 7 to 9, so the two never draw
        // from the same sequence.
        const Columns b = lu_test::random_columns(n, 100 * n + seed);
        auto lu = DenseLu::factor(b, n, with(s));
        ASSERT_TRUE(lu.has_value());
        // With scaling, L·U reproduces the scaled matrix rather than b, so the entrywise
        // comparison holds for None only.
        if (s == LuScaling::None) {
          EXPECT_LE(reconstruction_error(b, *lu), 1e-13);
        }
        const Columns rhs = lu_test::random_columns(n, 7 + seed);
        std::vector<double> x = rhs[0];
        ASSERT_TRUE(lu->ftran(x).has_value());
        EXPECT_LE(lu_test::backward_error(b, x, rhs[0], false), 1e-13);
        // The solves overwrite their argument, so the second one starts from a new copy of the
        // right-hand side. btran solves Bᵀ·y = rhs, hence the transposed error.
        std::vector<double> y = rhs[0];
        ASSERT_TRUE(lu->btran(y).has_value());
        EXPECT_LE(lu_test::backward_error(b, y, rhs[0], true), 1e-13);
      }
    }
  }
}

TEST(DenseLu, SolvesOfTheIdentityReturnTheirInput) {
  const std::uint64_t n = 4;
  Columns b(n, std::vector<double>(n, 0.0));
  for (std::uint64_t j = 0; j < n; ++j) b[j][j] = 1.0;
  auto lu = DenseLu::factor(b, n, LuParams{});
  ASSERT_TRUE(lu.has_value());
  // 1e-300 would be lost if a solve dropped tiny entries. The comparison uses ==, under which −0.0
  // equals 0.0, so the sign of that zero is not tested.
  const std::vector<double> v = {3.0, -0.0, 1e-300, 7.5};
  std::vector<double> x = v;
  ASSERT_TRUE(lu->ftran(x).has_value());
  EXPECT_EQ(x, v);
  ASSERT_TRUE(lu->btran(x).has_value());
  EXPECT_EQ(x, v);
}

TEST(DenseLu, WrongLengthsChangeNothing) {
  auto lu = DenseLu::factor(lu_test::random_columns(3, 1), 3, LuParams{});
  ASSERT_TRUE(lu.has_value());
  for (const std::uint64_t len : {0u, 2u, 4u}) {
    std::vector<double> x(len, 1.5);
    const auto want = CoreError::dimension_mismatch(3, len);
    EXPECT_EQ(lu->ftran(x).error(), want);
    EXPECT_EQ(lu->btran(x).error(), want);
    EXPECT_EQ(lu->ftran_unscaled(x).error(), want);
    EXPECT_EQ(lu->btran_unscaled(x).error(), want);
    EXPECT_EQ(lu->ftran_spike(x).error(), want);
    // All five calls share x, so this one check covers them together: a write by any of them would
    // show here.
    EXPECT_EQ(x, std::vector<double>(len, 1.5));
  }
}

TEST(DenseLu, ScaledSolvesUndoTheScaling) {
  // Rows and columns over many decades, so every scaling moves something.
  const std::uint64_t n = 30;
  Columns b = lu_test::random_columns(n, 11);
  for (std::uint64_t j = 0; j < n; ++j) {
    // The exponent runs from −3 to 7. The constant 3.0 turns the sum into a double before anything
    // is subtracted; with an integer 3, i % 7 = 0 would wrap around to a huge unsigned value.
    for (std::uint64_t i = 0; i < n; ++i) b[j][i] *= std::pow(10.0, (i % 7) - 3.0 + (j % 5));
  }
  const std::vector<double> x0 = lu_test::random_columns(n, 12)[0];
  for (const LuScaling s : kScalings) {
    SCOPED_TRACE(static_cast<int>(s));
    auto lu = DenseLu::factor(b, n, with(s));
    ASSERT_TRUE(lu.has_value());
    std::vector<double> x = lu_test::times(b, x0);
    ASSERT_TRUE(lu->ftran(x).has_value());
    // This measures the distance to the known solution x0, not a residual. That distance grows
    // with the conditioning of b, hence a bound much looser than the 1e-13 used for backward
    // errors.
    for (std::uint64_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], x0[i], 1e-8 * (1 + std::fabs(x0[i])));
    std::vector<double> y = lu_test::times_transposed(b, x0);
    ASSERT_TRUE(lu->btran(y).has_value());
    for (std::uint64_t i = 0; i < n; ++i) EXPECT_NEAR(y[i], x0[i], 1e-8 * (1 + std::fabs(x0[i])));
  }
}

TEST(DenseLu, NonFiniteDiagonalsFailTheSolvesAndLeaveTheVector) {
  // The entries overflow during elimination: U's diagonal is (1e308, inf, inf). The forward solve
  // meets the last bad position first, the transposed solve the first one.
  const Columns b = {{1e308, -1e308, -1e308}, {1e308, 1e308, 0.0}, {1e308, -1e308, 1e308}};
  // Both multipliers of column 0 are −1, so column 1 becomes (1e308, 2e308 = inf, 1e308) and
  // column 2 becomes (1e308, 0, 2e308 = inf). The next multiplier is 1e308 / inf = 0, which leaves
  // the last diagonal at inf. The factorization still succeeds; only the solves report the bad
  // pivots.
  auto lu = DenseLu::factor(b, 3, LuParams{});
  ASSERT_TRUE(lu.has_value());
  ASSERT_EQ(lu->u()[4], kInf);
  ASSERT_EQ(lu->u()[8], kInf);
  const std::vector<double> v = {1.0, 2.0, 3.0};
  std::vector<double> x = v;
  // ftran solves with U from the last position upwards and so reports 2. btran solves with Uᵀ from
  // the first position down and reports 1. Since x must survive the first failure, it is reused
  // for the second call.
  EXPECT_EQ(lu->ftran(x).error(), CoreError::singular_basis(2));
  EXPECT_EQ(x, v);
  EXPECT_EQ(lu->btran(x).error(), CoreError::singular_basis(1));
  EXPECT_EQ(x, v);
}

TEST(DenseLu, FailedRefactorizationKeepsTheOldFactor) {
  const std::uint64_t n = 5;
  const Columns b = lu_test::random_columns(n, 3);
  auto lu = DenseLu::factor(b, n, with(LuScaling::InfNorm));
  ASSERT_TRUE(lu.has_value());
  const std::vector<double> entering = lu_test::random_columns(n, 4)[1];
  // One accepted update comes first, so the state to be preserved differs from that of a fresh
  // factorization.
  ASSERT_TRUE(lu->update(2, entering).has_value());
  Columns current = b;
  current[2] = entering;
  const auto before = lu_test::DenseLuState::of(*lu);

  Columns singular = b;
  // Column 3 repeats column 1, so elimination leaves nothing but rounding for it. Step 3 is the
  // first to lack a pivot, and that is the step the error names.
  singular[3] = singular[1];
  Columns wrong_count(b.begin(), b.end() - 1);
  Columns with_nan = b;
  with_nan[4][0] = kNaN;
  const std::pair<const Columns*, CoreError> refusals[] = {
      {&singular, CoreError::singular_basis(3)},
      {&wrong_count, CoreError::dimension_mismatch(n, n - 1)},
      {&with_nan, CoreError::invalid_input("LU basis column contains non-finite entries")},
  };
  for (const auto& [cols, error] : refusals) {
    const auto r = lu->refactor(*cols);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error);
    lu_test::expect_same_state(before, lu_test::DenseLuState::of(*lu));
  }
  // Still solving with the updated basis.
  std::vector<double> x = entering;
  // The entering column is column 2 of the updated basis, so its solution is the unit vector of
  // position 2. The factor of the original b would give something else.
  ASSERT_TRUE(lu->ftran(x).has_value());
  for (std::uint64_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], i == 2 ? 1.0 : 0.0, 1e-12);

  // A successful refactorization clears the update history: count, records and growth start over,
  // and the column order, in which the update had moved slot 2, is the identity again.
  ASSERT_TRUE(lu->refactor(current).has_value());
  EXPECT_EQ(lu->updates_since_refactor(), 0u);
  EXPECT_TRUE(lu->eta_file().empty());
  EXPECT_EQ(lu->growth(), 1.0);
  for (std::uint64_t k = 0; k < n; ++k) EXPECT_EQ(lu->col_perm()[k], k);
  x = entering;
  ASSERT_TRUE(lu->ftran(x).has_value());
  for (std::uint64_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], i == 2 ? 1.0 : 0.0, 1e-12);
}

}  // namespace
}  // namespace kelvo
