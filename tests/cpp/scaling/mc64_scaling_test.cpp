#include "scaling/mc64_scaling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/mc64_matrices.hpp"

namespace kelvo {
namespace {

using test::lower_matrix;
constexpr double kEps = std::numeric_limits<double>::epsilon();

TEST(Mc64Scaling, ScaledEntriesAreAtMostOneAndMatchedDiagonalsOne) {
  int checked = 0;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    bool singular_shape = false;
    const CscMatrix m = test::random_matrix(seed, 40, &singular_shape);
    const Mc64Matching matching = mc64_matching(m);
    const ScalingResult r = mc64_scaling_from_matching(matching);
    ASSERT_EQ(r.scaling.size(), m.n);
    const double max_factor = std::exp(kMc64MaxLogScale);
    bool clamped = false;
    for (const double s : r.scaling) {
      ASSERT_TRUE(s >= 1.0 / max_factor && s <= max_factor);
      clamped = clamped || s == max_factor || s == 1.0 / max_factor;
    }
    if (matching.n_matched != m.n) {
      EXPECT_EQ(r.outcome, ScalingOutcome::partial_singular(m.n - matching.n_matched));
      continue;
    }
    EXPECT_EQ(r.outcome, ScalingOutcome::applied());
    if (clamped) continue;
    // Rounding enters through the logarithms, the duals (sums along augmenting paths) and exp;
    // the generator's magnitudes span e^±10, so no cost exceeds 20 and 1 + max cost <= 21.
    const double tol = 64.0 * static_cast<double>(m.n) * kEps * 21.0;
    for (std::uint64_t j = 0; j < m.n; ++j) {
      for (std::uint64_t p = m.col_ptr[j]; p < m.col_ptr[j + 1]; ++p) {
        const std::uint64_t i = m.row_idx[p];
        const double scaled = std::fabs(r.scaling[i] * m.values[p] * r.scaling[j]);
        ASSERT_LE(scaled, 1.0 + tol) << "seed " << seed;
        if (i == j && matching.matching[j] == j) {
          ASSERT_NEAR(scaled, 1.0, tol) << "seed " << seed;
        }
      }
    }
    ++checked;
  }
  EXPECT_GE(checked, 200);
}

TEST(Mc64Scaling, SmallCases) {
  // Diagonal d: s = 1/sqrt|d|, the scaled diagonal is ±1.
  const ScalingResult diag = mc64_scaling(lower_matrix(2, {{{0, 0}, 4.0}, {{1, 1}, -0.25}}));
  EXPECT_EQ(diag.outcome, ScalingOutcome::applied());
  EXPECT_NEAR(diag.scaling[0], 0.5, 4 * kEps);
  EXPECT_NEAR(diag.scaling[1], 2.0, 8 * kEps);

  // Zero diagonal, off-diagonal a: both factors 1/sqrt|a|.
  const ScalingResult off = mc64_scaling(lower_matrix(2, {{{0, 1}, -9.0}}));
  EXPECT_NEAR(off.scaling[0], 1.0 / 3.0, 4 * kEps);
  EXPECT_NEAR(off.scaling[1], 1.0 / 3.0, 4 * kEps);

  // An empty variable keeps factor 1 and makes the outcome partial.
  const ScalingResult partial = mc64_scaling(lower_matrix(3, {{{0, 0}, 4.0}, {{2, 2}, 16.0}}));
  EXPECT_EQ(partial.scaling[1], 1.0);
  EXPECT_EQ(partial.outcome, ScalingOutcome::partial_singular(1));
  EXPECT_NEAR(partial.scaling[2], 0.25, 4 * kEps);

  const ScalingResult empty = mc64_scaling(CscMatrix{{0}, {}, {}, 0});
  EXPECT_TRUE(empty.scaling.empty());
  EXPECT_EQ(empty.outcome, ScalingOutcome::applied());
}

TEST(Mc64Scaling, ExponentIsClamped) {
  // Hand-made duals far outside the range of a double's exponent: the factors stop at e^±709,
  // and a non-finite exponent leaves the factor at 1.
  const double inf = INFINITY;
  const Mc64Matching m{{0, 1, 2}, {2000.0, -2000.0, inf}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 3};
  const ScalingResult r = mc64_scaling_from_matching(m);
  EXPECT_EQ(r.scaling[0], std::exp(kMc64MaxLogScale));
  EXPECT_EQ(r.scaling[1], std::exp(-kMc64MaxLogScale));
  EXPECT_EQ(r.scaling[2], 1.0);
}

TEST(ScalingTypes, Texts) {
  using K = ScalingOutcome::Kind;
  EXPECT_EQ(kind_text(K::Applied), "applied");
  EXPECT_EQ(kind_text(K::PartialSingular), "partial_singular");
  EXPECT_EQ(kind_text(K::Mc64FallbackToInfnorm), "mc64_fallback_to_infnorm");
  EXPECT_EQ(kind_text(K::NotApplied), "not_applied");
  EXPECT_EQ(reason_text(Mc64FallbackReason::InfNormSpreadAcceptable), "inf_norm_spread_acceptable");
  EXPECT_EQ(reason_text(Mc64FallbackReason::Mc64WorseThanInfnorm), "mc64_worse_than_infnorm");
  EXPECT_EQ(reason_text(Mc64FallbackReason::Mc64ScalingDegenerate), "mc64_scaling_degenerate");
  using S = ScalingStrategy;
  EXPECT_EQ(debug_text(S::of(S::Kind::InfNorm)), "InfNorm");
  EXPECT_EQ(debug_text(S::of(S::Kind::Mc64Symmetric)), "Mc64Symmetric");
  EXPECT_EQ(debug_text(S::of(S::Kind::Identity)), "Identity");
  EXPECT_EQ(debug_text(S::of(S::Kind::Auto)), "Auto");
  EXPECT_EQ(debug_text(S::from_vector({})), "External([])");
  EXPECT_EQ(debug_text(S::from_vector({1.0, 0.5, 1e-20})), "External([1.0, 0.5, 1e-20])");
}

}  // namespace
}  // namespace kelvo
