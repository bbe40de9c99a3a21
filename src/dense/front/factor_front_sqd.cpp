// Quasi-definite front factorization: right-looking 1×1 elimination in the given order, with a
// near-zero pivot test before and an L-growth test after each column. A quasi-definite matrix has
// a stable diagonal LDLᵀ in any symmetric order, so the tests only catch a caller's wrong claim.
#include "dense/front/factor_front_sqd.hpp"

#include <cmath>

#include "base/format.hpp"
#include "dense/front/factor_front.hpp"
#include "dense/pivoting/pivot_step.hpp"
#include "dense/pivoting/swaps.hpp"

namespace kelvo {

namespace {

constexpr double kLargeMultiplier = 1e6;

}  // namespace

Result<FrontFactor> factor_front_sqd(DenseMatrix& front, std::uint64_t ncol,
                                     const FrontParams& params) {
  require_square_front(front, "factor_front_sqd");
  const std::uint64_t n = front.n;
  if (ncol > n) return fail(CoreError::invalid_input(base::cat("ncol ", ncol, " > nrow ", n)));
  if (ncol == 0) return front_factor_without_pivots(front, params);
  std::span<double> a = front.data;
  FrontFactor f;
  f.d_diag.assign(ncol, 0.0);
  for (std::uint64_t o = 0; o < ncol; ++o) {
    const double d = a[o + n * o];
    if (std::fabs(d) <= params.zero_tol) return fail(CoreError::sqd_contract_violated(o, d));
    eliminate_1x1(a, n, o, params.fused_kernels);
    if (o + 1 < n && column_max_value(a, n, o, o + 1) > SQD_MAX_MULTIPLIER) {
      return fail(CoreError::sqd_contract_violated(o, d));
    }
    // A NaN pivot counts as neither sign, as in the pivoting factorization.
    if (d > 0.0) {
      f.pos += 1;
    } else if (!std::isnan(d)) {
      f.neg += 1;
    }
    f.d_diag[o] = d;
  }
  f.l.assign(n * ncol, 0.0);
  bool large = false;
  for (std::uint64_t c = 0; c < ncol; ++c) {
    f.l[c + n * c] = 1.0;
    for (std::uint64_t r = c + 1; r < n; ++r) {
      f.l[r + n * c] = a[r + n * c];
      large = large || std::fabs(a[r + n * c]) > kLargeMultiplier;
    }
  }
  f.d_subdiag.assign(ncol, 0.0);
  f.perm.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) f.perm[i] = i;
  f.perm_inv = f.perm;
  const std::uint64_t ncb = n - ncol;
  f.contrib.assign(ncb * ncb, 0.0);
  for (std::uint64_t c = 0; c < ncb; ++c) {
    for (std::uint64_t r = c; r < ncb; ++r) f.contrib[r + ncb * c] = a[ncol + r + n * (ncol + c)];
  }
  f.nrow = n;
  f.ncol = ncol;
  f.nelim = ncol;
  f.ncb = ncb;
  f.zero_tol = params.zero_tol;
  f.zero_tol_sq = params.zero_tol_sq;
  f.needs_refinement = large;
  return f;
}

}  // namespace kelvo
