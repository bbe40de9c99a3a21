#include "numeric/factorization_input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/triplets.hpp"

namespace kelvo {
namespace {

using test::lower_matrix;

TEST(FactorizationInput, PermutedLowerAndNorm) {
  // Entry (2, 0) with perm_inv = {2, 0, 1} lands at row 2 (from 0), column 1 (from 2).
  const CscMatrix a = lower_matrix(3, {0, 2, 1}, {0, 0, 1}, {4.0, -1.0, 2.0});
  const std::vector<std::uint64_t> perm_inv{2, 0, 1};
  auto built = build_permuted_lower(a, perm_inv, false);
  ASSERT_TRUE(built.has_value());
  const CscMatrix& p = built->first;
  EXPECT_EQ(built->second, 0u);
  EXPECT_EQ(p.col_ptr, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(p.row_idx, (std::vector<std::uint64_t>{0, 2, 2}));
  EXPECT_EQ(p.values, (std::vector<double>{2.0, -1.0, 4.0}));
  // Row sums of the scaled symmetric matrix, s = (1, 2, 0.5): row 2 has 4·0.25 + |−1·0.5·2| = 2,
  // row 0 has 2, row 1 has 1.
  EXPECT_EQ(scaled_inf_norm(p, std::vector<double>{1.0, 2.0, 0.5}), 2.0);
  EXPECT_EQ(scaled_inf_norm(CscMatrix{{0}, {}, {}, 0}, std::vector<double>{}), 0.0);
}

TEST(FactorizationInput, AbsoluteTolerances) {
  const SolverOptions defaults = SolverOptions::python_defaults();
  EXPECT_FALSE(derive_absolute_tolerances(defaults, 0, 0.0).has_value());
  EXPECT_FALSE(derive_absolute_tolerances(defaults, 1, 1.0).has_value());

  const auto four = derive_absolute_tolerances(defaults, 4, 1.0);
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->small_pivot_tol, 2.0 * 0x1p-52);
  EXPECT_EQ(four->small_pivot_tol_sq, 2.0 * 0x1p-52);

  SolverOptions o = SolverOptions::python_defaults();
  o.zero_pivot = ZeroPivotPolicy::fail();
  o.static_pivot_rel = 1e-8;
  o.cascade_break_eps = 1e-10;
  const auto d = derive_absolute_tolerances(o, 100, 100.0);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->small_pivot_tol, o.small_pivot_tol);  // never raised under Fail
  EXPECT_EQ(d->static_pivot, 100.0 * 1e-8);
  EXPECT_EQ(*d->cascade_break_eps, 100.0 * 1e-10);

  const auto zero_norm = derive_absolute_tolerances(o, 100, 0.0);
  EXPECT_FALSE(zero_norm.has_value());  // every product is 0

  // An overflowing norm applies no rule at all: the small-pivot tolerance would be infinite.
  SolverOptions plain = SolverOptions::python_defaults();
  EXPECT_FALSE(
      derive_absolute_tolerances(plain, 4, std::numeric_limits<double>::infinity()).has_value());
}

}  // namespace
}  // namespace kelvo
