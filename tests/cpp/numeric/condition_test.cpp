// The 1-norm and the condition estimate against a dense inverse.
#include "numeric/condition.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.hpp"
#include "numeric/solve.hpp"
#include "solve_support.hpp"

namespace kelvo {
namespace {

using test::Fixture;

// Identity scaling keeps rounded scale factors out of the solves, which lets the diagonal test
// demand exact equality.
SolverOptions unscaled() {
  SolverOptions o;
  o.scaling = ScalingStrategy::of(ScalingStrategy::Kind::Identity);
  return o;
}

// The same index list serves as rows and columns, placing d[i] at (i, i). The result is
// dereferenced unchecked, so the entries must form a valid matrix.
CscMatrix diagonal(const std::vector<double>& d) {
  std::vector<std::uint64_t> idx;
  for (std::uint64_t i = 0; i < d.size(); ++i) idx.push_back(i);
  return *CscMatrix::from_triplet(d.size(), idx, idx, d);
}

/// ‖A⁻¹‖₁ by Gauss-Jordan elimination with partial pivoting on the dense matrix.
double dense_inverse_one_norm(const CscMatrix& a) {
  // Works on [A | I]: every row operation on m is repeated on inv, so when m has become the
  // identity, inv holds the inverse. The matrix must be nonsingular, since the pivot is a divisor.
  const std::uint64_t n = a.n;
  std::vector<double> m = test::dense_full(a);
  std::vector<double> inv(n * n, 0.0);
  for (std::uint64_t i = 0; i < n; ++i) inv[i * n + i] = 1.0;
  for (std::uint64_t c = 0; c < n; ++c) {
    std::uint64_t p = c;
    for (std::uint64_t r = c + 1; r < n; ++r) {
      if (std::fabs(m[r * n + c]) > std::fabs(m[p * n + c])) p = r;
    }
    for (std::uint64_t j = 0; j < n; ++j) {
      std::swap(m[c * n + j], m[p * n + j]);
      std::swap(inv[c * n + j], inv[p * n + j]);
    }
    // The pivot is copied first because the division below overwrites its own entry with 1 at j ==
    // c.
    const double piv = m[c * n + c];
    for (std::uint64_t j = 0; j < n; ++j) m[c * n + j] /= piv, inv[c * n + j] /= piv;
    for (std::uint64_t r = 0; r < n; ++r) {
      if (r == c) continue;
      // The factor is copied for the same reason: the step j == c clears m[r * n + c] while later
      // columns still need the old value.
      const double f = m[r * n + c];
      for (std::uint64_t j = 0; j < n; ++j) {
        m[r * n + j] -= f * m[c * n + j];
        inv[r * n + j] -= f * inv[c * n + j];
      }
    }
  }
  // The 1-norm is the largest column sum, so the inner loop runs down the rows of one column.
  double best = 0.0;
  for (std::uint64_t j = 0; j < n; ++j) {
    double s = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) s += std::fabs(inv[i * n + j]);
    best = std::fmax(best, s);
  }
  return best;
}

TEST(MatrixOneNorm, CountsOffDiagonalEntriesInBothColumns) {
  EXPECT_EQ(matrix_one_norm(CscMatrix{{0}, {}, {}, 0}), 0.0);
  // [[1, −2, 0], [−2, 3, 0.5], [0, 0.5, −7]]: column sums 3, 5.5, 7.5.
  const CscMatrix a = *CscMatrix::from_triplet(3, std::vector<std::uint64_t>{0, 1, 1, 2, 2},
                                               std::vector<std::uint64_t>{0, 0, 1, 1, 2},
                                               std::vector<double>{1.0, -2.0, 3.0, 0.5, -7.0});
  EXPECT_EQ(matrix_one_norm(a), 7.5);
  // One stored triangle stands for [[1, −6], [−6, 3]], with column sums 7 and 9. Counting only
  // stored entries would give 7, from the first column.
  const CscMatrix b = *CscMatrix::from_triplet(2, std::vector<std::uint64_t>{0, 1, 1},
                                               std::vector<std::uint64_t>{0, 0, 1},
                                               std::vector<double>{1.0, -6.0, 3.0});
  EXPECT_EQ(matrix_one_norm(b), 9.0);
}

TEST(InverseOneNorm, ExactOnDiagonalAndTinyMatrices) {
  // Starts at a nonzero value so that the 0 expected below proves the empty factor's call writes
  // the count.
  std::uint64_t solves = 99;
  EXPECT_EQ(*estimate_inverse_one_norm(NumericFactor{}, &solves), 0.0);
  EXPECT_EQ(solves, 0u);

  const std::vector<std::vector<double>> diagonals = {
      {-4.0}, {0.125}, {2.0, -0.25, 8.0, 0.5, -3.0}, {1.0, 1.0, 1.0}, {-1e3, 5e-4, 7.0, 2.0}};
  for (const auto& d : diagonals) {
    // The inverse of a diagonal matrix has the reciprocals on its diagonal, so its norm is the
    // largest of them: 2, −0.25, 8, 0.5, −3 gives 1 / 0.25 = 4.
    double want = 0.0;
    for (double x : d) want = std::fmax(want, 1.0 / std::fabs(x));
    const CscMatrix a = diagonal(d);
    auto est = estimate_inverse_one_norm(test::factor_sequential(a, unscaled()), &solves);
    ASSERT_TRUE(est.has_value());
    EXPECT_EQ(*est, want) << d.size();
    EXPECT_LE(solves, 11u);
    if (d.size() == 1) {
      EXPECT_EQ(matrix_one_norm(a), std::fabs(d[0]));
    }
    // Through a scaled factor the estimate agrees within rounding.
    auto scaled = estimate_inverse_one_norm(test::factor_sequential(a));
    // Scaling may round, so the tolerance is relative to the expected norm, where the unscaled
    // factor had to match exactly.
    EXPECT_NEAR(*scaled, want, 4e-16 * want) << d.size();
  }
}

TEST(InverseOneNorm, WithinAFactorOfThreeOfTheDenseInverse) {
  int count = 0;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const std::vector<Fixture> fixtures = {
        test::spd_fixture(8 + 3 * seed, seed), test::kkt_fixture(6 + 2 * seed, 3 + seed, seed),
        test::saddle_fixture(5 + 2 * seed, 2 + seed, seed),
        test::congruence_fixture(10 + 4 * seed, 3 + seed, seed),
        Fixture{"kkt_wc", test::well_conditioned_kkt(10 + 5 * seed, 4 + seed, seed), {}}};
    for (const Fixture& fx : fixtures) {
      const double truth = dense_inverse_one_norm(fx.a);
      std::uint64_t solves = 0;
      const NumericFactor f = test::factor_sequential(fx.a);
      auto est = estimate_inverse_one_norm(f, &solves);
      ASSERT_TRUE(est.has_value());
      // The bounds are lopsided because the estimate is a lower bound in exact arithmetic: it may
      // fall short by a factor of three, but may exceed the true norm only by rounding.
      EXPECT_GE(*est, truth / 3.0) << fx.name << " seed " << seed;
      EXPECT_LE(*est, truth * (1.0 + 1e-8)) << fx.name << " seed " << seed;
      EXPECT_LE(solves, 11u) << fx.name;
      // Never below the alternating vector's estimate 2·‖A⁻¹v‖₁/(3n).
      const std::uint64_t n = fx.a.n;
      std::vector<double> v(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        // Magnitudes rise evenly from 1 to 2, so they sum to 3n/2; for n = 3 they are 1, 1.5, 2
        // with sum 4.5. Dividing ‖A⁻¹v‖₁ by that sum gives the factor 2/(3n), and the quotient
        // cannot exceed ‖A⁻¹‖₁. The division by n − 1 needs n of at least 2.
        const double mag = 1.0 + static_cast<double>(i) / static_cast<double>(n - 1);
        v[i] = i % 2 == 0 ? mag : -mag;
      }
      const auto u = solve_new(f, v);
      ASSERT_TRUE(u.has_value());
      double alt = 0.0;
      for (double ui : *u) alt += std::fabs(ui);
      EXPECT_GE(*est, 2.0 * alt / (3.0 * static_cast<double>(n))) << fx.name;
      ++count;
    }
  }
  // Six seeds times five fixtures; a shortened list or loop would otherwise pass unnoticed.
  EXPECT_EQ(count, 30);
}

}  // namespace
}  // namespace kelvo
