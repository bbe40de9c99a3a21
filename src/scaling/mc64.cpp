// The MC64 cost graph of a symmetric matrix and the matching driver with its trace line.
//
// The lower triangle is mirrored into a full pattern with logarithmic costs: column j's entry in
// row i costs ln(max_k |a_kj|) − ln|a_ij|, which is zero on the column's largest entries.
// Minimizing the sum of costs then maximizes the product of the matched magnitudes.
#include "scaling/mc64.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/format.hpp"
#include "base/stderr.hpp"
#include "scaling/hungarian_rows.hpp"
#include "scaling/uninit_array.hpp"

namespace kelvo {

namespace {

/// The matchings run in this process, numbering the trace lines. Only ever incremented.
std::atomic<std::uint64_t> g_mc64_calls{0};

bool trace_enabled() {
  const char* value = std::getenv("KELVO_MC64_TRACE");
  if (value == nullptr) return false;
  const std::string_view v(value);
  return v == "1" || v == "on";
}

}  // namespace

namespace {

/// The arrays of a cost graph with row indices of the chosen width, in vectors of the chosen
/// allocator (the public graph uses std::vector, the matching's own graph large arrays).
template <typename RowIndex, template <typename> class Alloc>
struct CostArrays {
  std::vector<std::uint64_t, Alloc<std::uint64_t>> col_ptr;
  std::vector<RowIndex, Alloc<RowIndex>> row_idx;
  std::vector<double, Alloc<double>> cost;
  std::vector<double> log_col_max;
};

/// Counts the non-zero entries of each full column into col_ptr[j + 1].
template <typename ColPtr>
void count_columns(const CscMatrix& matrix, ColPtr& col_ptr) {
  std::uint64_t* const count = col_ptr.data() + 1;
  for (std::uint64_t j = 0; j < matrix.n; ++j) {
    for (std::uint64_t p = matrix.col_ptr[j]; p < matrix.col_ptr[j + 1]; ++p) {
      if (matrix.values[p] == 0.0) continue;
      const std::uint64_t i = matrix.row_idx[p];
      ++count[j];
      if (i != j) ++count[i];
    }
  }
}

/// The cost graph; with `rows` (n fresh row states) also the assignment's row minima.
template <typename RowIndex, template <typename> class Alloc>
CostArrays<RowIndex, Alloc> build_costs(const CscMatrix& matrix,
                                        AssignmentRow<std::uint32_t>* rows = nullptr) {
  const std::uint64_t n = matrix.n;
  CostArrays<RowIndex, Alloc> g;
  g.col_ptr.assign(n + 1, 0);
  count_columns(matrix, g.col_ptr);
  for (std::uint64_t j = 0; j < n; ++j) g.col_ptr[j + 1] += g.col_ptr[j];
  const std::uint64_t nnz = g.col_ptr[n];
  // Every entry is written by the fill below before anything reads it.
  g.row_idx.resize(nnz);
  g.cost.resize(nnz);
  // −inf marks a column no entry has reached yet: no logarithm of a non-zero magnitude is −inf.
  g.log_col_max.assign(n, -INFINITY);
  double* const m = g.log_col_max.data();
  // A column's largest logarithm is taken as a scan of the finished column would take it: its
  // first entry, then any strictly larger one (a NaN first entry stays; a later NaN is passed
  // over). The fill meets every column's entries in row order, so it can take them on the way.
  // A logarithm that is a number exceeds the −inf of an untouched column, so "lg > old ? lg : old"
  // covers first entries too; it is a single max instruction rather than a branch, which the
  // predictor would lose (whether an entry raises its column's maximum is a coin toss). Only a
  // NaN logarithm, of a NaN entry, needs the first-entry test apart.
  auto arrive = [m](std::uint64_t c, double lg) {
    const double old = m[c];
    if (lg != lg) [[unlikely]] {
      if (old == -INFINITY) m[c] = lg;
      return;
    }
    m[c] = lg > old ? lg : old;
  };
  // The fill below advances next[j] = col_ptr[j] through column j, so that col_ptr[j] ends as the
  // start of column j + 1; shifting by one afterwards restores the starts without a copy.
  std::uint64_t* const next = g.col_ptr.data();
  // Filling columns in increasing order leaves every column sorted without a sort: column i first
  // receives its upper entries (rows j < i, from the columns j before it, in increasing j), then
  // its own lower entries (rows >= i, ascending in a valid matrix). So column j is complete once
  // its own entries are in: its costs, which hold the logarithms until then, are finished at
  // once, while the column is still in cache.
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t p = matrix.col_ptr[j]; p < matrix.col_ptr[j + 1]; ++p) {
      const double a = matrix.values[p];
      if (a == 0.0) continue;
      const std::uint64_t i = matrix.row_idx[p];
      const double lg = std::log(std::fabs(a));
      g.row_idx[next[j]] = static_cast<RowIndex>(i);
      g.cost[next[j]++] = lg;
      arrive(j, lg);
      if (i != j) {
        g.row_idx[next[i]] = static_cast<RowIndex>(j);
        g.cost[next[i]++] = lg;
        arrive(i, lg);
      }
    }
    // Column j starts where column j − 1, complete since the step before, ended.
    const std::uint64_t start = j == 0 ? 0 : next[j - 1];
    const double mj = m[j];
    for (std::uint64_t k = start; k < next[j]; ++k) g.cost[k] = mj - g.cost[k];
    // The assignment's row minima visit the columns in this same order, entries in row order.
    if (rows != nullptr) {
      for (std::uint64_t k = start; k < next[j]; ++k) {
        rows[g.row_idx[k]].take_if_cheaper(g.cost[k], j, k - start);
      }
    }
  }
  for (std::uint64_t j = n; j > 0; --j) g.col_ptr[j] = g.col_ptr[j - 1];
  g.col_ptr[0] = 0;
  return g;
}

}  // namespace

Mc64CostGraph mc64_build_costs(const CscMatrix& matrix) {
  CostArrays<std::uint64_t, std::allocator> a = build_costs<std::uint64_t, std::allocator>(matrix);
  Mc64CostGraph g;
  g.n = matrix.n;
  g.col_ptr = std::move(a.col_ptr);
  g.row_idx = std::move(a.row_idx);
  g.cost = std::move(a.cost);
  g.log_col_max = std::move(a.log_col_max);
  return g;
}

Mc64Matching mc64_matching(const CscMatrix& matrix) {
  if (matrix.n == 0) return {};
  g_mc64_calls.fetch_add(1, std::memory_order_relaxed);
  const bool trace = trace_enabled();
  const auto start = std::chrono::steady_clock::now();
  // Below 2^32 rows the graph keeps 32-bit row indices: less memory to fill and to search; the
  // build also takes the assignment's first step, sparing it a pass over the graph.
  std::vector<double> log_col_max;
  HungarianResult h;
  if (matrix.n <= kNarrowAssignmentMaxOrder) {
    NarrowAssignmentRows rows;
    rows.assign(matrix.n, AssignmentRow<std::uint32_t>::fresh());
    CostArrays<std::uint32_t, UninitAllocator> graph =
        build_costs<std::uint32_t, UninitAllocator>(matrix, rows.data());
    h = hungarian_match_after_row_minima(matrix.n, graph.col_ptr, graph.row_idx, graph.cost,
                                         std::move(rows));
    log_col_max = std::move(graph.log_col_max);
  } else {
    Mc64CostGraph graph = mc64_build_costs(matrix);
    h = hungarian_match(graph);
    log_col_max = std::move(graph.log_col_max);
  }
  if (trace) {
    constexpr double kNsPerMs = 1e6;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::string line = base::cat("[kelvo mc64] call #", mc64_call_count(), " n=", matrix.n,
                                 " nnz=", matrix.nnz(), " matching ");
    base::append_fixed(line, static_cast<double>(ns) / kNsPerMs, 1);
    line += " ms\n";
    base::write_stderr(line);
  }
  return Mc64Matching{std::move(h.matching), std::move(h.u), std::move(h.v), std::move(log_col_max),
                      h.n_matched};
}

std::uint64_t mc64_call_count() noexcept { return g_mc64_calls.load(std::memory_order_relaxed); }

}  // namespace kelvo
