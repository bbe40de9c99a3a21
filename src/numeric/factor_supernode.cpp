#include "numeric/factor_supernode.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/format.hpp"
#include "base/require.hpp"
#include "base/saturate.hpp"
#include "base/stderr.hpp"
#include "dense/front/factor_front.hpp"
#include "dense/front/factor_front_sqd.hpp"
#include "dense/kernels/kernel_knobs.hpp"
#include "dense/matrix.hpp"
#include "numeric/front_assembly.hpp"
#include "numeric/monotonic_clock.hpp"
#include "processor/upper_state.hpp"

namespace kelvo {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000u;

/// A front of at most this share of the front buffer's current entries takes the small buffer.
constexpr std::uint64_t kSmallFrontShare = 4;

[[noreturn, gnu::cold, gnu::noinline]] void stop_no_place(std::uint64_t s, std::uint64_t row,
                                                          const char* source) {
  base::stop(base::cat("factor_supernode: ", source, " entry in row ", row,
                       " has no place in the front of supernode ", s));
}

[[noreturn, gnu::cold, gnu::noinline]] void stop_out_of_range(const char* what, std::uint64_t i,
                                                              std::uint64_t len) {
  base::stop(base::cat("factor_supernode: ", what, " index ", i, " out of range for length ", len));
}

inline void check_index(const char* what, std::uint64_t i, std::uint64_t len) {
  if (i >= len) [[unlikely]]
    stop_out_of_range(what, i, len);
}

SupernodeFactor empty_factor(std::uint64_t first_col, const FrontParams& params) {
  SupernodeFactor out;
  out.first_col = first_col;
  out.front.zero_tol = params.zero_tol;
  out.front.zero_tol_sq = params.zero_tol_sq;
  return out;
}

/// The front's rows when they must be gathered: own columns, delayed columns in children order,
/// then the sorted rows beyond the supernode reached by its columns or its children's blocks.
void gather_rows(const SymbolicSupernode& sn, const SymmetricPattern& pattern,
                 std::span<std::optional<ContributionBlock>> slots, NumericWorkspace& ws,
                 std::vector<std::uint64_t>& rows) {
  const std::uint64_t f = sn.first_col;
  const std::uint64_t end = f + sn.ncol;
  if (ws.marks.size() < pattern.n) ws.marks.resize(pattern.n, 0);
  ws.delayed_rows.clear();
  ws.extra_rows.clear();
  for (std::uint64_t c : sn.children) {
    const auto& block = slots[c];
    if (!block) continue;
    ws.delayed_rows.insert(ws.delayed_rows.end(), block->rows.begin(),
                           block->rows.begin() + static_cast<std::ptrdiff_t>(block->n_delayed));
  }
  const auto mark_new = [&](std::uint64_t r) {
    check_index("row", r, ws.marks.size());
    if (ws.marks[r] != 0) return;
    ws.marks[r] = 1;
    ws.extra_rows.push_back(r);
  };
  for (std::uint64_t c = f; c < end; ++c) ws.marks[c] = 1;
  for (std::uint64_t r : ws.delayed_rows) ws.marks[r] = 1;
  for (std::uint64_t c = f; c < end; ++c) {
    for (std::uint64_t k = pattern.col_ptr[c]; k < pattern.col_ptr[c + 1]; ++k) {
      if (pattern.row_idx[k] >= end) mark_new(pattern.row_idx[k]);
    }
  }
  for (std::uint64_t c : sn.children) {
    const auto& block = slots[c];
    if (!block) continue;
    for (std::uint64_t i = block->n_delayed; i < block->size; ++i) {
      if (block->rows[i] >= end) mark_new(block->rows[i]);
    }
  }
  std::sort(ws.extra_rows.begin(), ws.extra_rows.end());
  rows.clear();
  rows.reserve(sn.ncol + ws.delayed_rows.size() + ws.extra_rows.size());
  for (std::uint64_t c = f; c < end; ++c) rows.push_back(c);
  rows.insert(rows.end(), ws.delayed_rows.begin(), ws.delayed_rows.end());
  rows.insert(rows.end(), ws.extra_rows.begin(), ws.extra_rows.end());
  for (std::uint64_t r : rows) ws.marks[r] = 0;
}

/// Writes the scaled entries of the supernode's own columns of A′ into the front.
void assemble_original(std::uint64_t s, std::uint64_t ncol, const std::vector<std::uint64_t>& rows,
                       const CscMatrix& permuted, std::span<const double> scaling,
                       const std::vector<std::uint64_t>& row_map, DenseMatrix& front) {
  for (std::uint64_t j = 0; j < ncol; ++j) {
    const std::uint64_t c = rows[j];
    check_index("column", c, permuted.n);
    const double sc = scaling[c];
    for (std::uint64_t k = permuted.col_ptr[c]; k < permuted.col_ptr[c + 1]; ++k) {
      const std::uint64_t r = permuted.row_idx[k];
      const std::uint64_t i = row_map[r];
      if (i == kNoLocalRow) [[unlikely]]
        stop_no_place(s, r, "matrix");
      const double v = (permuted.values[k] * scaling[r]) * sc;
      if (i >= j) {
        front.at(i, j) = v;
      } else {
        front.at(j, i) = v;
      }
    }
  }
}

/// The spent value buffer the next contribution block will be built in: the larger of the two, so
/// that the block of a large child is recycled whatever its place in the children list. A front's
/// block is usually close to its largest child's in size; a fresh allocation of that size would
/// have to be paged in again. The other one goes to the workspace's release, if it has one.
void keep_larger_spare(NumericWorkspace& ws, std::vector<double> spent) {
  std::optional<std::vector<double>>& spare = ws.front_ws.spare_contrib;
  if (!spare) {
    spare = std::move(spent);
    return;
  }
  if (spare->capacity() < spent.capacity()) std::swap(*spare, spent);
  if (ws.release_storage) ws.release_storage(std::move(spent));
}

/// Adds every child's block into the front and recycles its value storage.
void assemble_children(std::uint64_t s, const SymbolicSupernode& sn,
                       std::span<std::optional<ContributionBlock>> slots, NumericWorkspace& ws,
                       DenseMatrix& front, std::uint64_t split_min_entries) {
  std::vector<std::uint64_t>& local = ws.extra_rows;  // free once the rows are known
  for (std::uint64_t c : sn.children) {
    std::optional<ContributionBlock> taken = std::move(slots[c]);
    slots[c].reset();
    if (!taken) continue;
    ContributionBlock& b = *taken;
    const std::uint64_t m = b.size;
    std::uint64_t m2 = 0;
    KELVO_REQUIRE(b.rows.size() == m && !__builtin_mul_overflow(m, m, &m2) && b.values.size() == m2,
                  "factor_supernode: malformed contribution block");
    local.clear();
    for (std::uint64_t r : b.rows) {
      check_index("row", r, ws.row_map.size());
      const std::uint64_t li = ws.row_map[r];
      if (li == kNoLocalRow) [[unlikely]]
        stop_no_place(s, r, "contribution");
      local.push_back(li);
    }
    std::vector<std::uint64_t>& run_end = ws.run_end;
    run_end.resize(m);
    for (std::uint64_t j = m; j-- > 0;) {
      run_end[j] = j + 1 < m && local[j + 1] == local[j] + 1 ? run_end[j + 1] : j + 1;
    }
    add_block(front, b, local, run_end, split_min_entries);
    keep_larger_spare(ws, std::move(b.values));
  }
}

}  // namespace

std::string sn_trace_line(std::uint64_t s, std::uint64_t exp_ncol, std::uint64_t n_del_in,
                          bool may_delay, bool cb, const FrontFactor& front,
                          std::uint64_t elapsed_ns) {
  const double seconds = static_cast<double>(elapsed_ns / kNsPerSecond);
  const double nanos = static_cast<double>(elapsed_ns % kNsPerSecond);
  const double ms = (seconds + nanos / 1e9) * 1000.0;
  std::string line = base::cat(
      "[sn-trace] sn=", s, " nrow=", front.nrow, " exp_ncol=", exp_ncol, " elim=", exp_ncol,
      " n_del_in=", n_del_in, " may_del=", may_delay ? "true" : "false",
      " cb=", cb ? "true" : "false", " nelim=", front.nelim, " n_del_out=", front.n_del_out,
      " rook_rescues=", front.rook_rescues, " pos=", front.pos, " neg=", front.neg,
      " zero=", front.zero, " ms=");
  base::append_fixed(line, ms, 3);
  line.push_back('\n');
  return line;
}

Result<SupernodeFactor> factor_supernode(std::uint64_t s, const SymbolicAnalysis& analysis,
                                         const CscMatrix& permuted, const SymmetricPattern& pattern,
                                         std::span<const double> scaling,
                                         const std::vector<bool>& is_root,
                                         const SolverOptions& options, NumericWorkspace& ws,
                                         std::span<std::optional<ContributionBlock>> slots) {
  const std::uint64_t n_snodes = analysis.supernodes.size();
  check_index("supernode", s, n_snodes);
  KELVO_REQUIRE(is_root.size() == n_snodes && slots.size() == n_snodes,
                "factor_supernode: root flags and slots need one entry per supernode");
  const SymbolicSupernode& sn = analysis.supernodes[s];
  const std::uint64_t f = sn.first_col;
  const bool front_buffer_zeroed = std::exchange(ws.front_buffer_zeroed, false);
  if (sn.ncol == 0 || sn.nrow == 0) return empty_factor(f, options);

  std::uint64_t n_del_in = 0;
  for (std::uint64_t c : sn.children) {
    check_index("child", c, n_snodes);
    if (slots[c]) n_del_in += slots[c]->n_delayed;
  }
  const std::uint64_t exp_ncol = sn.ncol + n_del_in;
  const bool over = n_del_in > sn.delay_capacity;
  const bool root = is_root[s];
  if (over && !options.cascade_break_ratio.has_value() && !root) {
    return fail(CoreError::delay_budget_exceeded(s, n_del_in, sn.delay_capacity));
  }

  std::vector<std::uint64_t> rows;
  const std::span<const std::uint64_t> static_rows = s + 1 < analysis.static_row_ptr.size()
                                                         ? analysis.static_rows_of(s)
                                                         : std::span<const std::uint64_t>{};
  if (n_del_in == 0 && options.use_static_rows && !static_rows.empty()) {
    rows.assign(static_rows.begin(), static_rows.end());
  } else {
    gather_rows(sn, pattern, slots, ws, rows);
  }
  const std::uint64_t nrow = rows.size();
  KELVO_REQUIRE(
      scaling.size() >= pattern.n && ws.row_map.size() >= pattern.n && permuted.n <= pattern.n,
      "factor_supernode: scaling or row map shorter than the order");
  for (std::uint64_t k = 0; k < nrow; ++k) {
    check_index("row", rows[k], ws.row_map.size());
    ws.row_map[rows[k]] = k;
  }

  // A front much smaller than the last one in the front buffer goes to the small buffer. The large
  // one then keeps its size, and the next large front zeroes only its lower triangle, in parallel
  // chunks when large; a vector shrunk to the small front would, as it grows back, write zeros
  // over all of its new entries on this thread alone.
  const bool small = base::saturating_mul(nrow, nrow) <= ws.front_buffer.size() / kSmallFrontShare;
  std::vector<double>& storage = small ? ws.small_front_buffer : ws.front_buffer;
  // Large fronts near the root are zeroed and receive their children's blocks on the whole pool.
  const std::uint64_t split_min_entries = assembly_split_threshold(options.intra_front);
  DenseMatrix front =
      zeroed_front(std::move(storage), nrow, split_min_entries, front_buffer_zeroed && !small);
  storage = {};
  assemble_original(s, sn.ncol, rows, permuted, scaling, ws.row_map, front);
  assemble_children(s, sn, slots, ws, front, split_min_entries);

  const bool cb = over && options.cascade_break_ratio.has_value() && options.delay_allowed && !root;
  const bool may_delay = !cb && options.delay_allowed && !root;
  FrontParams params = options;
  if (cb) {
    params.zero_pivot = options.cascade_break_eps.has_value()
                            ? ZeroPivotPolicy::replace(*options.cascade_break_eps)
                            : ZeroPivotPolicy::zero();
  }

  const bool trace = trace_supernode_enabled();
  const std::uint64_t start = trace ? monotonic_ns() : 0;
  Result<FrontFactor> factored =
      options.sqd_mode ? factor_front_sqd(front, exp_ncol, options)
                       : factor_front(front, exp_ncol, may_delay, params, ws.front_ws);
  // The kernels may leave the upper register halves in use, which slows every SSE instruction
  // after them until they are cleared.
  clear_upper_state();
  if (!factored) return fail(std::move(factored.error()));
  FrontFactor& ff = *factored;
  if (trace) {
    base::write_stderr(
        sn_trace_line(s, exp_ncol, n_del_in, may_delay, cb, ff, monotonic_ns() - start));
  }
  storage = std::move(front.data);

  if (ff.ncb > 0) {
    ContributionBlock block;
    block.rows.resize(ff.ncb);
    for (std::uint64_t i = 0; i < ff.ncb; ++i) block.rows[i] = rows[ff.perm[ff.nelim + i]];
    block.values = std::move(ff.contrib);
    block.size = ff.ncb;
    block.n_delayed = ff.n_del_out;
    slots[s] = std::move(block);
  }
  ff.contrib = {};
  for (std::uint64_t r : rows) ws.row_map[r] = kNoLocalRow;

  SupernodeFactor out;
  out.first_col = f;
  out.exp_ncol = exp_ncol;
  out.nelim = ff.nelim;
  out.n_del_in = n_del_in;
  out.nrow = nrow;
  out.pos = ff.pos;
  out.neg = ff.neg;
  out.zero = ff.zero;
  out.cb = cb;
  out.front = std::move(ff);
  out.rows = std::move(rows);
  return out;
}

}  // namespace kelvo
