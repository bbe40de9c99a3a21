// Factorization, refactorization and the assembly of the sparse engine's stored state.
//
// The Markowitz result names rows and columns of A; the assembly renumbers both factors into
// pivot numbering and sorts them (L's columns by row, U's rows by column: every U entry of row i
// lies in a column >= i, so the diagonal comes first), then sizes every workspace once.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "lu/sparse_lu.hpp"

namespace kelvo {

namespace {

// Floor for `u_ref_`, so that reference stays positive even when U has no entries (n = 0).
constexpr double kSmallestNormal = 0x1p-1022;

// Scatters each k to the slot `perm[k]`: {2, 0, 1} gives {1, 2, 0}. The input must be a
// permutation of 0..size-1, because an entry out of range would write past the end of `inv`.
std::vector<std::uint64_t> inverse_of(std::span<const std::uint64_t> perm) {
  std::vector<std::uint64_t> inv(perm.size());
  for (std::uint64_t k = 0; k < perm.size(); ++k) inv[perm[k]] = k;
  return inv;
}

bool by_index(const LuEntry& a, const LuEntry& b) { return a.first < b.first; }

}  // namespace

Result<SparseLu> SparseLu::factor(const LuMatrix& b, const LuSymbolic& symbolic,
                                  const LuParams& params) {
  if (auto ok = params.validate(); !ok) return fail(std::move(ok.error()));
  // Only the dimension of `symbolic` is read here; the pivot order comes from the Markowitz
  // search.
  if (symbolic.n != b.n()) return fail(CoreError::dimension_mismatch(b.n(), symbolic.n));
  LuScalingFactors scaling;
  // A placeholder error, since the result needs some state before the branches; both of them
  // overwrite it or return.
  Result<MarkowitzFactors> factors = fail(CoreError::no_factor());
  if (params.scaling != LuScaling::None) {
    scaling = compute_lu_scaling(b, params.scaling);
    auto a = scale_sparse_columns(scaling, b);
    if (!a) return fail(std::move(a.error()));
    factors = markowitz_factor(*a, MarkowitzSettings::from(params));
  } else {
    scaling = identity_lu_scaling(b.n());
    factors = markowitz_factor(b, MarkowitzSettings::from(params));
  }
  if (!factors) return fail(std::move(factors.error()));
  SparseLu lu;
  lu.assemble(params, std::move(*factors), std::move(scaling));
  return lu;
}

// Builds a complete second engine and moves it over this one only on success, which is what keeps
// the old factor intact on error. The move also drops the eta lists, resets the growth to 1.0 and
// replaces the workspaces.
Result<void> SparseLu::refactor(const LuMatrix& b, const LuSymbolic& symbolic) {
  const LuParams params = params_;
  auto fresh = factor(b, symbolic, params);
  if (!fresh) return fail(std::move(fresh.error()));
  *this = std::move(*fresh);
  return {};
}

void SparseLu::assemble(const LuParams& params, MarkowitzFactors&& f, LuScalingFactors&& scaling) {
  // The dimension is read before `row_perm` is moved from below.
  const std::uint64_t n = f.row_perm.size();
  n_ = n;
  params_ = params;
  zero_ref_ = f.zero_ref;
  row_perm_ = std::move(f.row_perm);
  col_perm_ = std::move(f.col_perm);
  // Both inverses must exist before the loops below, which use them to renumber L and U.
  row_perm_inv_ = inverse_of(row_perm_);
  col_perm_inv_ = inverse_of(col_perm_);

  // L: rows of A → pivot numbers, each column sorted by row.
  l_col_ptr_ = std::move(f.l_col_ptr);
  l_row_idx_ = std::move(f.l_row_idx);
  l_values_ = std::move(f.l_values);
  std::vector<LuEntry> column;
  for (std::uint64_t k = 0; k < n; ++k) {
    column.clear();
    for (std::uint64_t p = l_col_ptr_[k]; p < l_col_ptr_[k + 1]; ++p) {
      // With `row_perm_` = {2, 0, 1}, a multiplier on row 1 of A moves to pivot row 2. Sorting
      // stays within one column, so the offsets in `l_col_ptr_` remain valid.
      column.push_back({row_perm_inv_[l_row_idx_[p]], l_values_[p]});
    }
    std::sort(column.begin(), column.end(), by_index);
    for (std::uint64_t q = 0; q < column.size(); ++q) {
      l_row_idx_[l_col_ptr_[k] + q] = column[q].first;
      l_values_[l_col_ptr_[k] + q] = column[q].second;
    }
  }

  // U: columns of A → pivot numbers, each row sorted by column (the diagonal comes first).
  u_rows_ = std::move(f.u_rows);
  double u_max = 0.0;
  for (auto& row : u_rows_) {
    for (auto& [col, value] : row) {
      col = col_perm_inv_[col];
      const double av = std::fabs(value);
      // The comparison is false for NaN, so a NaN entry never becomes the maximum.
      if (av > u_max) u_max = av;
    }
    std::sort(row.begin(), row.end(), by_index);
  }
  u_ref_ = std::fmax(u_max, kSmallestNormal);
  // Needs `n_` and the pivot-numbered columns, so it runs after the loop over U.
  rebuild_column_lists();

  if (params_.hyper_sparse_max_density > 0.0) {
    build_l_row_pattern();
    hyper_marks_.assign(n, 0);
  }
  scale_perm_ = std::move(scaling.scale_perm);
  row_scale_ = std::move(scaling.row_scale);
  col_scale_ = std::move(scaling.col_scale);
  scale_perm_inv_ = inverse_of(scale_perm_);
  // `scaling` has been moved from by now, so the test gets a temporary built from copies of the
  // members.
  trivial_scaling_ = is_trivial_lu_scaling(LuScalingFactors{scale_perm_, row_scale_, col_scale_});
  u_order_.resize(n);
  std::iota(u_order_.begin(), u_order_.end(), std::uint64_t{0});
  // A fresh U is triangular in pivot order itself, and the identity is its own inverse.
  u_pos_ = u_order_;
  work_.assign(n, 0.0);
  scratch_.assign(n, 0.0);
  spike_.assign(n, 0.0);
  acc_.assign(n, 0.0);
  comp_.assign(n, 0.0);
  update_marks_.assign(n, 0);
  touched_marks_.assign(n, 0);
  growth_ = 1.0;
}

void SparseLu::rebuild_column_lists() {
  std::vector<std::vector<std::uint64_t>> lists(n_);
  for (std::uint64_t i = 0; i < n_; ++i) {
    for (const auto& [j, value] : u_rows_[i]) {
      // Rows are visited in ascending order, so each list comes out ascending without a sort.
      if (j != i) lists[j].push_back(i);
    }
  }
  u_col_lists_.swap(lists);
}

// Transposes L's pattern by a counting sort. For n = 3 with entries in rows 1 and 2 of column 0
// and row 2 of column 1, the counts {0, 0, 1, 2} sum to the offsets {0, 0, 1, 3}, and the columns
// become {0, 0, 1}.
void SparseLu::build_l_row_pattern() {
  std::vector<std::uint64_t> ptr(n_ + 1, 0);
  // Row r is counted at r + 1, so the running sum leaves the start of row r in `ptr[r]`.
  for (std::uint64_t p = 0; p < l_row_idx_.size(); ++p) ++ptr[l_row_idx_[p] + 1];
  for (std::uint64_t i = 0; i < n_; ++i) ptr[i + 1] += ptr[i];
  std::vector<std::uint64_t> cols(ptr[n_]);
  // A separate write cursor per row; advancing `ptr` itself would lose the offsets.
  std::vector<std::uint64_t> fill(ptr.begin(), ptr.end() - 1);
  for (std::uint64_t k = 0; k < n_; ++k) {
    for (std::uint64_t p = l_col_ptr_[k]; p < l_col_ptr_[k + 1]; ++p) {
      cols[fill[l_row_idx_[p]]++] = k;
    }
  }
  l_row_ptr_.swap(ptr);
  l_row_cols_.swap(cols);
}

std::uint64_t SparseLu::factor_nnz() const noexcept {
  std::uint64_t total = l_values_.size();
  for (const auto& row : u_rows_) total += row.size();
  return total;
}

std::uint64_t SparseLu::eta_ops() const noexcept {
  std::uint64_t total = 0;
  for (const auto& list : eta_file_) total += list.size();
  return total;
}

std::optional<std::string> SparseLu::check_invariants() const {
  const std::uint64_t n = n_;
  // Sizes come first because the checks below index these vectors up to n.
  if (u_rows_.size() != n || u_order_.size() != n || u_pos_.size() != n ||
      u_col_lists_.size() != n) {
    return "stored vectors are not n long";
  }
  for (std::uint64_t p = 0; p < n; ++p) {
    // The range test must precede the lookup in `u_pos_`. Passing for every p also proves that no
    // pivot number appears twice.
    if (u_order_[p] >= n || u_pos_[u_order_[p]] != p) return "u_order and u_pos are not inverse";
  }
  std::vector<std::vector<std::uint64_t>> transpose(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto& row = u_rows_[i];
    if (row.empty() || row[0].first != i) {
      return "U row " + std::to_string(i) + " lacks its diagonal";
    }
    for (std::uint64_t q = 1; q < row.size(); ++q) {
      const std::uint64_t j = row[q].first;
      // The ascending test starts at the second off-diagonal entry, since the diagonal leads
      // whatever its column. Row 2 may thus hold columns 2, 0, 3 after updates, provided `u_pos_`
      // puts 0 and 3 behind 2.
      if (j >= n || (q > 1 && j <= row[q - 1].first) || j == i) {
        return "U row " + std::to_string(i) + " is not strictly ascending";
      }
      if (u_pos_[j] <= u_pos_[i])
        return "U entry (" + std::to_string(i) + ", " + std::to_string(j) +
               ") is not above the diagonal";
      transpose[j].push_back(i);
    }
  }
  // The comparison is order-sensitive, so a column list with the right rows out of ascending order
  // is also reported.
  if (transpose != u_col_lists_) return "column lists are not the transpose of the rows";
  auto all_zero = [](const auto& v) {
    // A NaN counts as dirty and -0.0 as clean. An empty vector passes, which covers `hyper_marks_`
    // when it was never sized.
    return std::all_of(v.begin(), v.end(), [](auto x) { return x == 0; });
  };
  if (!all_zero(spike_) || !all_zero(acc_) || !all_zero(comp_)) return "an update vector is dirty";
  if (!all_zero(update_marks_) || !all_zero(touched_marks_) || !all_zero(hyper_marks_)) {
    return "a mark array is dirty";
  }
  if (!all_zero(sparse_ws_.values) || !all_zero(sparse_ws_.marks)) return "sparse_ws is dirty";
  if (!touched_.empty() || !saved_rows_.empty() || !hyper_stack_.empty() || !hyper_reach_.empty() ||
      !spike_pattern_.empty() || !spike_stack_.empty() || !position_heap_.empty() ||
      !sparse_ws_.pattern.empty() || !sparse_ws_.stack.empty() || !sparse_ws_.order.empty()) {
    return "a work list is not empty";
  }
  return std::nullopt;
}

}  // namespace kelvo
