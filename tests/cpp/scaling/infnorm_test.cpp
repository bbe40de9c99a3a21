#include "scaling/infnorm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "processor/cpu_probe.hpp"
#include "support/same_bits.hpp"
#include "support/triplets.hpp"

namespace kelvo {
namespace {

using test::lower_matrix;
using test::same_bits;

/// A random symmetric matrix with values spanning many orders of magnitude, and some empty rows.
CscMatrix badly_scaled(std::uint64_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  test::Triplets t;
  for (std::uint64_t j = 0; j < n; ++j) {
    if (j % 7 == 3) continue;  // an empty row and column
    for (std::uint64_t i = j; i < n; ++i) {
      if (i % 7 == 3) continue;
      if (i != j && gen() % 4 != 0) continue;
      const double mag = std::ldexp(1.0 + static_cast<double>(gen() % 1000) / 1000.0,
                                    static_cast<int>(gen() % 60) - 30);
      t.add(i, j, gen() % 2 ? mag : -mag);
    }
  }
  return t.build(n);
}

TEST(InfNorm, EmptyMatrixGivesEmptyAppliedVector) {
  const CscMatrix m = lower_matrix(0, {}, {}, {});
  const ScalingResult r = infnorm_scaling(m);
  EXPECT_TRUE(r.scaling.empty());
  EXPECT_EQ(r.outcome, ScalingOutcome::applied());
  EXPECT_TRUE(infnorm_scaling_dense(DenseMatrix{}).scaling.empty());
}

TEST(InfNorm, DiagonalMatrixConvergesToInverseRoots) {
  const CscMatrix m = lower_matrix(4, {0, 1, 2, 3}, {0, 1, 2, 3}, {4.0, -9.0, 0.25, 0.0});
  const ScalingResult r = infnorm_scaling(m);
  ASSERT_EQ(r.scaling.size(), 4u);
  EXPECT_EQ(r.scaling[0], 0.5);
  EXPECT_EQ(r.scaling[1], 1.0 / 3.0);
  EXPECT_EQ(r.scaling[2], 2.0);
  EXPECT_EQ(r.scaling[3], 1.0);  // a zero row keeps its factor
}

TEST(InfNorm, RowsAlreadyAtOneKeepTheirFactors) {
  const CscMatrix m = lower_matrix(3, {0, 1, 2, 2}, {0, 0, 1, 2}, {1.0, -1.0, 0.5, 1.0});
  const ScalingResult r = infnorm_scaling(m);
  EXPECT_EQ(r.scaling, (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST(InfNorm, ScaledRowsHaveMaximaNearOne) {
  const CscMatrix m = badly_scaled(40, 7);
  const ScalingResult r = infnorm_scaling(m);
  std::vector<double> rowmax(m.n, 0.0);
  for (std::uint64_t j = 0; j < m.n; ++j) {
    for (std::uint64_t k = m.col_ptr[j]; k < m.col_ptr[j + 1]; ++k) {
      const std::uint64_t i = m.row_idx[k];
      const double h = std::fabs(r.scaling[i] * m.values[k] * r.scaling[j]);
      rowmax[i] = std::max(rowmax[i], h);
      rowmax[j] = std::max(rowmax[j], h);
    }
  }
  for (std::uint64_t i = 0; i < m.n; ++i) {
    if (i % 7 == 3) {
      EXPECT_EQ(r.scaling[i], 1.0);
      continue;
    }
    EXPECT_GT(r.scaling[i], 0.0);
    EXPECT_NEAR(rowmax[i], 1.0, 5e-2) << "row " << i;
  }
}

TEST(InfNorm, TinyRowMaximumWhoseFactorWouldOverflowKeepsIt) {
  // s/√r with r = 1e-320 (subnormal) overflows to +inf: the factor stays 1 for that sweep.
  const CscMatrix m = lower_matrix(2, {0, 1}, {0, 1}, {1e-320, 1.0});
  const ScalingResult r = infnorm_scaling(m);
  EXPECT_TRUE(std::isfinite(r.scaling[0]));
  EXPECT_GT(r.scaling[0], 0.0);
  EXPECT_EQ(r.scaling[1], 1.0);
}

/// Sparse, dense portable and dense AVX2 factors agree to the bit; garbage above the diagonal of
/// the dense matrix changes nothing.
TEST(InfNorm, DenseAndSparseFormsAreBitIdentical) {
  for (std::uint64_t n : {1u, 2u, 5u, 6u, 9u, 33u}) {
    const CscMatrix m = badly_scaled(n, static_cast<unsigned>(n) + 11);
    DenseMatrix d = m.to_dense_into({});
    for (std::uint64_t j = 1; j < n; ++j) {
      for (std::uint64_t i = 0; i < j; ++i) d.at(i, j) = 1e300;
    }
    const ScalingResult sparse = infnorm_scaling(m);
    const ScalingResult dense = infnorm_scaling_dense(d);
    disable_x86_v3_for_testing(true);
    const ScalingResult portable = infnorm_scaling_dense(d);
    disable_x86_v3_for_testing(false);
    EXPECT_TRUE(same_bits(sparse.scaling, dense.scaling)) << "n=" << n;
    EXPECT_TRUE(same_bits(sparse.scaling, portable.scaling)) << "n=" << n;
  }
}

TEST(InfNorm, RowMaxKernelsAgreeOnEveryTailLength) {
  if (!has_x86_v3()) GTEST_SKIP() << "no AVX2";
  for (std::size_t m = 0; m <= 9; ++m) {
    std::vector<double> s(m), a(m), r1(m + 1, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
      s[i] = 0.5 + static_cast<double>(i);
      a[i] = (i % 2 ? -1.0 : 1.0) * static_cast<double>(i * i + 1) / 3.0;
      r1[i] = static_cast<double>(i % 3);
    }
    r1[m] = 42.0;  // beyond the slice: never written
    std::vector<double> r2 = r1;
    const double c1 = row_max_scaled_portable(s, a, std::span<double>(r1.data(), m), 1.5);
    const double c2 = row_max_scaled_avx2(s, a, std::span<double>(r2.data(), m), 1.5);
    EXPECT_EQ(c1, c2) << m;
    EXPECT_TRUE(same_bits(r1, r2)) << m;
    EXPECT_EQ(r2[m], 42.0);
  }
}

}  // namespace
}  // namespace kelvo
