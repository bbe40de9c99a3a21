/*
 * Takes the exact 1-norm of a symmetric matrix from one stored triangle, and estimates its
 * inverse's 1-norm from solves alone. The search alternates two solves: the first measures the
 * current vector, the second, run on the signs of that result, picks the unit vector to try next.
 * Both go through one applier that reuses a single output vector, so each result must be read
 * before the next solve.
 */
#include "numeric/condition.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "numeric/solve.hpp"

namespace kelvo {

namespace {

/// Passes of the search: each solves twice.
constexpr int kMaxPasses = 5;

/// Σ|v_i| in index order, from −0.0 so that an empty sum keeps its sign rule.
double one_norm(const std::vector<double>& v) {
  double s = -0.0;
  for (double x : v) s = s + std::fabs(x);
  return s;
}

/// A solve of a copy of `rhs`, so that the input survives for the next step.
class InverseApplier {
 public:
  InverseApplier(const NumericFactor& factor, std::uint64_t* solve_count)
      : factor_(factor),
        workspace_(SolveWorkspace::make(factor)),
        out_(factor.n, 0.0),
        solve_count_(solve_count) {}

  // The pointer leads to `out_`, which the next call overwrites. The count rises before the solve,
  // so a failing solve is counted too.
  Result<const std::vector<double>*> apply(const std::vector<double>& rhs) {
    if (solve_count_ != nullptr) ++*solve_count_;
    auto done = solve_scaled(factor_, rhs, out_, workspace_);
    if (!done) return fail(std::move(done.error()));
    return &out_;
  }

 private:
  const NumericFactor& factor_;
  SolveWorkspace workspace_;
  std::vector<double> out_;
  std::uint64_t* solve_count_;
};

}  // namespace

double matrix_one_norm(const CscMatrix& a) {
  if (a.n == 0) return 0.0;
  std::vector<double> sums(a.n, 0.0);
  for (std::uint64_t j = 0; j < a.n; ++j) {
    for (std::uint64_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
      const std::uint64_t i = a.row_idx[p];
      const double v = std::fabs(a.values[p]);
      sums[j] = sums[j] + v;
      // The diagonal must count once. For [[2, −1], [−1, 3]] the stored 2, −1, 3 give sums 3 and
      // 4, so the norm is 4.
      if (i != j) sums[i] = sums[i] + v;
    }
  }
  double largest = 0.0;
  for (double s : sums) largest = std::fmax(largest, s);
  return largest;
}

Result<double> estimate_inverse_one_norm(const NumericFactor& factor, std::uint64_t* solve_count) {
  if (solve_count != nullptr) *solve_count = 0;
  const std::uint64_t n = factor.n;
  if (n == 0) return 0.0;
  InverseApplier inverse(factor, solve_count);
  const double dn = static_cast<double>(n);
  std::vector<double> x(n, 1.0 / dn);
  std::vector<double> xi(n, 0.0);
  double est = 0.0;
  std::optional<std::uint64_t> previous;
  for (int k = 0;;) {
    auto y = inverse.apply(x);
    if (!y) return fail(std::move(y.error()));
    const double e = one_norm(**y);
    if (k > 0 && est >= e) break;
    est = e;
    for (std::uint64_t i = 0; i < n; ++i) xi[i] = (**y)[i] >= 0.0 ? 1.0 : -1.0;
    auto z = inverse.apply(xi);
    if (!z) return fail(std::move(z.error()));
    const std::vector<double>& zv = **z;
    double ztx = -0.0;
    double zmax = 0.0;
    std::uint64_t j = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      ztx = ztx + zv[i] * x[i];
      const double m = std::fabs(zv[i]);
      // The first index of the largest magnitude; NaN magnitudes are passed over.
      if (m > zmax) {
        zmax = m;
        j = i;
      }
    }
    // x is nonnegative and sums to 1, so z·x reaching max|z_i| means no unit vector promises a
    // larger norm.
    if (ztx >= zmax) break;
    // Choosing the same column again would only repeat the last solve.
    if (previous && *previous == j) break;
    std::fill(x.begin(), x.end(), 0.0);
    x[j] = 1.0;
    previous = j;
    if (++k == kMaxPasses) break;
  }
  // The alternating vector v_i = (−1)^i·(1 + i/(n − 1)); (1) for n = 1.
  std::vector<double> v(n, 1.0);
  if (n > 1) {
    const double denom = dn - 1.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      const double mag = 1.0 + static_cast<double>(i) / denom;
      v[i] = i % 2 == 0 ? mag : -mag;
    }
  }
  auto u = inverse.apply(v);
  if (!u) return fail(std::move(u.error()));
  // ‖v‖₁ is 3n/2 for n > 1, so the factor normalizes v: n = 3 gives 1 + 1.5 + 2 = 4.5.
  const double alt = 2.0 * one_norm(**u) / (3.0 * dn);
  return alt > est ? alt : est;
}

}  // namespace kelvo
