#include "numeric/numeric_factor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvo {
namespace {

/// A supernode factor with the given D and front order, eliminating every D entry.
SupernodeFactor with_d(std::vector<double> diag, std::vector<double> sub, std::uint64_t nrow) {
  SupernodeFactor sf;
  sf.front.nelim = diag.size();
  sf.front.nrow = nrow;
  sf.front.d_diag = std::move(diag);
  sf.front.d_subdiag = std::move(sub);
  sf.nelim = sf.front.nelim;
  sf.nrow = nrow;
  return sf;
}

TEST(NumericFactorAccessors, EmptyFactor) {
  const NumericFactor f;
  EXPECT_EQ(f.nnz(), 0u);
  const FactorExport e = f.export_factors();
  EXPECT_EQ(e.l_indptr, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(e.perm.empty() && e.l_indices.empty() && e.d_diag.empty());
  const auto [found, value] = f.min_d_eigenvalue();
  EXPECT_FALSE(found);
  EXPECT_TRUE(std::isinf(value) && value > 0);
  EXPECT_FALSE(NumericFactor::pivot_range(f.supernodes).has_value());
}

TEST(NumericFactorAccessors, NnzCountsTriangleAndRectangle) {
  NumericFactor f;
  f.supernodes.push_back(with_d({1.0, 2.0}, {0.0, 0.0}, 3));
  f.supernodes.push_back(with_d({}, {}, 4));  // nelim 0 adds nothing
  EXPECT_EQ(f.nnz(), 5u);
}

struct BlockCase {
  double f, e, g;
  double min_eig, big, small;
};

TEST(NumericFactorAccessors, TwoByTwoBlocksIncludingOverflowingOnes) {
  const BlockCase cases[] = {
      {1.0, 2.0, 1.0, -1.0, 3.0, 1.0},
      {0.0, 1.0, 0.0, -1.0, 1.0, 1.0},
      // The same blocks beyond 1e154: f·g overflows, the power-of-two rescaling gives the exact
      // scaled answers.
      {0x1p600, 0x1p601, 0x1p600, -0x1p600, 3 * 0x1p600, 0x1p600},
      {0.0, 0x1p1000, 0.0, -0x1p1000, 0x1p1000, 0x1p1000},
  };
  for (const BlockCase& c : cases) {
    NumericFactor f;
    f.supernodes.push_back(with_d({c.f, c.g}, {c.e, 0.0}, 2));
    const auto [found, value] = f.min_d_eigenvalue();
    EXPECT_TRUE(found);
    EXPECT_EQ(value, c.min_eig) << c.f;
    const auto range = NumericFactor::pivot_range(f.supernodes);
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(range->first, c.small) << c.f;
    EXPECT_EQ(range->second, c.big) << c.f;
  }
}

TEST(NumericFactorAccessors, OneByOnePivotsAndNanSkipping) {
  NumericFactor f;
  f.supernodes.push_back(with_d({-3.0, 0.5}, {0.0, 0.0}, 2));
  f.supernodes.push_back(with_d({std::nan("")}, {0.0}, 1));
  EXPECT_EQ(f.min_d_eigenvalue().second, -3.0);
  const auto range = NumericFactor::pivot_range(f.supernodes);
  EXPECT_EQ(range->first, 0.5);
  EXPECT_EQ(range->second, 3.0);
}

/// Two supernodes: the first eliminates position 1 of its front and delays position 0; the export
/// follows the elimination order and maps front rows through `perm`.
TEST(NumericFactorAccessors, ExportFollowsEliminationOrder) {
  NumericFactor f;
  f.n = 3;
  f.perm = {2, 0, 1};
  f.perm_inv = {1, 2, 0};
  SupernodeFactor a = with_d({2.0}, {0.0}, 3);
  a.rows = {0, 1, 2};
  a.front.perm = {1, 0, 2};
  a.front.l = {1.0, 0.5, 0.0};  // unit diagonal, multiplier 0.5 on local row 1, exact zero dropped
  SupernodeFactor b = with_d({4.0, 5.0}, {0.0, 0.0}, 2);
  b.rows = {0, 2};
  b.front.perm = {0, 1};
  b.front.l = {1.0, 0.25, 0.0, 1.0};
  f.supernodes = {a, b};
  const FactorExport e = f.export_factors();
  // Final positions: a's pivot (front row perm[0] = 1 → position 1 → index 0), then b's rows 0, 2.
  EXPECT_EQ(e.perm, (std::vector<std::uint64_t>{0, 2, 1}));
  EXPECT_EQ(e.perm_inv, (std::vector<std::uint64_t>{0, 2, 1}));
  EXPECT_EQ(e.d_diag, (std::vector<double>{2.0, 4.0, 5.0}));
  EXPECT_EQ(e.l_indptr, (std::vector<std::uint64_t>{0, 2, 4, 5}));
  EXPECT_EQ(e.l_indices, (std::vector<std::uint64_t>{0, 1, 1, 2, 2}));
  EXPECT_EQ(e.l_data, (std::vector<double>{1.0, 0.5, 1.0, 0.25, 1.0}));
}

}  // namespace
}  // namespace kelvo
