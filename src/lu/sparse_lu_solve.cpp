// ftran and btran of the sparse engine with dense right-hand sides.
//
// Each wraps a kernel in pivot numbering with the scaling (skipped when it is trivial). The ftran
// kernel runs L and the eta file over the work vector and then U; the btran kernel runs Uᵀ, the
// eta file transposed and Lᵀ. The U step of ftran and the Lᵀ step of btran first try to restrict
// themselves to the positions a sparse intermediate vector reaches, capped at
// ⌊hyper_sparse_max_density · n⌋ positions; past the cap they sweep all n. Every product is
// rounded before it is subtracted, in a fixed order, so results do not depend on the processor.
// Nothing here allocates once the reach lists have grown to the longest reach seen.
#include <algorithm>
#include <cmath>
#include <functional>

#include "base/saturate.hpp"
#include "base/scope_guard.hpp"
#include "lu/sparse_lu.hpp"

namespace kelvo {

namespace {

/// ⌊density · n⌋, saturating (a NaN density gives 0).
std::uint64_t reach_cap(double density, std::uint64_t n) {
  return base::saturating_cast<std::uint64_t>(density * static_cast<double>(n));
}

/// Collects into `reach` the nonzero positions of `work` and every position reachable from them
/// through `neighbours` (a position → span of positions), marking each; all marks are cleared
/// again before returning. Declines (returns false, `reach` and `stack` emptied) once the reach
/// would pass `cap`.
template <typename Neighbours>
bool collect_reach(std::span<const double> work, std::uint64_t cap,
                   std::vector<std::uint8_t>& marks, std::vector<std::uint64_t>& reach,
                   std::vector<std::uint64_t>& stack, Neighbours neighbours) {
  // On an allocation failure the marks and lists go back to rest; a position is listed before
  // it is marked.
  base::ScopeGuard rest([&]() noexcept {
    for (const std::uint64_t k : reach) marks[k] = 0;
    reach.clear();
    stack.clear();
  });
  auto visit = [&](std::uint64_t k) {
    if (reach.size() >= cap) return false;
    reach.push_back(k);
    stack.push_back(k);
    marks[k] = 1;
    return true;
  };
  bool within_cap = true;
  for (std::uint64_t k = 0; k < work.size() && within_cap; ++k) {
    if (work[k] != 0.0) within_cap = visit(k);  // NaN counts as nonzero
  }
  while (within_cap && !stack.empty()) {
    const std::uint64_t j = stack.back();
    stack.pop_back();
    for (const std::uint64_t i : neighbours(j)) {
      if (marks[i]) continue;
      if (!(within_cap = visit(i))) break;
    }
  }
  if (!within_cap) return false;  // the guard clears
  rest.dismiss();
  for (const std::uint64_t k : reach) marks[k] = 0;
  return true;
}

}  // namespace

Result<void> SparseLu::ftran(std::span<double> b) {
  if (b.size() != n_) return fail(CoreError::dimension_mismatch(n_, b.size()));
  if (trivial_scaling_) return ftran_kernel(b);
  for (std::uint64_t j = 0; j < n_; ++j) scratch_[j] = row_scale_[j] * b[scale_perm_[j]];
  if (auto ok = ftran_kernel(scratch_); !ok) return ok;
  for (std::uint64_t j = 0; j < n_; ++j) b[j] = col_scale_[j] * scratch_[j];
  return {};
}

Result<void> SparseLu::btran(std::span<double> c) {
  if (c.size() != n_) return fail(CoreError::dimension_mismatch(n_, c.size()));
  if (trivial_scaling_) return btran_kernel(c);
  for (std::uint64_t j = 0; j < n_; ++j) scratch_[j] = col_scale_[j] * c[j];
  if (auto ok = btran_kernel(scratch_); !ok) return ok;
  for (std::uint64_t k = 0; k < n_; ++k) c[scale_perm_[k]] = row_scale_[k] * scratch_[k];
  return {};
}

Result<void> SparseLu::u_row_step(std::uint64_t i) {
  const auto& e = u_rows_[i];
  if (e.empty() || e[0].first != i || e[0].second == 0.0 || !std::isfinite(e[0].second)) {
    return fail(CoreError::singular_basis(col_perm_[i]));
  }
  double s = work_[i];
  for (std::uint64_t q = 1; q < e.size(); ++q) s -= e[q].second * work_[e[q].first];
  work_[i] = s / e[0].second;
  return {};
}

Result<void> SparseLu::ftran_kernel(std::span<double> x) {
  const std::uint64_t n = n_;
  for (std::uint64_t k = 0; k < n; ++k) work_[k] = x[row_perm_[k]];
  for (std::uint64_t k = 0; k < n; ++k) {
    const double wk = work_[k];
    if (wk == 0.0) continue;  // NaN is carried through
    for (std::uint64_t p = l_col_ptr_[k]; p < l_col_ptr_[k + 1]; ++p) {
      work_[l_row_idx_[p]] -= l_values_[p] * wk;
    }
  }
  for (const auto& list : eta_file_) {
    for (const EtaOp& op : list) apply_eta(op, work_);
  }
  bool done = false;
  if (params_.hyper_sparse_max_density > 0.0 && hyper_marks_.size() == n) {
    done = try_hyper_sparse_u();
    if (done) {
      if (auto ok = solve_u_reach(); !ok) return ok;
    }
  }
  if (!done) {
    for (std::uint64_t p = n; p-- > 0;) {
      if (auto ok = u_row_step(u_order_[p]); !ok) return ok;
    }
  }
  for (std::uint64_t k = 0; k < n; ++k) x[col_perm_[k]] = work_[k];
  return {};
}

bool SparseLu::try_hyper_sparse_u() {
  const std::uint64_t cap = reach_cap(params_.hyper_sparse_max_density, n_);
  const bool within = collect_reach(
      work_, cap, hyper_marks_, hyper_reach_, hyper_stack_,
      [this](std::uint64_t j) -> std::span<const std::uint64_t> { return u_col_lists_[j]; });
  if (!within) return false;
  std::sort(hyper_reach_.begin(), hyper_reach_.end(),
            [&](std::uint64_t a, std::uint64_t b) { return u_pos_[a] > u_pos_[b]; });
  return true;
}

Result<void> SparseLu::solve_u_reach() {
  base::ScopeGuard clear_reach([this]() noexcept { hyper_reach_.clear(); });
  for (const std::uint64_t i : hyper_reach_) {
    if (auto ok = u_row_step(i); !ok) return ok;
  }
  return {};
}

Result<void> SparseLu::btran_kernel(std::span<double> y) {
  const std::uint64_t n = n_;
  for (std::uint64_t k = 0; k < n; ++k) work_[k] = y[col_perm_[k]];
  for (std::uint64_t p = 0; p < n; ++p) {
    const std::uint64_t i = u_order_[p];
    double g = work_[i];
    if (g == 0.0) continue;
    const auto& e = u_rows_[i];
    if (e.empty() || e[0].first != i || e[0].second == 0.0 || !std::isfinite(e[0].second)) {
      return fail(CoreError::singular_basis(col_perm_[i]));
    }
    g = g / e[0].second;
    work_[i] = g;
    if (g == 0.0) continue;
    for (std::uint64_t q = 1; q < e.size(); ++q) work_[e[q].first] -= e[q].second * g;
  }
  for (auto list = eta_file_.rbegin(); list != eta_file_.rend(); ++list) {
    for (auto op = list->rbegin(); op != list->rend(); ++op) apply_eta_transposed(*op, work_);
  }
  const bool hyper = params_.hyper_sparse_max_density > 0.0 && hyper_marks_.size() == n &&
                     l_row_ptr_.size() == n + 1 && try_hyper_sparse_lt();
  auto column_step = [&](std::uint64_t k) {
    double s = work_[k];
    for (std::uint64_t p = l_col_ptr_[k]; p < l_col_ptr_[k + 1]; ++p) {
      s -= l_values_[p] * work_[l_row_idx_[p]];
    }
    work_[k] = s;
  };
  if (hyper) {
    for (const std::uint64_t k : hyper_reach_) column_step(k);
    hyper_reach_.clear();
  } else {
    for (std::uint64_t k = n; k-- > 0;) column_step(k);
  }
  for (std::uint64_t k = 0; k < n; ++k) y[row_perm_[k]] = work_[k];
  return {};
}

bool SparseLu::try_hyper_sparse_lt() {
  const std::uint64_t cap = reach_cap(params_.hyper_sparse_max_density, n_);
  const bool within =
      collect_reach(work_, cap, hyper_marks_, hyper_reach_, hyper_stack_,
                    [this](std::uint64_t m) -> std::span<const std::uint64_t> {
                      return std::span<const std::uint64_t>(l_row_cols_)
                          .subspan(l_row_ptr_[m], l_row_ptr_[m + 1] - l_row_ptr_[m]);
                    });
  if (!within) return false;
  std::sort(hyper_reach_.begin(), hyper_reach_.end(), std::greater<>());
  return true;
}

}  // namespace kelvo
