// Elimination of the spike row after a column replacement, with the update's stability tests.
//
// After the spike has replaced column t and column t has moved to position `last`, row t still
// holds its old entries, some now left of its diagonal. They are eliminated in position order
// with the rows above them: a min-heap of positions hands out the leftmost entry, whose value is
// final because eliminating at position p only adds at positions after p. The row being built is
// kept as a two-part (compensated) sum so that a long chain of combinations stays accurate. With
// `update_pivot_search` a row whose diagonal is smaller than the value to eliminate is
// interchanged with row t instead. Each step becomes an eta record.
//
// Refusals: a row without a usable diagonal, a zero diagonal without interchange, a new diagonal
// that is not finite or at most zero_pivot_tol · zero_ref, growth above `max_growth`, and a NaN
// anywhere in the rows the update would leave in U (an overflowed two-sum turns into NaN, and a NaN
// entry would poison every later solve). The caller rolls U back after a refusal; this step
// returns its own workspace to rest on every path.
#include <algorithm>
#include <cmath>
#include <functional>

#include "base/scope_guard.hpp"
#include "lu/sparse_lu.hpp"

namespace kelvo {

namespace {

bool by_index(const LuEntry& a, const LuEntry& b) { return a.first < b.first; }

}  // namespace

std::vector<LuEntry> SparseLu::take_row_vector(std::vector<std::vector<LuEntry>>& pool) {
  if (pool.empty()) return {};
  std::vector<LuEntry> v = std::move(pool.back());
  pool.pop_back();
  v.clear();
  return v;
}

void SparseLu::add_to_spike_row(std::uint64_t j, double v, std::uint64_t last) {
  // Listed before marked or written, so the clean-up over `touched` misses nothing whatever
  // allocation fails.
  if (!touched_marks_[j]) {
    touched_.push_back(j);
    touched_marks_[j] = 1;
  }
  // Two-sum: the rounding error of acc + v, evaluated in exactly this order, joins comp.
  const double a = acc_[j];
  const double s = a + v;
  const double b = s - a;
  comp_[j] = ((v - b) + (a - (s - b))) + comp_[j];
  acc_[j] = s;
  if (u_pos_[j] < last && !update_marks_[j] && acc_[j] + comp_[j] != 0.0) {
    position_heap_.push_back(u_pos_[j]);
    update_marks_[j] = 1;
    std::push_heap(position_heap_.begin(), position_heap_.end(), std::greater<>());
  }
}

void SparseLu::clear_spike_row() noexcept {
  for (const std::uint64_t q : touched_) {
    acc_[q] = 0.0;
    comp_[q] = 0.0;
    touched_marks_[q] = 0;
    update_marks_[q] = 0;
  }
  touched_.clear();
  position_heap_.clear();
}

std::optional<SparseLu::SpikeRowResult> SparseLu::eliminate_spike_row(
    std::uint64_t t, std::uint64_t last, double spike_t, std::span<const std::uint64_t> affected) {
  base::ScopeGuard rest([this]() noexcept { clear_spike_row(); });
  const double tol = params_.zero_pivot_tol * zero_ref_;
  SpikeRowResult out{growth_};
  eta_scratch_.clear();
  interchanged_.clear();

  // Row t's old entries seed the spike row; its old diagonal is dropped.
  {
    std::vector<LuEntry> old_t = std::move(u_rows_[t]);
    u_rows_[t].clear();
    for (const auto& [j, v] : old_t) {
      if (j != t) add_to_spike_row(j, v, last);
    }
    // Column t sits at position last: the addition never enters the heap.
    add_to_spike_row(t, spike_t, last);
    row_pool_.push_back(std::move(old_t));
  }

  // The pairs of the spike row that are not zero, the given diagonal first.
  auto gather_row = [&](std::uint64_t diag_col, double diag_value) {
    std::vector<LuEntry> row = take_row_vector(row_pool_);
    row.push_back({diag_col, diag_value});
    for (const std::uint64_t q : touched_) {
      const double v = acc_[q] + comp_[q];
      if (q != diag_col && v != 0.0) row.push_back({q, v});  // NaN counts as nonzero
    }
    std::sort(row.begin() + 1, row.end(), by_index);
    return row;
  };

  while (!position_heap_.empty()) {
    std::pop_heap(position_heap_.begin(), position_heap_.end(), std::greater<>());
    const std::uint64_t p = position_heap_.back();
    position_heap_.pop_back();
    const std::uint64_t r = u_order_[p];
    update_marks_[r] = 0;
    const double val = acc_[r] + comp_[r];
    if (val == 0.0) continue;
    const auto& e = u_rows_[r];
    if (e.empty() || e[0].first != r || !std::isfinite(e[0].second)) return std::nullopt;
    const double d = e[0].second;

    if (params_.update_pivot_search && std::fabs(val) > std::fabs(d)) {
      // Row r takes the spike row's content; row t goes on from row r's old entries.
      std::vector<LuEntry> new_r = gather_row(r, val);
      const double m = d / val;
      eta_scratch_.push_back({kEtaSwap, r, t, 0.0});
      eta_scratch_.push_back({kEtaEliminate, t, r, m});
      for (std::uint64_t q = 1; q < new_r.size(); ++q) {
        acc_[new_r[q].first] = acc_[new_r[q].first] * (-m);
        comp_[new_r[q].first] = comp_[new_r[q].first] * (-m);
      }
      acc_[r] = 0.0;
      comp_[r] = 0.0;
      // Room for the old row first, so that once the new row stands the old one is kept for
      // the rollback whatever happens.
      const bool is_affected = std::binary_search(affected.begin(), affected.end(), r);
      if (is_affected) {
        save_pool_.reserve(save_pool_.size() + 1);
      } else {
        saved_rows_.reserve(saved_rows_.size() + 1);
      }
      std::vector<LuEntry> old_r = std::move(u_rows_[r]);
      u_rows_[r] = std::move(new_r);
      std::vector<LuEntry>* kept;
      if (is_affected) {
        save_pool_.push_back(std::move(old_r));
        kept = &save_pool_.back();
      } else {
        saved_rows_.emplace_back(r, std::move(old_r));
        kept = &saved_rows_.back().second;
      }
      for (const auto& [j, v] : *kept) {
        if (j != r) add_to_spike_row(j, v, last);
      }
      interchanged_.push_back(r);
      continue;
    }

    if (d == 0.0) return std::nullopt;
    const double m = val / d;
    eta_scratch_.push_back({kEtaEliminate, t, r, m});
    acc_[r] = 0.0;
    comp_[r] = 0.0;
    for (std::uint64_t q = 1; q < e.size(); ++q) {
      add_to_spike_row(e[q].first, (-m) * e[q].second, last);
    }
  }

  const double x = acc_[t] + comp_[t];
  if (!std::isfinite(x) || !(std::fabs(x) > tol)) return std::nullopt;
  u_rows_[t] = gather_row(t, x);

  // Growth over every row the update leaves changed; a NaN there is refused outright.
  double largest = 0.0;
  auto scan = [&](std::uint64_t i) {
    for (const auto& [j, v] : u_rows_[i]) {
      if (std::isnan(v)) return false;
      const double av = std::fabs(v);
      if (av > largest) largest = av;
    }
    return true;
  };
  for (const std::uint64_t i : affected) {
    if (!scan(i)) return std::nullopt;
  }
  for (const std::uint64_t i : interchanged_) {
    if (!scan(i)) return std::nullopt;
  }
  const double ratio = largest / u_ref_;
  if (!std::isnan(ratio) && ratio > out.growth) out.growth = ratio;
  if (out.growth > params_.max_growth) return std::nullopt;
  return out;
}

}  // namespace kelvo
