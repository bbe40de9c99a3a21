// Solves of the dense engine with B and Bᵀ, and the partial forward solve that gives an update's
// spike.
//
// The cores work on the scaled matrix A in the engine's first work vector and write the caller's
// vector only after the last check has passed, so a failed solve leaves it untouched. The
// scaling, when it is not the identity, is undone around the cores in the second work vector.
// Every sum is subtracted term by term in the fixed order below; the loops over L and Lᵀ run by
// columns, which keeps each entry's sequence of operations and so its rounding.
#include <cmath>

#include "lu/dense_lu.hpp"

namespace kelvo {

namespace {

/// A diagonal of U that a substitution cannot divide by.
bool unusable_diagonal(double d) { return d == 0.0 || !std::isfinite(d); }

}  // namespace

void DenseLu::forward_l_and_etas(std::span<double> w) const {
  const std::uint64_t n = n_;
  // Column j of L updates every later entry once w[j] is final: for each entry i the terms are
  // still subtracted for j = 0 … i−1 in ascending order.
  for (std::uint64_t j = 0; j < n; ++j) {
    const double wj = w[j];
    const double* lj = &l_[j * n];
    for (std::uint64_t i = j + 1; i < n; ++i) w[i] -= lj[i] * wj;
  }
  for (const EtaOp& op : eta_file_) apply_eta(op, w);
}

Result<void> DenseLu::ftran_unscaled(std::span<double> x) {
  const std::uint64_t n = n_;
  if (x.size() != n) return fail(CoreError::dimension_mismatch(n, x.size()));
  std::span<double> w(work_);
  for (std::uint64_t i = 0; i < n; ++i) w[i] = x[row_perm_[i]];
  forward_l_and_etas(w);
  for (std::uint64_t d = n; d-- > 0;) {
    const double diag = u_[d * n + d];
    if (unusable_diagonal(diag)) return fail(CoreError::singular_basis(col_perm_[d]));
    double s = w[d];
    for (std::uint64_t k = d + 1; k < n; ++k) s -= u_[k * n + d] * w[k];
    w[d] = s / diag;
  }
  for (std::uint64_t j = 0; j < n; ++j) x[col_perm_[j]] = w[j];
  return {};
}

Result<void> DenseLu::btran_unscaled(std::span<double> y) {
  const std::uint64_t n = n_;
  if (y.size() != n) return fail(CoreError::dimension_mismatch(n, y.size()));
  std::span<double> w(work_);
  for (std::uint64_t i = 0; i < n; ++i) w[i] = y[col_perm_[i]];
  for (std::uint64_t k = 0; k < n; ++k) {
    const double* uk = &u_[k * n];
    if (unusable_diagonal(uk[k])) return fail(CoreError::singular_basis(col_perm_[k]));
    double s = w[k];
    for (std::uint64_t i = 0; i < k; ++i) s -= uk[i] * w[i];
    w[k] = s / uk[k];
  }
  for (auto it = eta_file_.rbegin(); it != eta_file_.rend(); ++it) apply_eta_transposed(*it, w);
  for (std::uint64_t j = n; j-- > 0;) {
    const double* lj = &l_[j * n];
    double s = w[j];
    for (std::uint64_t i = j + 1; i < n; ++i) s -= lj[i] * w[i];
    w[j] = s;
  }
  for (std::uint64_t i = 0; i < n; ++i) y[row_perm_[i]] = w[i];
  return {};
}

Result<void> DenseLu::ftran(std::span<double> x) {
  const std::uint64_t n = n_;
  if (x.size() != n) return fail(CoreError::dimension_mismatch(n, x.size()));
  if (trivial_scaling_) return ftran_unscaled(x);
  const auto& f = scaling_;
  std::span<double> w(scaled_work_);
  for (std::uint64_t k = 0; k < n; ++k) w[k] = f.row_scale[k] * x[f.scale_perm[k]];
  if (auto ok = ftran_unscaled(w); !ok) return ok;
  for (std::uint64_t j = 0; j < n; ++j) x[j] = f.col_scale[j] * w[j];
  return {};
}

Result<void> DenseLu::btran(std::span<double> y) {
  const std::uint64_t n = n_;
  if (y.size() != n) return fail(CoreError::dimension_mismatch(n, y.size()));
  if (trivial_scaling_) return btran_unscaled(y);
  const auto& f = scaling_;
  std::span<double> w(scaled_work_);
  for (std::uint64_t j = 0; j < n; ++j) w[j] = f.col_scale[j] * y[j];
  if (auto ok = btran_unscaled(w); !ok) return ok;
  for (std::uint64_t k = 0; k < n; ++k) y[f.scale_perm[k]] = f.row_scale[k] * w[k];
  return {};
}

Result<void> DenseLu::ftran_spike(std::span<double> v) {
  const std::uint64_t n = n_;
  if (v.size() != n) return fail(CoreError::dimension_mismatch(n, v.size()));
  std::span<double> w(work_);
  for (std::uint64_t i = 0; i < n; ++i) w[i] = v[row_perm_[i]];
  forward_l_and_etas(w);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = w[i];
  return {};
}

}  // namespace kelvo
