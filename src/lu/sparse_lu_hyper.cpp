// Solves of the sparse engine with sparse right-hand sides, whose cost follows the reach.
//
// The right-hand side is scattered into `sparse_ws`, whose values and marks rest at zero between
// solves, and every step touches only the positions marked so far: a depth-first search extends
// the marked set through L (or Uᵀ, or Lᵀ) before the step runs over it in topological order, the
// eta records mark what they write, and the clean-up clears exactly the marked positions. The
// processing orders are fixed (ascending positions for L, descending `u_pos` for U, and their
// mirrors for the transposed solve), since another topological order would round differently.
// When a reach grows past `reach_cap` (⌊sparse_rhs_max_density · n⌋) the solve gives the sparse
// bookkeeping up and finishes with full sweeps over the workspace.
//
// The work count (`last_work`) adds the length of every processed order (n for a full sweep) and
// the factor and eta entries traversed, so for a fixed structure near the right-hand side it does
// not depend on n. The first solve after a factorization sizes the workspace and, if it is
// missing, builds the row-wise pattern of L; later solves allocate nothing once their lists have
// grown to the longest reach seen. A failed solve leaves the workspace at rest and the output
// empty.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/saturate.hpp"
#include "lu/sparse_lu.hpp"

namespace kelvo {

namespace {

using SparseEntries = std::vector<std::pair<std::uint64_t, double>>;

void mark(SparseAccumulator& ws, std::uint64_t k) {
  if (!ws.marks[k]) {
    ws.marks[k] = 1;
    ws.pattern.push_back(k);
  }
}

/// Extends the marked set by everything reachable from it through `neighbours` (position → span
/// of positions) and copies it into `order`, counting its length as work. Returns false, with the
/// stack emptied, as soon as the marked set is larger than the cap: the caller then falls back.
std::uint64_t index_of(std::uint64_t k) { return k; }
std::uint64_t index_of(const LuEntry& e) { return e.first; }

template <typename Neighbours>
bool extend_reach(SparseAccumulator& ws, Neighbours neighbours) {
  if (ws.pattern.size() > ws.reach_cap) return false;
  ws.stack.assign(ws.pattern.begin(), ws.pattern.end());
  while (!ws.stack.empty()) {
    const std::uint64_t k = ws.stack.back();
    ws.stack.pop_back();
    for (const auto& entry : neighbours(k)) {
      const std::uint64_t m = index_of(entry);
      if (ws.marks[m]) continue;
      ws.marks[m] = 1;
      ws.pattern.push_back(m);
      ws.stack.push_back(m);
    }
    if (ws.pattern.size() > ws.reach_cap) {
      ws.stack.clear();
      return false;
    }
  }
  ws.order.assign(ws.pattern.begin(), ws.pattern.end());
  ws.last_work += ws.order.size();
  return true;
}

/// Gives the sparse bookkeeping up: every position is marked (the pattern becomes 0 … n−1, so the
/// clean-up clears them all) and the step sweeps all n positions; the caller sets `order`.
void fall_back(SparseAccumulator& ws, std::uint64_t n, bool& fell_back) {
  fell_back = true;
  if (ws.pattern.size() < n) {
    std::fill(ws.marks.begin(), ws.marks.end(), std::uint8_t{1});
    ws.pattern.resize(n);
    std::iota(ws.pattern.begin(), ws.pattern.end(), std::uint64_t{0});
  }
  ws.last_work += n;
}

/// Puts the workspace back at rest: the values and marks of every marked position cleared, the
/// lists emptied (their capacity kept).
void clean_up(SparseAccumulator& ws) noexcept {
  for (const std::uint64_t k : ws.pattern) {
    ws.values[k] = 0.0;
    ws.marks[k] = 0;
  }
  ws.pattern.clear();
  ws.stack.clear();
  ws.order.clear();
}

void sort_by_index(SparseEntries& out) {
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

/// One solve's hold on the workspace: on every way out it is put back at rest, and unless the
/// solve finished the output is emptied.
class SolveSession {
 public:
  SolveSession(SparseAccumulator& ws, SparseEntries& out) : ws_(ws), out_(out) { out_.clear(); }
  SolveSession(const SolveSession&) = delete;
  SolveSession& operator=(const SolveSession&) = delete;
  ~SolveSession() {
    clean_up(ws_);
    if (!finished_) out_.clear();
  }
  void finish() noexcept { finished_ = true; }

 private:
  SparseAccumulator& ws_;
  SparseEntries& out_;
  bool finished_ = false;
};

/// Adds each nonzero pair into the workspace at the position `place(a)` gives, times the factor it
/// gives, marking the position. `DimensionMismatch` { n, a + 1 } (saturating) at the first index
/// out of range; what was scattered before it is cleared by the session.
template <typename Place>
Result<void> scatter(SparseAccumulator& ws, std::uint64_t n,
                     std::span<const std::pair<std::uint64_t, double>> rhs, Place place) {
  for (const auto& [a, value] : rhs) {
    if (a >= n) {
      return fail(CoreError::dimension_mismatch(n, base::saturating_add<std::uint64_t>(a, 1)));
    }
    if (value == 0.0) continue;
    const auto [k, factor] = place(a);
    mark(ws, k);
    ws.values[k] += value * factor;
  }
  return {};
}

}  // namespace

void SparseLu::prepare_sparse_solve() {
  const std::uint64_t n = n_;
  if (sparse_ws_.values.size() != n || sparse_ws_.marks.size() != n) {
    sparse_ws_ = SparseAccumulator::create(n);
  }
  sparse_ws_.reach_cap = base::saturating_cast<std::uint64_t>(
      std::clamp(params_.sparse_rhs_max_density, 0.0, 1.0) * static_cast<double>(n));
  if (l_row_ptr_.size() != n + 1) build_l_row_pattern();
  sparse_ws_.last_work = 0;
}

Result<void> SparseLu::ftran_sparse(std::span<const std::pair<std::uint64_t, double>> rhs,
                                    std::vector<std::pair<std::uint64_t, double>>& out) {
  prepare_sparse_solve();
  const std::uint64_t n = n_;
  SparseAccumulator& ws = sparse_ws_;
  std::vector<double>& v = ws.values;
  SolveSession session(ws, out);
  bool fell_back = false;

  auto scattered = scatter(ws, n, rhs, [this](std::uint64_t a) {
    const std::uint64_t scaled_row = scale_perm_inv_[a];
    return std::pair{row_perm_inv_[scaled_row], row_scale_[scaled_row]};
  });
  if (!scattered) return scattered;

  // L, by ascending positions.
  const bool l_sparse = extend_reach(ws, [this](std::uint64_t k) {
    return std::span<const std::uint64_t>(l_row_idx_)
        .subspan(l_col_ptr_[k], l_col_ptr_[k + 1] - l_col_ptr_[k]);
  });
  if (l_sparse) {
    std::sort(ws.order.begin(), ws.order.end());
  } else {
    fall_back(ws, n, fell_back);
    ws.order.resize(n);
    std::iota(ws.order.begin(), ws.order.end(), std::uint64_t{0});
  }
  for (const std::uint64_t k : ws.order) {
    const double vk = v[k];
    if (vk == 0.0) continue;  // NaN is carried through
    ws.last_work += l_col_ptr_[k + 1] - l_col_ptr_[k];
    for (std::uint64_t p = l_col_ptr_[k]; p < l_col_ptr_[k + 1]; ++p) {
      v[l_row_idx_[p]] -= l_values_[p] * vk;
    }
  }

  // The eta file, in the order applied; a record marks the entries it makes nonzero.
  for (const auto& list : eta_file_) {
    ws.last_work += list.size();
    for (const EtaOp& op : list) {
      apply_eta(op, v);
      if (op.kind == kEtaSwap) {
        mark(ws, op.i);
        mark(ws, op.j);
      } else if (v[op.i] != 0.0) {
        mark(ws, op.i);
      }
    }
  }

  // U, by descending positions in its triangular order.
  const bool u_sparse = extend_reach(
      ws, [this](std::uint64_t k) -> std::span<const std::uint64_t> { return u_col_lists_[k]; });
  if (u_sparse) {
    std::sort(ws.order.begin(), ws.order.end(),
              [this](std::uint64_t a, std::uint64_t b) { return u_pos_[a] > u_pos_[b]; });
  } else {
    fall_back(ws, n, fell_back);
    ws.order.assign(u_order_.rbegin(), u_order_.rend());
  }
  for (const std::uint64_t i : ws.order) {
    const auto& e = u_rows_[i];
    if (e.empty() || e[0].first != i || e[0].second == 0.0 || !std::isfinite(e[0].second)) {
      return fail(CoreError::singular_basis(col_perm_[i]));
    }
    ws.last_work += e.size();
    double s = v[i];
    for (std::uint64_t q = 1; q < e.size(); ++q) s -= e[q].second * v[e[q].first];
    v[i] = s / e[0].second;
  }

  if (fell_back) {
    for (std::uint64_t b = 0; b < n; ++b) {
      const double x = v[col_perm_inv_[b]];
      if (x != 0.0) out.push_back({b, x * col_scale_[b]});
    }
  } else {
    for (const std::uint64_t k : ws.pattern) {
      const double x = v[k];
      if (x == 0.0) continue;
      const std::uint64_t b = col_perm_[k];
      out.push_back({b, x * col_scale_[b]});
    }
    sort_by_index(out);
  }
  session.finish();
  return {};
}

Result<void> SparseLu::btran_sparse(std::span<const std::pair<std::uint64_t, double>> rhs,
                                    std::vector<std::pair<std::uint64_t, double>>& out) {
  prepare_sparse_solve();
  const std::uint64_t n = n_;
  SparseAccumulator& ws = sparse_ws_;
  std::vector<double>& v = ws.values;
  SolveSession session(ws, out);
  bool fell_back = false;

  auto scattered = scatter(ws, n, rhs, [this](std::uint64_t a) {
    return std::pair{col_perm_inv_[a], col_scale_[a]};
  });
  if (!scattered) return scattered;

  // Uᵀ, by ascending positions in U's triangular order; only rows reached with a nonzero value
  // are examined.
  const bool u_sparse = extend_reach(ws, [this](std::uint64_t k) {
    const auto& row = u_rows_[k];
    return std::span<const LuEntry>(row).subspan(row.empty() ? 0 : 1);
  });
  if (u_sparse) {
    std::sort(ws.order.begin(), ws.order.end(),
              [this](std::uint64_t a, std::uint64_t b) { return u_pos_[a] < u_pos_[b]; });
  } else {
    fall_back(ws, n, fell_back);
    ws.order.assign(u_order_.begin(), u_order_.end());
  }
  for (const std::uint64_t k : ws.order) {
    double g = v[k];
    if (g == 0.0) continue;
    const auto& e = u_rows_[k];
    if (e.empty() || e[0].first != k || e[0].second == 0.0 || !std::isfinite(e[0].second)) {
      return fail(CoreError::singular_basis(col_perm_[k]));
    }
    g = g / e[0].second;
    v[k] = g;
    if (g == 0.0) continue;
    ws.last_work += e.size();
    for (std::uint64_t q = 1; q < e.size(); ++q) v[e[q].first] -= e[q].second * g;
  }

  // The eta file transposed, from the last record to the first.
  for (auto list = eta_file_.rbegin(); list != eta_file_.rend(); ++list) {
    ws.last_work += list->size();
    for (auto op = list->rbegin(); op != list->rend(); ++op) {
      apply_eta_transposed(*op, v);
      if (op->kind == kEtaSwap) {
        mark(ws, op->i);
        mark(ws, op->j);
      } else if (v[op->j] != 0.0) {
        mark(ws, op->j);
      }
    }
  }

  // Lᵀ, by descending positions.
  const bool l_sparse = extend_reach(ws, [this](std::uint64_t k) {
    return std::span<const std::uint64_t>(l_row_cols_)
        .subspan(l_row_ptr_[k], l_row_ptr_[k + 1] - l_row_ptr_[k]);
  });
  if (l_sparse) {
    std::sort(ws.order.begin(), ws.order.end(), std::greater<>());
  } else {
    fall_back(ws, n, fell_back);
    ws.order.resize(n);
    std::iota(ws.order.rbegin(), ws.order.rend(), std::uint64_t{0});
  }
  for (const std::uint64_t k : ws.order) {
    ws.last_work += l_col_ptr_[k + 1] - l_col_ptr_[k];
    double s = v[k];
    for (std::uint64_t p = l_col_ptr_[k]; p < l_col_ptr_[k + 1]; ++p) {
      s -= l_values_[p] * v[l_row_idx_[p]];
    }
    v[k] = s;
  }

  if (fell_back) {
    for (std::uint64_t a = 0; a < n; ++a) {
      const std::uint64_t scaled_row = scale_perm_inv_[a];
      const double y = v[row_perm_inv_[scaled_row]];
      if (y != 0.0) out.push_back({a, y * row_scale_[scaled_row]});
    }
  } else {
    for (const std::uint64_t k : ws.pattern) {
      const double y = v[k];
      if (y == 0.0) continue;
      const std::uint64_t scaled_row = row_perm_[k];
      out.push_back({scale_perm_[scaled_row], y * row_scale_[scaled_row]});
    }
    sort_by_index(out);
  }
  session.finish();
  return {};
}

}  // namespace kelvo
