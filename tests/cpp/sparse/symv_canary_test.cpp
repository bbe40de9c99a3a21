// The rounding canary of CscMatrix::symv: every update is a product rounded on its own, then a
// sum. This file is also built into a test compiled with fused multiply-add instructions
// available (-mfma), where -ffp-contract=off must still keep the product and the sum apart.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sparse/csc_matrix.hpp"

namespace kelvo {
namespace {

TEST(CscMatrixSymv, ProductsAreRoundedBeforeTheSum) {
  const double a00 = -(1.0 + std::ldexp(1.0, -29));
  const double a10 = 1.0 + std::ldexp(1.0, -30);
  CscMatrix m{{0, 2, 2}, {0, 1}, {a00, a10}, 2};
  ASSERT_TRUE(CscMatrix::validate(m));
  const std::vector<double> x{1.0, 1.0 + std::ldexp(1.0, -30)};
  std::vector<double> y(2);
  m.symv(x, y);
  // (1+2^-30)^2 = 1 + 2^-29 + 2^-60 rounds to 1 + 2^-29, cancelling a00 exactly; a fused
  // multiply-add would keep the 2^-60.
  EXPECT_EQ(y[0], 0.0);
  EXPECT_EQ(y[1], a10);
}

}  // namespace
}  // namespace kelvo
