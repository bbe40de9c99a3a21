/*
 * Counts positive, negative and zero eigenvalues of a dense symmetric matrix by two independent
 * routes. One rotates the matrix to diagonal form and classifies the resulting eigenvalues against
 * a tolerance. The other reduces it to tridiagonal form and counts negative pivots at two shifts,
 * without computing any eigenvalue. Both need both triangles filled and work on their own copy.
 */
#include "support/eigen_oracle.hpp"

#include <algorithm>
#include <cmath>

namespace kelvo::test {

namespace {

double frobenius(std::uint64_t n, const std::vector<double>& a) {
  double s = 0.0;
  for (std::uint64_t k = 0; k < n * n; ++k) s += a[k] * a[k];
  return std::sqrt(s);
}

}  // namespace

// Cyclic Jacobi: a rotation can refill entries zeroed earlier, so sweeps repeat until the
// off-diagonal part is negligible, at most 100 times. The eigenvalues come back in diagonal order,
// unsorted.
std::vector<double> jacobi_eigenvalues(std::uint64_t n, std::vector<double> a) {
  const auto at = [&a, n](std::uint64_t i, std::uint64_t j) -> double& { return a[i + n * j]; };
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) {
      for (std::uint64_t i = j + 1; i < n; ++i) off += at(i, j) * at(i, j);
    }
    if (off <= 1e-30 * std::max(1.0, frobenius(n, a))) break;
    for (std::uint64_t p = 0; p < n; ++p) {
      for (std::uint64_t q = p + 1; q < n; ++q) {
        const double apq = at(p, q);
        // Also keeps the division by apq below defined.
        if (apq == 0.0) continue;
        const double theta = (at(q, q) - at(p, p)) / (2.0 * apq);
        // The smaller root of t² + 2·theta·t − 1 = 0, so |t| ≤ 1. Theta = 0 has to take a sign:
        // with diagonal 2, 2 and apq = 1, t = 1 and the diagonal becomes 1, 3.
        const double t =
            (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (std::uint64_t k = 0; k < n; ++k) {
          const double akp = at(k, p);
          const double akq = at(k, q);
          at(k, p) = c * akp - s * akq;
          at(k, q) = s * akp + c * akq;
        }
        // Runs after the column pass because it rotates the values that pass wrote.
        for (std::uint64_t k = 0; k < n; ++k) {
          const double apk = at(p, k);
          const double aqk = at(q, k);
          at(p, k) = c * apk - s * aqk;
          at(q, k) = s * apk + c * aqk;
        }
      }
    }
  }
  std::vector<double> lambda(n);
  for (std::uint64_t i = 0; i < n; ++i) lambda[i] = at(i, i);
  return lambda;
}

SignCounts eigen_signs(const std::vector<double>& lambda, double tol) {
  SignCounts s;
  for (const double x : lambda) {
    if (std::fabs(x) <= tol) {
      s.zero += 1;
    } else if (x > 0) {
      s.pos += 1;
    } else {
      s.neg += 1;
    }
  }
  return s;
}

namespace {

/// The number of eigenvalues below x of the tridiagonal matrix (diag, sub): the negative pivots
/// of the LDLᵀ factorization of T − x·I, computed without pivoting (Sturm sequence).
std::uint64_t count_below(const std::vector<double>& diag, const std::vector<double>& sub,
                          double x) {
  std::uint64_t count = 0;
  double d = 1.0;
  for (std::size_t i = 0; i < diag.size(); ++i) {
    const double coupling = i == 0 ? 0.0 : sub[i - 1] * sub[i - 1] / d;
    d = (diag[i] - x) - coupling;
    // The nudge also keeps the next division finite: for diag 0, 0, sub 1 and x = 0 the pivots are
    // −1e-300 and 1e300, one negative for the eigenvalues ±1.
    if (d == 0.0) d = -1e-300;  // an exact zero pivot is nudged to the negative side
    if (d < 0.0) ++count;
  }
  return count;
}

}  // namespace

SignCounts tridiagonal_signs(std::uint64_t n, std::vector<double> a, double tol) {
  const auto at = [&a, n](std::uint64_t i, std::uint64_t j) -> double& { return a[i + n * j]; };
  std::vector<double> v(n), p(n);
  // H·A·H with H = I − 2·v·vᵀ zeroes column k below its subdiagonal; A − 2·v·qᵀ − 2·q·vᵀ with
  // p = A·v and q = p − (vᵀp)·v is the same product.
  for (std::uint64_t k = 0; k + 2 < n; ++k) {
    double norm = 0.0;
    for (std::uint64_t i = k + 1; i < n; ++i) norm += at(i, k) * at(i, k);
    norm = std::sqrt(norm);
    if (norm == 0.0) continue;
    // The sign opposite to the entry avoids cancellation in v: the column part (3, 4) gives alpha
    // = −5 and v = (8, 4) before scaling.
    const double alpha = at(k + 1, k) > 0 ? -norm : norm;
    double vnorm = 0.0;
    for (std::uint64_t i = k + 1; i < n; ++i) {
      v[i] = at(i, k) - (i == k + 1 ? alpha : 0.0);
      vnorm += v[i] * v[i];
    }
    vnorm = std::sqrt(vnorm);
    if (vnorm == 0.0) continue;
    for (std::uint64_t i = k + 1; i < n; ++i) v[i] /= vnorm;
    double vp = 0.0;
    for (std::uint64_t i = k + 1; i < n; ++i) {
      double s = 0.0;
      for (std::uint64_t j = k + 1; j < n; ++j) s += at(i, j) * v[j];
      p[i] = s;
      vp += v[i] * s;
    }
    // From here p holds q; vp had to be complete first.
    for (std::uint64_t i = k + 1; i < n; ++i) p[i] -= vp * v[i];
    for (std::uint64_t j = k + 1; j < n; ++j) {
      for (std::uint64_t i = k + 1; i < n; ++i) at(i, j) -= 2.0 * (v[i] * p[j] + p[i] * v[j]);
    }
    at(k + 1, k) = at(k, k + 1) = alpha;
    for (std::uint64_t i = k + 2; i < n; ++i) at(i, k) = at(k, i) = 0.0;
  }
  std::vector<double> diag(n), sub(n > 0 ? n - 1 : 0);
  for (std::uint64_t i = 0; i < n; ++i) diag[i] = at(i, i);
  for (std::uint64_t i = 0; i + 1 < n; ++i) sub[i] = at(i + 1, i);
  // Eigenvalues −2, 0, 3 with tol 0.5 give 1 below −tol and 2 below tol, hence one of each sign.
  const std::uint64_t below_neg = count_below(diag, sub, -tol);
  const std::uint64_t below_pos = count_below(diag, sub, tol);
  return SignCounts{n - below_pos, below_neg, below_pos - below_neg};
}

}  // namespace kelvo::test
