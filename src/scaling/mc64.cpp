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
#include <optional>
#include <string>
#include <string_view>

#include "base/format.hpp"
#include "base/stderr.hpp"
#include "base/uninit_allocator.hpp"
#include "scaling/hungarian_rows.hpp"
#include "scaling/log_kernels.hpp"
#include "scaling/narrow_cost_graph.hpp"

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

/// Counts the non-zero entries of each full column into count[j] (`count` indexes zeroed
/// counters: a pointer or a view); `visit(j)` is called for every column j, in increasing order.
///
/// A stored entry (i, j) counts once in column i (its mirror, or itself on the diagonal) and, off
/// the diagonal, once in column j. The columns are taken in blocks: one loop over all entries of
/// the block adds the first kind, then one step per column adds the second kind, the column's
/// length less its diagonal entry. A loop over each column's few entries would end in a branch the
/// predictor misses about once per column. Stored zeros count as absent: the loops count them
/// first, and a last pass, run only when the matrix stores a zero, takes them out again.
template <typename Counts, typename Visit>
void count_columns(const CscMatrix& matrix, Counts count, Visit&& visit) {
  constexpr std::uint64_t kBlock = 4096;
  const std::uint64_t n = matrix.n;
  const std::uint64_t* const ptr = matrix.col_ptr.data();
  const std::uint64_t* const row = matrix.row_idx.data();
  const double* const value = matrix.values.data();
  bool stored_zero = false;
  for (std::uint64_t j0 = 0; j0 < n; j0 += kBlock) {
    const std::uint64_t j1 = n - j0 < kBlock ? n : j0 + kBlock;
    for (std::uint64_t p = ptr[j0]; p < ptr[j1]; ++p) {
      stored_zero |= value[p] == 0.0;
      ++count[row[p]];
    }
    for (std::uint64_t j = j0; j < j1; ++j) {
      visit(j);
      const std::uint64_t len = ptr[j + 1] - ptr[j];
      // In a valid matrix the diagonal entry, when stored, is the column's first.
      const bool diagonal = len != 0 && row[ptr[j]] == j;
      count[j] += len - static_cast<std::uint64_t>(diagonal);
    }
  }
  if (!stored_zero) return;
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t p = ptr[j]; p < ptr[j + 1]; ++p) {
      if (value[p] != 0.0) continue;
      --count[row[p]];
      if (row[p] != j) --count[j];
    }
  }
}

/// Places the logarithm g = ln|a_ij| of every non-zero entry in column j and, mirrored, in column
/// i (`place(column, row, g)`), taking each column's largest logarithm into `m` (n values, set to
/// −inf by the caller). Columns are filled in increasing order, which leaves every column sorted
/// without a sort: column i first receives its upper entries (rows j < i, from the columns j
/// before it, in increasing j), then its own lower entries (rows >= i, ascending in a valid
/// matrix). So column j is complete once its own entries are in: `finish(j)` is then called, while
/// the column is still in cache, to turn its logarithms into costs.
template <typename Place, typename Finish>
void fill_columns(const CscMatrix& matrix, double* m, Place&& place, Finish&& finish) {
  // −inf marks a column no entry has reached yet: no logarithm of a non-zero magnitude is −inf.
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
  // The logarithms are taken a chunk of stored entries at a time, across column boundaries, by
  // the vector loop; the placing loop then reads them from the chunk, which stays in cache.
  // Stored zeros get a logarithm too (−inf), which is never read. The placing loop waits on
  // cache misses (its mirrored entries land all over the graph) while the logarithm is pure
  // arithmetic: a chunk small enough for both to sit in the processor's reordering window at once
  // lets the one run in the other's shadow. 64 entries measured best (256 lost the gain).
  constexpr std::uint64_t kLogChunk = 64;
  alignas(32) double logs[kLogChunk];
  const LogMagnitudesKernel log_magnitudes = log_magnitudes_kernel();
  const std::uint64_t nnz = matrix.values.size();
  std::uint64_t chunk_begin = 0;
  std::uint64_t chunk_end = 0;
  for (std::uint64_t j = 0; j < matrix.n; ++j) {
    for (std::uint64_t p = matrix.col_ptr[j]; p < matrix.col_ptr[j + 1]; ++p) {
      if (p >= chunk_end) {
        chunk_begin = p;
        chunk_end = nnz - p < kLogChunk ? nnz : p + kLogChunk;
        log_magnitudes(matrix.values.data() + p, logs, chunk_end - p);
      }
      const double a = matrix.values[p];
      if (a == 0.0) continue;
      const std::uint64_t i = matrix.row_idx[p];
      const double lg = logs[p - chunk_begin];
      place(j, i, lg);
      arrive(j, lg);
      if (i != j) {
        place(i, j, lg);
        arrive(i, lg);
      }
    }
    finish(j);
  }
}

/// The cost graph in compressed columns.
Mc64CostGraph build_csr_costs(const CscMatrix& matrix) {
  const std::uint64_t n = matrix.n;
  Mc64CostGraph g;
  g.n = n;
  g.col_ptr.assign(n + 1, 0);
  count_columns(matrix, g.col_ptr.data() + 1, [](std::uint64_t) {});
  for (std::uint64_t j = 0; j < n; ++j) g.col_ptr[j + 1] += g.col_ptr[j];
  const std::uint64_t nnz = g.col_ptr[n];
  g.row_idx.resize(nnz);
  g.cost.resize(nnz);
  g.log_col_max.assign(n, -INFINITY);
  const double* const m = g.log_col_max.data();
  // The fill advances next[j] = col_ptr[j] through column j, so that col_ptr[j] ends as the start
  // of column j + 1; shifting by one afterwards restores the starts without a copy.
  std::uint64_t* const next = g.col_ptr.data();
  fill_columns(
      matrix, g.log_col_max.data(),
      [&](std::uint64_t c, std::uint64_t row, double lg) {
        g.row_idx[next[c]] = row;
        g.cost[next[c]++] = lg;
      },
      [&](std::uint64_t j) {
        // Column j starts where column j − 1, complete since the step before, ended.
        const std::uint64_t start = j == 0 ? 0 : next[j - 1];
        for (std::uint64_t k = start; k < next[j]; ++k) g.cost[k] = m[j] - g.cost[k];
      });
  for (std::uint64_t j = n; j > 0; --j) g.col_ptr[j] = g.col_ptr[j - 1];
  g.col_ptr[0] = 0;
  return g;
}

/// The matching's own cost graph, with the assignment's row minima taken in `rows` (n row states,
/// made fresh here) and the column maxima in `log_col_max`; none when the graph would not be
/// addressable by 32-bit starts. The order is at most kNarrowAssignmentMaxOrder, so that a column's
/// count, at most n, fits in 32 bits.
std::optional<NarrowCostGraph> build_narrow_costs(const CscMatrix& matrix,
                                                  AssignmentRow<std::uint32_t>* rows,
                                                  std::vector<double>& log_col_max) {
  const std::uint64_t n = matrix.n;
  NarrowCostGraph g;
  g.record.assign(n + 1, ColumnRecord{0, 0});
  ColumnRecord* const rec = g.record.data();
  // The count goes to `matched`, which then counts the entries placed during the fill.
  {
    // A view of the counts as a plain array for count_columns.
    struct CountOf {
      ColumnRecord* r;
      std::uint32_t& operator[](std::uint64_t j) const { return r[j].matched; }
    };
    // The row states are made fresh on the way, sparing them a pass of their own: the fill, which
    // takes the row minima, starts after the count.
    count_columns(matrix, CountOf{rec},
                  [rows](std::uint64_t j) { rows[j] = AssignmentRow<std::uint32_t>::fresh(); });
  }
  // The starts are the prefix sums of the counts; should they pass 2^32, the ones written are
  // wrong but the graph is given up.
  std::uint64_t nnz = 0;
  for (std::uint64_t j = 0; j < n; ++j) {
    rec[j].start = static_cast<std::uint32_t>(nnz);
    nnz += rec[j].matched;
    rec[j].matched = 0;
  }
  if (!NarrowCostGraph::addressable(nnz)) return std::nullopt;
  rec[n].start = static_cast<std::uint32_t>(nnz);
  // Every entry is written by the fill before anything reads it.
  g.row_idx.resize(nnz);
  g.cost.resize(nnz);
  log_col_max.assign(n, -INFINITY);
  const double* const m = log_col_max.data();
  fill_columns(
      matrix, log_col_max.data(),
      [&](std::uint64_t c, std::uint64_t row, double lg) {
        const std::uint64_t k = rec[c].start + rec[c].matched++;
        g.row_idx[k] = static_cast<std::uint32_t>(row);
        g.cost[k] = lg;
      },
      [&](std::uint64_t j) {
        const std::uint64_t start = rec[j].start;
        const std::uint64_t len = rec[j + 1].start - start;
        double* const cost = g.cost.data() + start;
        const std::uint32_t* const row = g.row_idx.data() + start;
        const double mj = m[j];
        // The assignment's row minima visit the columns in this same order, entries in row order.
        for (std::uint64_t k = 0; k < len; ++k) {
          cost[k] = mj - cost[k];
          rows[row[k]].take_if_cheaper(cost[k], j, k);
        }
        rec[j].matched = NarrowCostGraph::kNone;
      });
  return g;
}

}  // namespace

Mc64CostGraph mc64_build_costs(const CscMatrix& matrix) { return build_csr_costs(matrix); }

Mc64Matching mc64_matching(const CscMatrix& matrix) {
  if (matrix.n == 0) return {};
  g_mc64_calls.fetch_add(1, std::memory_order_relaxed);
  const bool trace = trace_enabled();
  const auto start = std::chrono::steady_clock::now();
  // Below 2^31 rows and 2^32 entries the graph keeps 32-bit rows and per-column records: less
  // memory to fill and to search; the build also takes the assignment's first step, sparing it a
  // pass over the graph.
  std::vector<double> log_col_max;
  HungarianResult h;
  bool done = false;
  if (matrix.n <= kNarrowAssignmentMaxOrder) {
    NarrowAssignmentRows rows;
    rows.resize(matrix.n);
    std::optional<NarrowCostGraph> packed = build_narrow_costs(matrix, rows.data(), log_col_max);
    if (packed) {
      h = hungarian_match_after_row_minima(matrix.n, *packed, std::move(rows));
      done = true;
    }
  }
  if (!done) {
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
