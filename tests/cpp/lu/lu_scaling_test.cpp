/*
 * Checks the row permutation and the row and column factors computed for each LuScaling kind, and
 * the scaled copies built from them. Small matrices with known answers come first, then generated
 * bases on which general bounds are tested. The usual path is to compute factors from a matrix,
 * pass both to a scaling function and compare the copy with the original entry by entry. The dense
 * variant does these steps in one call.
 */
#include "lu/lu_scaling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "lu_test_matrices.hpp"

namespace kelvo {
namespace {

using lu_test::Dense;
using lu_test::to_dense;

// Tests that must hold for every kind loop over this list, so a new kind is covered by them only
// after it is added here.
constexpr LuScaling kAll[] = {LuScaling::None, LuScaling::InfNorm, LuScaling::Mc64,
                              LuScaling::Mc64ThenInfNorm};

// The range test must come first, since it keeps seen[v] within bounds. With p.size() values, all
// in range and none repeated, every index is present, so no final scan is needed.
bool is_permutation(const std::vector<std::uint64_t>& p) {
  std::vector<bool> seen(p.size(), false);
  for (const auto v : p) {
    if (v >= p.size() || seen[v]) return false;
    seen[v] = true;
  }
  return true;
}

TEST(LuScaling, EmptyMatrixGivesEmptyFactorsForEveryKind) {
  const auto b = LuMatrix::create(0, {0}, {}, {});
  for (const auto kind : kAll) {
    const auto f = compute_lu_scaling(*b, kind);
    EXPECT_TRUE(f.scale_perm.empty() && f.row_scale.empty() && f.col_scale.empty());
  }
}

TEST(LuScaling, InfNormOnEqualMagnitudesHalvesEveryNonemptyFactorOnce) {
  // Magnitude 4 everywhere; row 2 and column 1 are empty and keep their unit factors.
  const auto b = LuMatrix::create(3, {0, 2, 2, 4}, {0, 1, 0, 1}, {4.0, -4.0, -4.0, 4.0});
  // Each nonempty row and column has maximum 4 and gets 1 / sqrt(4) = 0.5. The scaled entries are
  // then 4 * 0.5 * 0.5 = 1 in magnitude, so a further round would change nothing. Powers of two
  // make the exact comparison possible.
  const auto f = compute_lu_scaling(*b, LuScaling::InfNorm);
  EXPECT_EQ(f.row_scale, (std::vector<double>{0.5, 0.5, 1.0}));
  EXPECT_EQ(f.col_scale, (std::vector<double>{0.5, 1.0, 0.5}));
  EXPECT_EQ(f.scale_perm, (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(LuScaling, Mc64OnPermutedDiagonalBringsUnitEntriesOntoTheDiagonal) {
  // B[perm[j]][j] = value_j.
  const std::vector<std::uint64_t> perm{2, 0, 3, 1};
  const std::vector<double> vals{1e-5, -3.0, 7e4, 0.25};
  std::vector<LuColumnEntries> cols(4);
  for (std::uint64_t j = 0; j < 4; ++j) cols[j].push_back({perm[j], vals[j]});
  const auto b = LuMatrix::from_triplet(4, cols);
  const auto f = mc64_lu_scaling(*b);
  // scale_perm[k] names the original row that moves to position k: entry 0 is 2 because column 0
  // has its only value in row 2.
  EXPECT_EQ(f.scale_perm, perm);
  const auto a = scale_sparse_columns(f, *b);
  ASSERT_TRUE(a.has_value());
  for (std::uint64_t j = 0; j < 4; ++j) {
    ASSERT_EQ(a->col_end(j) - a->col_begin(j), 1u);
    EXPECT_EQ(a->row_idx()[a->col_begin(j)], j);
    // Positive factors leave -3.0 negative, so only the magnitude can be compared with one.
    EXPECT_NEAR(std::fabs(a->values()[a->col_begin(j)]), 1.0, 1e-14);
  }
}

// Neither pattern allows every column to be matched to a row of its own. The result must then
// equal plain InfNorm exactly, with the identity permutation and no trace of a partial matching.
TEST(LuScaling, Mc64FallsBackToInfNormOnStructurallySingularPatterns) {
  const std::vector<std::vector<LuColumnEntries>> patterns{
      // an empty column
      {{{0, 2.0}, {1, 3.0}}, {}, {{2, 5.0}}},
      // two columns on one row only
      {{{0, 2.0}}, {{0, 3.0}}, {{0, 1.0}, {1, 1.0}, {2, 4.0}}},
  };
  for (const auto& cols : patterns) {
    const auto b = LuMatrix::from_triplet(3, cols);
    const auto mc = compute_lu_scaling(*b, LuScaling::Mc64);
    const auto inf = compute_lu_scaling(*b, LuScaling::InfNorm);
    EXPECT_EQ(mc.scale_perm, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(mc.row_scale, inf.row_scale);
    EXPECT_EQ(mc.col_scale, inf.col_scale);
  }
}

TEST(LuScaling, Mc64BoundsScaledEntriesOnGeneratedBases) {
  constexpr double kTol = 1e-12;
  for (const auto shape : lu_test::kShapes) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      const auto b = lu_test::generate(shape, 10 + 13 * seed, seed);
      for (const auto kind : {LuScaling::Mc64, LuScaling::Mc64ThenInfNorm}) {
        const auto f = compute_lu_scaling(b, kind);
        ASSERT_TRUE(is_permutation(f.scale_perm));
        const auto a = scale_sparse_columns(f, b);
        ASSERT_TRUE(a.has_value());
        const Dense d = to_dense(*a);
        for (std::uint64_t j = 0; j < b.n(); ++j) {
          ASSERT_TRUE(f.row_scale[j] > 0 && std::isfinite(f.row_scale[j]));
          ASSERT_TRUE(f.col_scale[j] > 0 && std::isfinite(f.col_scale[j]));
          // Rounding in the factors can push a matched entry slightly above one, which the
          // tolerance absorbs.
          for (std::uint64_t i = 0; i < b.n(); ++i) ASSERT_LE(std::fabs(d.at(i, j)), 1.0 + kTol);
          // The equilibration after the matching keeps the maxima at one but may move the
          // diagonal below it; the matching alone leaves exact unit diagonals.
          if (kind == LuScaling::Mc64) {
            ASSERT_NEAR(std::fabs(d.at(j, j)), 1.0, kTol);
          }
        }
      }
    }
  }
}

TEST(LuScaling, ScaledCopiesFollowTheDefinition) {
  for (const auto kind : kAll) {
    const auto b = lu_test::generate(lu_test::Shape::LpLike, 40, 3);
    const auto f = compute_lu_scaling(b, kind);
    const Dense bd = to_dense(b);
    const auto sparse = scale_sparse_columns(f, b);
    ASSERT_TRUE(sparse.has_value());
    const Dense sd = to_dense(*sparse);
    const auto dense = scale_dense_columns(f, b);
    for (std::uint64_t j = 0; j < b.n(); ++j) {
      for (std::uint64_t k = 0; k < b.n(); ++k) {
        // Row k of the copy comes from row scale_perm[k] of the original, while row_scale is
        // indexed by the new position k. The comparisons are exact, so both scaling functions must
        // multiply by the row factor before the column factor; another order could change the last
        // bit.
        const double expected = bd.at(f.scale_perm[k], j) * f.row_scale[k] * f.col_scale[j];
        EXPECT_EQ(sd.at(k, j), expected);
        EXPECT_EQ(dense[j][k], expected);
      }
    }
    EXPECT_EQ(is_trivial_lu_scaling(f), kind == LuScaling::None);
  }
}

TEST(LuScaling, ScaledSparseCopyRefusesOverflow) {
  // The entry and the factor are finite, but 1e300 * 1e10 = 1e310 is beyond the range of a double,
  // so the copy must be checked again after scaling.
  const auto b = LuMatrix::create(1, {0, 1}, {0}, {1e300});
  LuScalingFactors f = identity_lu_scaling(1);
  f.row_scale[0] = 1e10;
  EXPECT_EQ(scale_sparse_columns(f, *b).error().text(), "non-finite value");
}

TEST(LuScaling, DenseScalingStep) {
  const std::vector<std::vector<double>> cols{{0.0, 2.0}, {8.0, 0.5}};
  const auto none = dense_lu_scaling(cols, 2, LuScaling::None);
  ASSERT_TRUE(none.has_value());
  // With no scaling there is no copy, so a caller has to test scaled before reading it and
  // otherwise keep using its own columns.
  EXPECT_FALSE(none->scaled.has_value());
  EXPECT_TRUE(is_trivial_lu_scaling(none->factors));
  const auto mc = dense_lu_scaling(cols, 2, LuScaling::Mc64);
  ASSERT_TRUE(mc.has_value() && mc->scaled.has_value());
  // Column 0 is zero in row 0, so it can only take row 1, which leaves row 0 for column 1. The
  // matched entries 2 and 8 move onto the diagonal and become one.
  EXPECT_EQ(mc->factors.scale_perm, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_NEAR((*mc->scaled)[0][0], 1.0, 1e-15);
  EXPECT_NEAR((*mc->scaled)[1][1], 1.0, 1e-15);
  const std::vector<std::vector<double>> bad{{std::nan(""), 1.0}, {1.0, 1.0}};
  EXPECT_EQ(dense_lu_scaling(bad, 2, LuScaling::InfNorm).error().text(),
            "LU basis column contains non-finite entries");
  EXPECT_EQ(dense_lu_scaling(cols, 3, LuScaling::InfNorm).error(),
            CoreError::dimension_mismatch(3, 2));
}

}  // namespace
}  // namespace kelvo
