/*
 * Checks value_bound and scaled_dominance_stats on small hand-built lower triangles with explicit
 * scaling vectors. The first yields a diagonal mask, a bound and diagonal statistics; the mask can
 * then be passed to the second, which must report the same largest off-diagonal to diagonal ratio.
 * Expected values are compared exactly, since the inputs are small numbers without rounding.
 */
#include "scaling/value_bound.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/triplets.hpp"

namespace kelvo {
namespace {

using test::lower_matrix;

TEST(ValueBound, EmptyAndWrongLengthGiveTheNeutralRecord) {
  const ValueBound empty = value_bound(lower_matrix(0, {}, {}, {}), std::vector<double>{});
  EXPECT_TRUE(empty.diag_mask.empty());
  EXPECT_EQ(empty.bound, 1.0);
  EXPECT_EQ(empty.count_above_one, 0u);

  const CscMatrix m = lower_matrix(2, {0, 1, 1}, {0, 0, 1}, {1.0, 5.0, 2.0});
  // Three factors for two rows: the neutral record comes back, not the 5 / 2 = 2.5 that row 1
  // would give.
  const ValueBound b = value_bound(m, std::vector<double>{1.0, 1.0, 1.0});
  EXPECT_EQ(b.diag_mask, (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(b.bound, 1.0);
  EXPECT_EQ(b.count_above_one, 0u);
  EXPECT_EQ(b.mean_diag, 0.0);
  EXPECT_EQ(b.min_diag, 0.0);
}

TEST(ValueBound, IdentityIsBoundOne) {
  const CscMatrix m = lower_matrix(3, {0, 1, 2}, {0, 1, 2}, {1.0, 1.0, 1.0});
  const ValueBound b = value_bound(m, std::vector<double>{1.0, 1.0, 1.0});
  EXPECT_EQ(b.diag_mask, (std::vector<std::uint8_t>{1, 1, 1}));
  // No row has an off-diagonal entry, yet the bound is 1, not 0.
  EXPECT_EQ(b.bound, 1.0);
  EXPECT_EQ(b.count_above_one, 0u);
  EXPECT_EQ(b.mean_diag, 1.0);
  EXPECT_EQ(b.min_diag, 1.0);
}

TEST(ValueBound, RatiosCountOnlyMaskedRowsButEveryOffDiagonal) {
  // Column 1 stores an explicit zero diagonal: unmasked, yet its off-diagonal 3 still raises
  // row 2's ratio. Row 0: off 1 over diag 1 is exactly 1 and does not count above one.
  const CscMatrix m = lower_matrix(3, {0, 1, 1, 2, 2}, {0, 0, 1, 1, 2}, {1.0, 1.0, 0.0, 3.0, 2.0});
  const std::vector<double> s{1.0, 1.0, 1.0};
  const ValueBound b = value_bound(m, s);
  EXPECT_EQ(b.diag_mask, (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(b.bound, 1.5);
  EXPECT_EQ(b.count_above_one, 1u);
  EXPECT_EQ(b.min_diag, 1.0);
  // The mean covers masked rows only: (1 + 2) / 2; counting row 1's zero would give 1.
  EXPECT_EQ(b.mean_diag, 1.5);
  const DominanceStats st = scaled_dominance_stats(m, s, b.diag_mask);
  EXPECT_EQ(st.max_ratio, 1.5);
}

TEST(ValueBound, UnderflowingScaledDiagonalGivesInfiniteRatio) {
  const CscMatrix m = lower_matrix(2, {0, 1, 1}, {0, 0, 1}, {1e-300, 1.0, 1.0});
  const ValueBound b = value_bound(m, std::vector<double>{1e-10, 1.0});
  // Scaled on both sides, the diagonal is about 1e-320, and 1e-10 over that exceeds the double
  // range.
  EXPECT_TRUE(std::isinf(b.bound));
  const DominanceStats none =
      scaled_dominance_stats(m, std::vector<double>{1.0, 1.0}, std::vector<std::uint8_t>{0, 0});
  // With no row masked, the statistics are zeros, not a division by a zero count.
  EXPECT_EQ(none.max_ratio, 0.0);
  EXPECT_EQ(none.mean_diag, 0.0);
  EXPECT_EQ(none.min_diag, 0.0);
}

}  // namespace
}  // namespace kelvo
