/*
 * Gives the solver tests their inputs and their error measure. Generated entries go through a
 * triplet list into a compressed-column matrix, which factor_sequential analyses and then
 * factorizes; one_front_factor bypasses both steps and fills a factor directly. Random numbers
 * come from the raw bits of a 64-bit Mersenne Twister rather than a library distribution, so a
 * seed yields the same data with every standard library.
 */
#include "solve_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "numeric/factorize.hpp"
#include "support/laplacians.hpp"
#include "support/triplets.hpp"
#include "symbolic/pipeline.hpp"

namespace kelvo::test {

CscMatrix laplacian_3d(std::uint64_t k, double shift) {
  test::Triplets t;
  test::add_laplacian_3d(t, k, shift);
  return t.build(k * k * k);
}

CscMatrix well_conditioned_kkt(std::uint64_t np, std::uint64_t md, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  // The top 53 bits times 2^-53 give a double in [0, 1) without rounding. The calls share one
  // generator, so adding or moving a draw changes the data after it.
  auto unit = [&g] { return static_cast<double>(g() >> 11) * 0x1.0p-53; };
  const std::uint64_t n = np + md;
  // Primal variable i sits at index position[i], multiplier r at position[np + r]: spread out.
  std::vector<std::uint64_t> position(n);
  for (std::uint64_t i = 0; i < n; ++i) position[i] = i;
  // A Fisher–Yates shuffle: slot i − 1 swaps with one of the slots 0 … i − 1.
  for (std::uint64_t i = n; i > 1; --i) std::swap(position[i - 1], position[g() % i]);
  test::Triplets t;
  auto put = [&](std::uint64_t i, std::uint64_t j, double x) {
    t.add(position[i], position[j], x);
  };
  for (std::uint64_t i = 0; i < np; ++i) {
    // The diagonal is at least 4, while a row has at most four off-diagonals of size up to 0.5, a
    // sum of 2, so H stays positive definite.
    put(i, i, 4.0 + unit());
    if (i + 1 < np) put(i + 1, i, unit() - 0.5);
    if (i + 7 < np && unit() < 0.5) put(i + 7, i, unit() - 0.5);
  }
  for (std::uint64_t q = 0; q < md; ++q) {
    // Needs md ≤ np, since row q puts its large entry in primal column q. That entry is at least 2
    // against at most 2 · 0.15 from the draws below, which gives B full row rank.
    put(np + q, q, 2.0 + unit());
    for (std::uint64_t t = 0; t < 2; ++t) {
      const std::uint64_t col = g() % np;
      if (col != q) put(np + q, col, 0.3 * (unit() - 0.5));
    }
  }
  return t.build(n);
}

CscMatrix shifted_diagonal(const CscMatrix& a, double shift) {
  CscMatrix b = a;
  for (std::uint64_t j = 0; j < a.n; ++j) {
    for (std::uint64_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
      // The shift is relative to the entry: −4 with shift 0.5 becomes −2. A zero or unstored
      // diagonal stays as it is.
      if (a.row_idx[p] == j) b.values[p] = a.values[p] + shift * std::fabs(a.values[p]);
    }
  }
  return b;
}

NumericFactor factor_sequential(const CscMatrix& a, SolverOptions options, OrderingKind ordering) {
  auto analysis = symbolic_factorize_with_method(a, SymbolicOptions{}, OrderingMethod(ordering));
  EXPECT_TRUE(analysis.has_value());
  NumericWorkspace ws;
  auto f = factorize_sequential(a, *analysis, options, ws);
  EXPECT_TRUE(f.has_value());
  return std::move(*f);
}

std::vector<double> random_vector(std::uint64_t count, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<double> v(count);
  for (double& x : v) x = static_cast<double>(g() >> 11) * 0x1.0p-52 - 1.0;
  return v;
}

NumericFactor one_front_factor(std::uint64_t n, std::span<const double> l_lower,
                               std::span<const double> d_diag, std::span<const double> d_subdiag) {
  NumericFactor f;
  f.n = n;
  for (std::uint64_t i = 0; i < n; ++i) f.perm.push_back(i), f.perm_inv.push_back(i);
  f.scaling.assign(n, 1.0);
  f.scaling_outcome = ScalingOutcome::not_applied();
  SupernodeFactor sn;
  sn.rows = f.perm;
  // The front eliminates all n columns, so no rows are left to update a parent.
  sn.nrow = sn.nelim = sn.exp_ncol = n;
  sn.front.nrow = sn.front.ncol = sn.front.nelim = n;
  sn.front.perm = f.perm;
  sn.front.perm_inv = f.perm;
  sn.front.l.assign(n * n, 0.0);
  for (std::uint64_t j = 0; j < n; ++j) {
    sn.front.l[j * n + j] = 1.0;
    for (std::uint64_t i = j + 1; i < n; ++i) sn.front.l[j * n + i] = l_lower[j * n + i];
  }
  sn.front.d_diag.assign(d_diag.begin(), d_diag.end());
  sn.front.d_subdiag.assign(d_subdiag.begin(), d_subdiag.end());
  f.supernodes.push_back(std::move(sn));
  f.parents.push_back(std::nullopt);
  return f;
}

std::vector<double> column(const std::vector<double>& m, std::uint64_t n, std::uint64_t c) {
  return {m.begin() + static_cast<std::ptrdiff_t>(c * n),
          m.begin() + static_cast<std::ptrdiff_t>((c + 1) * n)};
}

Solver sequential_solver(SolverOptions options) {
  Solver s(std::move(options), SymbolicOptions{});
  // A new Solver otherwise picks its parallel setting from the processor count.
  s.set_parallel(false);
  return s;
}

double relative_difference(std::span<const double> x, std::span<const double> y) {
  // The floor keeps two zero vectors at 0 instead of 0/0. The scale comes from y alone, so y is
  // the reference: x = (1, 2), y = (1, 4) gives 2/4 = 0.5.
  double diff = 0.0, scale = 1e-300;
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    diff = std::fmax(diff, std::fabs(x[i] - y[i]));
    scale = std::fmax(scale, std::fabs(y[i]));
  }
  return diff / scale;
}

}  // namespace kelvo::test
