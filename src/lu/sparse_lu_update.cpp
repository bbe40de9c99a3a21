// Column replacement in the sparse engine.
//
// The entering column is carried through the scaling, P, L and the eta file (the spike). The
// spike replaces the leaving column t of U; column t moves to the position `last` of the spike's
// last nonzero, after every row with an entry in it, and row t, which now has entries left of its
// diagonal, is eliminated with the rows above it (spike_elimination.cpp). The row operations
// become one new eta list.
//
// Failure guarantee: a refused or failed update leaves the engine exactly as it was. Before U is
// touched, the affected rows and the slice of `u_order` that rotates are copied; a scope guard
// restores them on every path that does not commit (a refusal, or an allocation failure half-way),
// and a second guard returns every workspace to rest. The commit itself reserves all it needs
// first and then only moves and edits in place, so it cannot fail half-way.
#include <algorithm>
#include <cmath>

#include "base/format.hpp"
#include "base/scope_guard.hpp"
#include "lu/sparse_lu.hpp"

namespace kelvo {

Result<void> SparseLu::update(std::uint64_t slot, std::span<const double> entering) {
  if (entering.size() != n_) return fail(CoreError::dimension_mismatch(n_, entering.size()));
  std::vector<std::pair<std::uint64_t, double>> pairs;
  for (std::uint64_t i = 0; i < n_; ++i) {
    if (entering[i] != 0.0) pairs.push_back({i, entering[i]});  // NaN is kept
  }
  return update_sparse(slot, pairs);
}

void SparseLu::compute_spike(std::uint64_t slot,
                             std::span<const std::pair<std::uint64_t, double>> entering) {
  // Every position is listed before it is marked or written, so an allocation failure leaves
  // nothing the clean-up over the pattern would miss.
  auto mark = [&](std::uint64_t k) {
    if (update_marks_[k]) return false;
    spike_pattern_.push_back(k);
    update_marks_[k] = 1;
    return true;
  };
  // Scatter in A's coordinates: a'[k] = r[k]·a[S[k]]·c[slot].
  const double c = col_scale_[slot];
  for (const auto& [a, v] : entering) {
    const std::uint64_t scaled_row = scale_perm_inv_[a];
    const double w = v * row_scale_[scaled_row] * c;
    if (w == 0.0) continue;
    const std::uint64_t k = row_perm_inv_[scaled_row];
    const bool fresh = mark(k);
    spike_[k] += w;
    if (fresh) spike_stack_.push_back(k);
  }
  // Reach through L, then L⁻¹ over the reach in ascending order.
  spike_reach_.assign(spike_pattern_.begin(), spike_pattern_.end());
  while (!spike_stack_.empty()) {
    const std::uint64_t k = spike_stack_.back();
    spike_stack_.pop_back();
    for (std::uint64_t p = l_col_ptr_[k]; p < l_col_ptr_[k + 1]; ++p) {
      const std::uint64_t m = l_row_idx_[p];
      if (mark(m)) {
        spike_reach_.push_back(m);
        spike_stack_.push_back(m);
      }
    }
  }
  std::sort(spike_reach_.begin(), spike_reach_.end());
  for (const std::uint64_t k : spike_reach_) {
    const double sk = spike_[k];
    if (sk == 0.0) continue;  // NaN is carried through
    for (std::uint64_t p = l_col_ptr_[k]; p < l_col_ptr_[k + 1]; ++p) {
      spike_[l_row_idx_[p]] -= l_values_[p] * sk;
    }
  }
  spike_reach_.clear();
  // The eta file in the order applied.
  for (const auto& list : eta_file_) {
    for (const EtaOp& op : list) {
      if (op.kind == kEtaSwap) {
        std::swap(spike_[op.i], spike_[op.j]);
        mark(op.i);
        mark(op.j);
      } else {
        spike_[op.i] -= op.value * spike_[op.j];
        if (spike_[op.i] != 0.0) mark(op.i);
      }
    }
  }
  for (const std::uint64_t k : spike_pattern_) update_marks_[k] = 0;
}

void SparseLu::set_pair(std::vector<LuEntry>& row, std::uint64_t j, double x) {
  const bool keep = x != 0.0;  // NaN counts as nonzero
  if (row.empty()) {
    if (keep) row.push_back({j, x});
    return;
  }
  const auto before = [](const LuEntry& e, std::uint64_t col) { return e.first < col; };
  const auto at = std::lower_bound(row.begin() + 1, row.end(), j, before);
  if (at != row.end() && at->first == j) {
    if (keep) {
      at->second = x;
    } else {
      row.erase(at);
    }
  } else if (keep) {
    row.insert(at, {j, x});
  }
}

void SparseLu::rollback(std::uint64_t p_t) noexcept {
  for (auto& [i, copy] : saved_rows_) u_rows_[i].swap(copy);
  saved_rows_.clear();
  for (std::uint64_t q = 0; q < saved_order_.size(); ++q) {
    u_order_[p_t + q] = saved_order_[q];
    u_pos_[saved_order_[q]] = p_t + q;
  }
}

Result<void> SparseLu::update_sparse(std::uint64_t slot,
                                     std::span<const std::pair<std::uint64_t, double>> entering) {
  const std::uint64_t n = n_;
  if (slot >= n) {
    return fail(CoreError::invalid_input(
        base::cat("leaving_slot ", slot, " out of range for basis dimension ", n)));
  }
  for (const auto& [a, v] : entering) {
    if (a >= n) {
      return fail(CoreError::invalid_input(
          base::cat("entering-column row ", a, " out of range for dimension ", n)));
    }
    if (!std::isfinite(v)) {
      return fail(CoreError::invalid_input("LU entering column contains non-finite entries"));
    }
  }
  if (eta_file_.size() >= params_.max_updates) return fail(CoreError::needs_refactor());

  // Whatever happens from here on, the spike and its lists go back to rest.
  base::ScopeGuard rest([this]() noexcept {
    for (const std::uint64_t k : spike_pattern_) {
      spike_[k] = 0.0;
      update_marks_[k] = 0;
    }
    spike_pattern_.clear();
    spike_stack_.clear();
    spike_reach_.clear();
    spike_nz_.clear();
    affected_.clear();
    saved_order_.clear();
    eta_scratch_.clear();
    interchanged_.clear();
  });
  compute_spike(slot, entering);

  const std::uint64_t t = col_perm_inv_[slot];
  const std::uint64_t p_t = u_pos_[t];
  for (const std::uint64_t k : spike_pattern_) {
    if (spike_[k] != 0.0) spike_nz_.push_back(k);
  }
  std::sort(spike_nz_.begin(), spike_nz_.end());
  std::uint64_t last = 0;
  for (const std::uint64_t k : spike_nz_) last = std::max(last, u_pos_[k]);
  if (spike_nz_.empty() || last < p_t) return fail(CoreError::needs_refactor());

  // The affected rows: t, the spike's rows and the rows of the old column t.
  affected_.push_back(t);
  affected_.insert(affected_.end(), spike_nz_.begin(), spike_nz_.end());
  affected_.insert(affected_.end(), u_col_lists_[t].begin(), u_col_lists_[t].end());
  std::sort(affected_.begin(), affected_.end());
  affected_.erase(std::unique(affected_.begin(), affected_.end()), affected_.end());

  // Save before anything changes; from here every exit that does not commit rolls back.
  saved_order_.assign(u_order_.begin() + static_cast<std::ptrdiff_t>(p_t),
                      u_order_.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  base::ScopeGuard undo([this, p_t]() noexcept { rollback(p_t); });
  saved_rows_.reserve(affected_.size());
  for (const std::uint64_t i : affected_) {
    std::vector<LuEntry> copy = take_row_vector(save_pool_);
    copy.assign(u_rows_[i].begin(), u_rows_[i].end());
    saved_rows_.emplace_back(i, std::move(copy));
  }

  // The old column t leaves U; the spike takes its place.
  for (const std::uint64_t i : u_col_lists_[t]) set_pair(u_rows_[i], t, 0.0);
  for (const std::uint64_t i : spike_nz_) {
    if (i != t) set_pair(u_rows_[i], t, spike_[i]);
  }
  // Column t moves to position last.
  for (std::uint64_t p = p_t; p < last; ++p) {
    u_order_[p] = u_order_[p + 1];
    u_pos_[u_order_[p]] = p;
  }
  u_order_[last] = t;
  u_pos_[t] = last;

  auto result = eliminate_spike_row(t, last, spike_[t], affected_);
  if (!result) return fail(CoreError::needs_refactor());

  // Commit: allocate everything first, then only moves and in-place edits.
  std::vector<EtaOp> eta(eta_scratch_.begin(), eta_scratch_.end());
  eta_file_.reserve(eta_file_.size() + 1);
  save_pool_.reserve(save_pool_.size() + saved_rows_.size());
  commit_column_lists(t, !interchanged_.empty());
  undo.dismiss();
  for (auto& [i, copy] : saved_rows_) save_pool_.push_back(std::move(copy));
  saved_rows_.clear();
  eta_file_.push_back(std::move(eta));
  growth_ = result->growth;
  return {};
}

void SparseLu::commit_column_lists(std::uint64_t t, bool interchanged) {
  if (interchanged) {
    // Built aside and swapped in: a failure while building changes nothing.
    rebuild_column_lists();
    return;
  }
  // The old row t is the saved copy (affected rows are saved in ascending order).
  const auto saved_t =
      std::lower_bound(saved_rows_.begin(), saved_rows_.end(), t,
                       [](const auto& entry, std::uint64_t row) { return entry.first < row; });
  const std::vector<LuEntry>& old_row = saved_t->second;
  const std::vector<LuEntry>& new_row = u_rows_[t];
  // Reserve every list that may grow, so the edits below cannot fail half-way.
  std::uint64_t new_t_entries = 0;
  for (const std::uint64_t i : spike_nz_) new_t_entries += i != t;
  u_col_lists_[t].reserve(new_t_entries);
  for (std::uint64_t q = 1; q < new_row.size(); ++q) {
    auto& list = u_col_lists_[new_row[q].first];
    list.reserve(list.size() + 1);
  }
  auto& col_t = u_col_lists_[t];
  col_t.clear();
  for (const std::uint64_t i : spike_nz_) {
    if (i != t) col_t.push_back(i);
  }
  for (std::uint64_t q = 1; q < old_row.size(); ++q) {
    auto& list = u_col_lists_[old_row[q].first];
    const auto at = std::lower_bound(list.begin(), list.end(), t);
    if (at != list.end() && *at == t) list.erase(at);
  }
  for (std::uint64_t q = 1; q < new_row.size(); ++q) {
    auto& list = u_col_lists_[new_row[q].first];
    const auto at = std::lower_bound(list.begin(), list.end(), t);
    if (at == list.end() || *at != t) list.insert(at, t);
  }
}

}  // namespace kelvo
