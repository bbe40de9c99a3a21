/*
 * Builds small symmetric matrices whose inertia follows from their construction, and checks
 * factors of them with plain dense arithmetic. The random builders fill a full row-major array,
 * apply a random symmetric permutation so that the block structure is not visible in the index
 * order, and keep the lower triangle as a sparse matrix. The checking functions read a factor
 * through its export, then either multiply it back or solve with it, without the library's own
 * solve. The dense work grows with the cube of the order, so the matrices have to stay small.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "support/laplacians.hpp"
#include "support/triplets.hpp"

namespace kelvo::test {

namespace {

// Keeps the top 53 bits and multiplies by 2⁻⁵³, so the result is exact and lies in [0, 1): the
// largest value is 1 − 2⁻⁵³, never 1.
double uniform(std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1.0p-53; }

std::vector<std::uint64_t> random_perm(std::uint64_t n, std::mt19937_64& g) {
  std::vector<std::uint64_t> p(n);
  for (std::uint64_t i = 0; i < n; ++i) p[i] = i;
  // Fisher–Yates shuffle from the back: position i − 1 swaps with one of the positions 0 to i − 1,
  // itself included. Orders 0 and 1 skip the loop.
  for (std::uint64_t i = n; i > 1; --i) std::swap(p[i - 1], p[g() % i]);
  return p;
}

/// Q·F·Qᵀ for the permutation p (new index i holds old index p[i]).
std::vector<double> permuted(const std::vector<double>& f, std::uint64_t n,
                             const std::vector<std::uint64_t>& p) {
  std::vector<double> out(n * n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // Rows and columns move together, so symmetry and inertia are kept. With p = {2, 0, 1}, the
    // new entry (0, 1) is the old entry (2, 0).
    for (std::uint64_t j = 0; j < n; ++j) out[i * n + j] = f[p[i] * n + p[j]];
  }
  return out;
}

// Writes both mirror positions, so the array stays symmetric; on the diagonal the same cell is
// written twice.
void set_sym(std::vector<double>& f, std::uint64_t n, std::uint64_t i, std::uint64_t j, double v) {
  f[i * n + j] = v;
  f[j * n + i] = v;
}

/// Sparse SPD block with diagonal magnitudes spread over six orders (a congruence by a positive
/// diagonal keeps it SPD).
std::vector<double> spd_block(std::uint64_t n, std::mt19937_64& g, double density) {
  std::vector<double> f(n * n, 0.0);
  std::vector<double> rowsum(n, 0.0);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = j + 1; i < n; ++i) {
      // The first subdiagonal is kept whatever the draw, which links each variable to the next, so
      // the block cannot fall apart into independent pieces.
      if (uniform(g) > density && i != j + 1) continue;
      const double v = uniform(g) * 2.0 - 1.0;
      set_sym(f, n, i, j, v);
      rowsum[i] += std::fabs(v);
      rowsum[j] += std::fabs(v);
    }
  }
  // Each diagonal entry exceeds the sum of its row's off-diagonal magnitudes by at least 0.5.
  // Strict diagonal dominance with a positive diagonal makes the matrix positive definite.
  for (std::uint64_t i = 0; i < n; ++i) f[i * n + i] = rowsum[i] + 0.5 + uniform(g);
  std::vector<double> d(n);
  // The factors lie between 10^−1.5 and 10^1.5. A diagonal entry is multiplied by the square,
  // which lies between 10⁻³ and 10³.
  for (std::uint64_t i = 0; i < n; ++i) d[i] = std::pow(10.0, 3.0 * (uniform(g) - 0.5));
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) f[i * n + j] *= d[i] * d[j];
  }
  return f;
}

// Builds [[H, Aᵀ], [A, −C]] with H positive definite of order np and A of size md × np. With A of
// full row rank, the Schur complement −(C + A·H⁻¹·Aᵀ) is negative definite even for C = 0, so the
// inertia is (np, md, 0). It needs md ≤ np, since otherwise the entry in column r would land in
// the lower right block.
std::vector<double> saddle_full(std::uint64_t np, std::uint64_t md, std::mt19937_64& g,
                                bool regularized) {
  const std::uint64_t n = np + md;
  std::vector<double> f(n * n, 0.0);
  const std::vector<double> h = spd_block(np, g, 0.2);
  for (std::uint64_t i = 0; i < np; ++i) {
    for (std::uint64_t j = 0; j < np; ++j) f[i * n + j] = h[i * np + j];
  }
  for (std::uint64_t r = 0; r < md; ++r) {
    // Full row rank: row r has a dominant entry in column r (md ≤ np), plus a few others.
    set_sym(f, n, np + r, r, 2.0 + uniform(g));
    for (std::uint64_t c = 0; c < np; ++c) {
      // Column r is left out so that the large entry set above is not overwritten.
      if (c != r && uniform(g) < 0.15) set_sym(f, n, np + r, c, uniform(g) - 0.5);
    }
    // Without this term the lower right block stays zero, and lower_of then stores no diagonal
    // entry at all for these variables.
    if (regularized) f[(np + r) * n + np + r] = -(0.1 + uniform(g));
  }
  return f;
}

}  // namespace

std::vector<double> dense_full(const CscMatrix& a) {
  const std::uint64_t n = a.n;
  std::vector<double> f(n * n, 0.0);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      // Assigns rather than adds, so each position may be stored only once; a repeated entry would
      // replace the earlier one.
      set_sym(f, n, a.row_idx[k], j, a.values[k]);
    }
  }
  return f;
}

CscMatrix lower_of(const std::vector<double>& full, std::uint64_t n) {
  test::Triplets t;
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = j; i < n; ++i) {
      // Only the lower triangle is read, and exact zeros are not stored. A test that needs an
      // explicit zero has to add it itself.
      if (full[i * n + j] != 0.0) t.add(i, j, full[i * n + j]);
    }
  }
  return t.build(n);
}

Fixture spd_fixture(std::uint64_t n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  const auto f = permuted(spd_block(n, g, 0.1), n, random_perm(n, g));
  return {"spd" + std::to_string(n), lower_of(f, n), Inertia{n, 0, 0}};
}

Fixture kkt_fixture(std::uint64_t np, std::uint64_t md, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  const std::uint64_t n = np + md;
  const auto f = permuted(saddle_full(np, md, g, false), n, random_perm(n, g));
  // The name carries the total order: np = 60 and md = 40 give "kkt100".
  return {"kkt" + std::to_string(n), lower_of(f, n), Inertia{np, md, 0}};
}

Fixture saddle_fixture(std::uint64_t np, std::uint64_t md, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  const std::uint64_t n = np + md;
  const auto f = permuted(saddle_full(np, md, g, true), n, random_perm(n, g));
  return {"saddle" + std::to_string(n), lower_of(f, n), Inertia{np, md, 0}};
}

// Forms G·Λ·Gᵀ with G unit lower triangular and Λ diagonal. G is nonsingular, so the product has
// as many positive and negative eigenvalues as Λ has entries of each sign. n_neg must not exceed
// n.
Fixture congruence_fixture(std::uint64_t n, std::uint64_t n_neg, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<double> gm(n * n, 0.0);  // unit lower triangular, sparse
  for (std::uint64_t i = 0; i < n; ++i) {
    gm[i * n + i] = 1.0;
    for (std::uint64_t j = 0; j < i; ++j) {
      if (uniform(g) < 0.08) gm[i * n + j] = uniform(g) - 0.5;
    }
  }
  const auto signs = random_perm(n, g);  // the first n_neg of a random order are negative
  std::vector<double> lambda(n);
  // Magnitudes lie in [0.5, 2), away from zero, so the sign of each entry is clear of rounding.
  for (std::uint64_t i = 0; i < n; ++i) lambda[i] = 0.5 + 1.5 * uniform(g);
  for (std::uint64_t i = 0; i < n_neg; ++i) lambda[signs[i]] = -lambda[signs[i]];
  std::vector<double> f(n * n, 0.0);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j <= i; ++j) {
      double s = 0.0;
      // The sum can stop at k = j because row j of G is zero beyond its diagonal and j ≤ i.
      for (std::uint64_t k = 0; k <= j; ++k) s += gm[i * n + k] * lambda[k] * gm[j * n + k];
      set_sym(f, n, i, j, s);
    }
  }
  const auto pf = permuted(f, n, random_perm(n, g));
  return {"congruence" + std::to_string(n), lower_of(pf, n), Inertia{n - n_neg, n_neg, 0}};
}

Fixture laplacian_2d(std::uint64_t k) {
  const std::uint64_t n = k * k;
  test::Triplets t;
  test::add_laplacian_2d(t, k);
  return {"laplace2d_" + std::to_string(k), t.build(n), Inertia{n, 0, 0}};
}

// Compares L·D·Lᵀ with the scaled matrix in elimination order, in the Frobenius norm. The growth
// value sets the largest entries of L and D against that norm, so that a caller can widen its
// bound when large multipliers amplify rounding.
Reconstruction reconstruct(const CscMatrix& a, const NumericFactor& f) {
  const std::uint64_t n = a.n;
  const FactorExport e = f.export_factors();
  const auto full = dense_full(a);
  std::vector<double> l(n * n, 0.0);  // row-major
  double lmax = 0.0, dmax = 0.0;
  for (std::uint64_t c = 0; c + 1 < e.l_indptr.size(); ++c) {
    for (std::uint64_t k = e.l_indptr[c]; k < e.l_indptr[c + 1]; ++k) {
      l[e.l_indices[k] * n + c] = e.l_data[k];
      lmax = std::max(lmax, std::fabs(e.l_data[k]));
    }
  }
  std::vector<double> d(n * n, 0.0);
  for (std::uint64_t i = 0; i < n; ++i) {
    d[i * n + i] = e.d_diag[i];
    dmax = std::max(dmax, std::fabs(e.d_diag[i]));
    // A non-zero subdiagonal entry at i marks a 2×2 block on rows i and i + 1, and both of its
    // off-diagonal cells are filled.
    if (e.d_subdiag[i] != 0.0 && i + 1 < n) {
      d[(i + 1) * n + i] = d[i * n + i + 1] = e.d_subdiag[i];
      dmax = std::max(dmax, std::fabs(e.d_subdiag[i]));
    }
  }
  std::vector<double> ld(n * n, 0.0);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t k = 0; k < n; ++k) {
      if (l[i * n + k] == 0.0) continue;
      for (std::uint64_t j = 0; j < n; ++j) ld[i * n + j] += l[i * n + k] * d[k * n + j];
    }
  }
  double diff = 0.0, norm = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::uint64_t k = 0; k < n; ++k) s += ld[i * n + k] * l[j * n + k];
      const std::uint64_t pi = e.perm[i], pj = e.perm[j];
      // perm leads from elimination order to original indices, and the scaling is stored by
      // original index, so both look-ups go through pi and pj.
      const double m = f.scaling[pi] * full[pi * n + pj] * f.scaling[pj];
      diff += (m - s) * (m - s);
      norm += m * m;
    }
  }
  Reconstruction out;
  // A zero matrix, or one of order 0, has no norm to divide by, so the absolute error is returned
  // instead.
  out.rel_error = norm > 0.0 ? std::sqrt(diff / norm) : std::sqrt(diff);
  out.growth = norm > 0.0 ? lmax * dmax / std::sqrt(norm) : 0.0;
  return out;
}

// The factor satisfies P·S·A·S·Pᵀ = L·D·Lᵀ, so the solve scales and permutes b, goes through L, D
// and Lᵀ in turn, then undoes the permutation and scales once more. Every pivot block must be
// nonsingular.
std::vector<double> solve_with_export(const NumericFactor& f, const std::vector<double>& b) {
  const std::uint64_t n = f.n;
  const FactorExport e = f.export_factors();
  std::vector<double> y(n);
  for (std::uint64_t i = 0; i < n; ++i) y[i] = f.scaling[e.perm[i]] * b[e.perm[i]];
  for (std::uint64_t c = 0; c < n; ++c) {  // L (unit diagonal stored first in each column)
    for (std::uint64_t k = e.l_indptr[c]; k < e.l_indptr[c + 1]; ++k) {
      // When column c is reached, the columns before it have made all their updates, so y[c] is
      // final and can be subtracted from the rows below.
      if (e.l_indices[k] != c) y[e.l_indices[k]] -= e.l_data[k] * y[c];
    }
  }
  for (std::uint64_t i = 0; i < n; ++i) {  // D, 1×1 and 2×2 blocks
    if (i + 1 < n && e.d_subdiag[i] != 0.0) {
      const double a = e.d_diag[i], bb = e.d_subdiag[i], c = e.d_diag[i + 1];
      const double det = a * c - bb * bb;
      // Both values are saved first, because y[i] is overwritten before y[i + 1] is computed. With
      // a = c = 0, bb = 2 and right-hand side (2, 6), det is −4 and the result is (3, 1).
      const double y0 = y[i], y1 = y[i + 1];
      y[i] = (c * y0 - bb * y1) / det;
      y[i + 1] = (a * y1 - bb * y0) / det;
      // Steps over the second row of the block, which is already solved.
      ++i;
    } else {
      y[i] /= e.d_diag[i];
    }
  }
  // The test-then-decrement form visits n − 1 down to 0 without the unsigned counter wrapping
  // inside the loop. Each step reads only rows below c, which are already final.
  for (std::uint64_t c = n; c-- > 0;) {  // Lᵀ
    for (std::uint64_t k = e.l_indptr[c]; k < e.l_indptr[c + 1]; ++k) {
      if (e.l_indices[k] != c) y[c] -= e.l_data[k] * y[e.l_indices[k]];
    }
  }
  std::vector<double> x(n);
  for (std::uint64_t i = 0; i < n; ++i) x[e.perm[i]] = f.scaling[e.perm[i]] * y[i];
  return x;
}

// Returns ‖A·x − b‖ / (‖A‖·‖x‖ + ‖b‖) in the infinity norm, so the result does not depend on the
// overall scale of A or b. The denominator must not be zero.
double backward_error(const CscMatrix& a, const std::vector<double>& x,
                      const std::vector<double>& b) {
  std::vector<double> r(a.n, 0.0);
  a.symv(x, r);
  double rn = 0.0, bn = 0.0, xn = 0.0;
  std::vector<double> rowsum(a.n, 0.0);
  for (std::uint64_t j = 0; j < a.n; ++j) {
    for (std::uint64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      rowsum[a.row_idx[k]] += std::fabs(a.values[k]);
      // Only one triangle is stored, so an off-diagonal entry also counts towards the row of its
      // mirror image; a diagonal entry counts once.
      if (a.row_idx[k] != j) rowsum[j] += std::fabs(a.values[k]);
    }
  }
  double an = 0.0;
  for (std::uint64_t i = 0; i < a.n; ++i) {
    rn = std::max(rn, std::fabs(r[i] - b[i]));
    bn = std::max(bn, std::fabs(b[i]));
    xn = std::max(xn, std::fabs(x[i]));
    an = std::max(an, rowsum[i]);
  }
  return rn / (an * xn + bn);
}

}  // namespace kelvo::test
