// Column replacement of the dense engine by a product-form update.
//
// The spike of the entering column takes the leaving column's place in U and is rotated to the
// last position; the subdiagonal that this leaves is eliminated by adjacent row operations
// (interchanging the two rows when the lower entry is strictly larger), which become the new eta
// records. All of it happens on a candidate copy of U and of the column order, swapped in only
// when every test has passed, so a refused update leaves the engine exactly as it was.
#include <algorithm>
#include <cmath>
#include <utility>

#include "base/format.hpp"
#include "base/require.hpp"
#include "lu/dense_lu.hpp"

namespace kelvo {

namespace {

/// A pivot the update may divide by: safely above the zero tolerance and finite. NaN fails both.
bool usable_pivot(double d, double tol) { return std::fabs(d) > tol && std::isfinite(d); }

}  // namespace

void rotate_column_to_end(std::span<double> a, std::uint64_t n, std::uint64_t t) {
  KELVO_REQUIRE(holds_square(a.size(), n), "rotate_column_to_end: array is not n × n");
  if (t + 1 >= n) return;
  const auto first = a.begin() + static_cast<std::ptrdiff_t>(t * n);
  std::rotate(first, first + static_cast<std::ptrdiff_t>(n), a.end());
}

Result<void> DenseLu::update(std::uint64_t slot, std::span<const double> column) {
  const std::uint64_t n = n_;
  if (column.size() != n) return fail(CoreError::dimension_mismatch(n, column.size()));
  if (slot >= n) {
    return fail(CoreError::invalid_input(
        base::cat("leaving_slot ", slot, " out of range for basis dimension ", n)));
  }
  for (const double v : column) {
    if (!std::isfinite(v)) {
      return fail(CoreError::invalid_input("LU entering column contains non-finite entries"));
    }
  }
  // Written as ">=" so that a budget of 2⁶⁴−1 cannot wrap the count.
  if (updates_since_refactor_ >= params_.max_updates) return fail(CoreError::needs_refactor());

  // The entering column in A's coordinates, carrying the factor of the column it replaces.
  const auto& f = scaling_;
  std::span<double> spike(scaled_work_);
  for (std::uint64_t k = 0; k < n; ++k) {
    spike[k] = f.row_scale[k] * column[f.scale_perm[k]] * f.col_scale[slot];
  }
  if (auto ok = ftran_spike(spike); !ok) return ok;

  const std::uint64_t t = col_perm_inv_[slot];
  std::vector<double>& uc = u_candidate_;
  std::vector<std::uint64_t>& qc = col_perm_candidate_;
  uc.assign(u_.begin(), u_.end());
  std::copy(spike.begin(), spike.end(), uc.begin() + static_cast<std::ptrdiff_t>(t * n));
  rotate_column_to_end(uc, n, t);
  qc.assign(col_perm_.begin(), col_perm_.end());
  std::rotate(qc.begin() + static_cast<std::ptrdiff_t>(t),
              qc.begin() + static_cast<std::ptrdiff_t>(t + 1), qc.end());

  const double tol = params_.zero_pivot_tol * zero_ref_;
  new_etas_.clear();
  for (std::uint64_t k = t; k + 1 < n; ++k) {
    if (std::fabs(uc[k * n + k + 1]) > std::fabs(uc[k * n + k])) {
      for (std::uint64_t j = 0; j < n; ++j) std::swap(uc[j * n + k], uc[j * n + k + 1]);
      new_etas_.push_back({kEtaSwap, k, k + 1, 0.0});
    }
    const double pivot = uc[k * n + k];
    if (!usable_pivot(pivot, tol)) return fail(CoreError::needs_refactor());
    const double sub = uc[k * n + k + 1];
    if (sub != 0.0) {  // NaN compares unequal, so it is eliminated (and caught by the checks)
      const double m = sub / pivot;
      for (std::uint64_t j = k; j < n; ++j) uc[j * n + k + 1] -= uc[j * n + k] * m;
      uc[k * n + k + 1] = 0.0;
      new_etas_.push_back({kEtaEliminate, k + 1, k, m});
    }
  }
  // A NaN ratio keeps the growth reached so far; fmax ignores it.
  const double g = std::fmax(growth_, max_abs_ignoring_nan(uc) / u_ref_);
  if (g > params_.max_growth) return fail(CoreError::needs_refactor());
  if (n > 0 && !usable_pivot(uc[(n - 1) * n + n - 1], tol)) {
    return fail(CoreError::needs_refactor());
  }

  // Accept. The eta file makes room first (growing geometrically), so nothing after the swaps can
  // fail.
  const std::size_t needed = eta_file_.size() + new_etas_.size();
  if (needed > eta_file_.capacity()) eta_file_.reserve(std::max(needed, 2 * eta_file_.capacity()));
  u_.swap(uc);
  col_perm_.swap(qc);
  for (std::uint64_t p = 0; p < n; ++p) col_perm_inv_[col_perm_[p]] = p;
  eta_file_.insert(eta_file_.end(), new_etas_.begin(), new_etas_.end());
  growth_ = g;
  ++updates_since_refactor_;
  return {};
}

}  // namespace kelvo
