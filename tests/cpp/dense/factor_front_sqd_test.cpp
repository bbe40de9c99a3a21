// Quasi-definite front factorization: exact inertia, reconstruction, and its failures.
#include "dense/front/factor_front_sqd.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "front_fixtures.hpp"

namespace kelvo {
namespace {

/// [[H, Bᵀ], [B, −G]] with H and G diagonally dominant positive: quasi-definite, inertia (h, m).
test::FullMatrix quasi_definite(std::uint64_t n, std::uint64_t m, std::uint64_t seed) {
  // Starts from a KKT matrix, so only the zero m × m trailing block remains to be filled; the
  // second draw stream, seeded seed + 1, keeps that block independent of H and B.
  test::FullMatrix a = test::kkt_matrix(n, m, seed);
  test::Draws g(seed + 1);
  for (std::uint64_t j = n - m; j < n; ++j) {
    for (std::uint64_t i = j + 1; i < n; ++i) a.at(i, j) = a.at(j, i) = 0.1 * g.uniform();
    a.at(j, j) = -(1.0 + 0.1 * static_cast<double>(m) * (g.uniform() + 1.0));
  }
  return a;
}

TEST(FactorFrontSqd, ExactInertiaAndReconstructionOnQuasiDefiniteFronts) {
  for (std::uint64_t n : {1ul, 7ul, 32ul, 60ul}) {
    const std::uint64_t m = n / 3;
    const test::FullMatrix a = quasi_definite(n, m, n);
    // ncol = 0 covers the front where nothing is eliminated and the whole matrix passes to the
    // contribution block.
    for (std::uint64_t ncol : {n, n / 2, 0ul}) {
      for (bool fused : {false, true}) {
        FrontParams p;
        p.fused_kernels = fused;
        DenseMatrix front = test::front_of(a);
        auto f = factor_front_sqd(front, ncol, p);
        ASSERT_TRUE(f.has_value()) << f.error().display();
        EXPECT_EQ(f->nelim, ncol);
        EXPECT_EQ(f->n_del_out, 0u);
        EXPECT_LE(test::reconstruction_error(a, *f), 1e-13);
        // The split into n − m positive and m negative pivots is known only once the whole front
        // is eliminated; a partial run checks that each pivot got a sign.
        if (ncol == n) {
          EXPECT_EQ(f->pos, n - m);
          EXPECT_EQ(f->neg, m);
        }
        EXPECT_EQ(f->pos + f->neg, ncol);
      }
    }
  }
}

TEST(FactorFrontSqd, SmallExample) {
  // Column-major, so the 7 sits above the diagonal and must not affect the result. By hand: l =
  // 0.5 / 1 = 0.5 and the second pivot is −1 − 0.5 · 0.5 = −1.25.
  DenseMatrix front{{1, 0.5, 7, -1}, 2};
  auto f = factor_front_sqd(front, 2, FrontParams{});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->pos, 1u);
  EXPECT_EQ(f->neg, 1u);
  EXPECT_EQ(f->l, (LPanelValues{1, 0.5, 0, 1}));
  EXPECT_EQ(f->d_diag, (std::vector<double>{1, -1.25}));
  EXPECT_EQ(f->d_subdiag, (std::vector<double>{0, 0}));
  EXPECT_FALSE(f->needs_refinement);
}

TEST(FactorFrontSqd, Failures) {
  struct Case {
    const char* name;
    std::vector<double> data;
    std::uint64_t column;
    double pivot;
  };
  // Each front fails at a known pivot: the second has the multiplier 1 / 1e-12 = 1e12, far above
  // 2^26 ≈ 6.7e7, and the third leaves 1 − 1 · 1 = 0 in column 1.
  const Case cases[] = {
      {"zero first pivot", {0, 1, 0, 1}, 0, 0.0},
      {"growth above 2^26", {1e-12, 1, 0, 1}, 0, 1e-12},
      {"second pivot cancels", {1, 1, 0, 1}, 1, 0.0},
  };
  for (const Case& c : cases) {
    DenseMatrix front{c.data, 2};
    auto f = factor_front_sqd(front, 2, FrontParams{});
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error(), CoreError::sqd_contract_violated(c.column, c.pivot)) << c.name;
  }
  DenseMatrix small{{1, 0, 0, 1}, 2};
  auto wide = factor_front_sqd(small, 3, FrontParams{});
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().display(), "invalid input: ncol 3 > nrow 2");
}

TEST(FactorFrontSqd, LargeMultipliersAndNaNPivots) {
  // The multiplier 1 / 1e-7 = 1e7 stays below 2^26, so the pivot is accepted but the factor is
  // marked for refinement.
  DenseMatrix front{{1e-7, 1, 0, 1}, 2};
  auto f = factor_front_sqd(front, 1, FrontParams{});
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->needs_refinement);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  DenseMatrix bad{{nan, 1, 0, 1}, 2};
  auto g = factor_front_sqd(bad, 1, FrontParams{});
  // A NaN pivot comes back as a value, not as a contract violation, so callers cannot rely on the
  // error path to detect it.
  ASSERT_TRUE(g.has_value());
  // A NaN pivot is no eigenvalue of either sign.
  EXPECT_EQ(g->pos + g->neg + g->zero, 0u);
}

}  // namespace
}  // namespace kelvo
