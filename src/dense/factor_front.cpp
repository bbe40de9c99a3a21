// The front factorization drivers: the column-by-column path, the blocked path (panels with lazy
// column updates and inline decisions, pivot steps, and trailing updates that carry the pivots of
// many panels and steps, optionally split into parallel column chunks, whose chunks beyond the
// next panel run behind it and the panels and steps after it), and the assembly of the result.
//
// Invariants between decisions: the pending pivots are positions pend.k0 … k−1; every entry from
// column k on holds the Schur complement of the pivots before pend.k0 and of the first h pending
// ones, where h = max(col_held[c], row_held[r]) for entry (r, c), except in the columns that the
// chunks of an older set of pending pivots (`back`) have not finished yet, which nothing reads or
// writes until they have (`wait_behind_through`); positions last … ncol−1 hold the
// delayed columns; `subdiag` is zero except at the first column of each accepted 2×2 pair. A
// column or row is brought up to date just before it is read: a panel's columns as it reaches
// them (then its own earlier pivots, as before), row and column r of a distant pivot candidate
// for its row maximum (the row into a buffer), and all of both lines before an interchange. When
// the count reaches the limit and at the end, one packed pass applies the rest (the pivot steps
// of the last few columns join the pending pivots too): MAX_N_ELIM bounds the pending pivots plus
// one panel.
//
// None of this changes a bit. The packed update forms each entry's products, sums and
// differences in pivot order whatever the pivots one pass carries, and every catch-up repeats
// that arithmetic. Only interchanges need care, since they move entries between the row and
// column roles that the products depend on (x·(d·y) ≠ y·(d·x) bitwise): both lines are brought up
// to date at their old places first, so whatever moves is complete, and the interchanged row keeps
// a count of its own for the columns that still lack the update. Decisions read exactly the values
// an immediate update would give; only the rook search, which may read any eligible column, makes
// the pending update run first.
#include "dense/factor_front.hpp"

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/format.hpp"
#include "base/require.hpp"
#include "base/saturate.hpp"
#include "dense/catch_up_kernels.hpp"
#include "dense/kernel_knobs.hpp"
#include "dense/packed_tiles.hpp"
#include "dense/parallel_chunks.hpp"
#include "dense/panel_update.hpp"
#include "dense/pivot_step.hpp"
#include "dense/row_kernels.hpp"
#include "dense/swaps.hpp"
#include "dense/update_kernels.hpp"
#include "base/sanitizer_edges.hpp"

namespace kelvo {

namespace {

/// Fewer undecided columns than this go column by column.
constexpr std::uint64_t kMinPanelColumns = 8;
/// Fronts of this order with every column fully summed take the column-by-column path and its
/// leading-dimension-32 kernels.
constexpr std::uint64_t kBlock32 = 32;
/// An L entry above this magnitude marks the factor as needing refinement.
constexpr double kLargeMultiplier = 1e6;
/// Trailing columns at or beyond which an update is split into chunks, however few its pivots.
/// The update touches the whole trailing triangle (m²/2 entries, over 131072 here) even for one
/// pivot, and updates taken at once on indefinite fronts carry only two or three pivots (the pivot
/// steps stop most panels early). Left whole, those thin updates kept large fronts on one thread.
constexpr std::uint64_t kIntraFrontMinColumns = 512;
/// Pivots whose trailing update may wait, merged into one pass over the trailing matrix: one per
/// kRowsPerPendingPivot rows of the front, from kMinPendingPivots to kMaxPendingPivots. Most
/// panels of an indefinite front stop after two or three pivots (a 2×2 pivot with a distant row
/// goes to a pivot step), so passes that carry one panel and one step each stream the whole
/// trailing matrix of a large front for a handful of pivots. A small front stays in cache, where
/// those passes cost less than bringing rows and columns up to date ahead of them. In between, a
/// front of about a thousand rows no longer fits a core's own cache and each pass streams it from
/// the shared one: there a pass carrying a pivot per 48 rows beats one per 64.
constexpr std::uint64_t kRowsPerPendingPivot = 48;
constexpr std::uint64_t kMinPendingPivots = 2;
constexpr std::uint64_t kMaxPendingPivots = 32;
/// Columns brought up to date together at the start of a panel while pivots are pending.
constexpr std::uint64_t kCatchUpColumns = CATCH_UP_MAX_COLUMNS;
/// Columns per chunk of a sequential pending update: the entries saved around it are still in
/// cache when they are restored.
constexpr std::uint64_t kFlushColumns = 256;
/// Chunks per thread of a split update. The chunks are equally wide but cover a triangle, so the
/// first ones hold several times the work of the last; finer chunks let the threads even out the
/// end of an update. Packing costs nothing extra: the L rows are packed once per update and each
/// column's weights once whatever its chunk.
constexpr std::uint64_t kChunksPerThread = 8;

/// A front entry (r, c) and the value it had.
struct SavedEntry {
  std::uint64_t r = 0;
  std::uint64_t c = 0;
  double v = 0.0;
};

/// The buffers of the catch-ups of one thread: saved entries around updates that must not reach
/// them twice, a row's values and counts, the weights of `direct_catch_up` and packing buffers.
struct CatchUpScratch {
  std::vector<double> row_buf;
  std::vector<std::uint8_t> row_h;
  std::vector<double> saved;
  std::vector<std::pair<std::uint64_t, double>> saved_entries;
  std::vector<std::uint64_t> saved_cols;
  std::vector<SavedEntry> saved_fixes;
  std::vector<SavedEntry> row_fixes;
  /// Weight of column j for pivot t at j·MAX_N_ELIM + t.
  std::array<double, kCatchUpColumns * MAX_N_ELIM> weights0{};
  std::array<double, kCatchUpColumns * MAX_N_ELIM> weights1{};
  std::array<CatchUpStep, MAX_N_ELIM> steps{};
  PackBuffers pack;
};

using ChunkScratch = tbb::enumerable_thread_specific<CatchUpScratch>;

/// A split update's fixed partition of m columns: `count` chunks of `width` columns (the last
/// one shorter), a few per thread of the current arena. The width is a whole number of packed
/// tiles, so that every chunk starts on a tile of the rows packed once for the update.
struct ChunkList {
  std::uint64_t width = 0;
  std::uint64_t count = 0;
};

/// The column chunks of a split pending update: `list` from column c0 on, with the pending L rows
/// packed from row packed_row0 (c0 − packed_row0 a multiple of 8).
struct PendingChunks {
  ChunkList list;
  std::uint64_t c0 = 0;
  std::uint64_t packed_row0 = 0;
};

/// A set of pending pivots: positions k0 … k0+count−1, whose trailing update is still owed by
/// every column from k on that does not hold it (see `col_held`).
struct PendingPivots {
  std::uint64_t k0 = 0;
  std::uint64_t count = 0;
  /// D's diagonal of the pending pivots, then of the panel's when an immediate update runs.
  std::array<double, MAX_N_ELIM> d{};
  /// How many of the pending pivots (the first ones) column c holds in all its rows, and row r in
  /// all its entries (r, c) with c ≥ k; entry (r, c) holds max(col_held[c], row_held[r]). A row
  /// count is set only for a row brought up to date before an interchange, whose entries then
  /// sit in columns that lack the update.
  std::vector<std::uint8_t> col_held;
  std::vector<std::uint8_t> row_held;
  /// The columns and rows with a nonzero count.
  std::vector<std::uint64_t> held_cols;
  std::vector<std::uint64_t> held_rows;
  /// The entries (r, c), c = row_copy_lo[r] … r−1, of each row r with a count, from offset
  /// row_copy_off[r] of `row_copies`, as the interchange gave them to it: the column segment they
  /// came from is contiguous, while row r in the front is one cache line per entry. In the
  /// columns without a count the interchange leaves the front's entries behind and the copy holds
  /// them (`held_row_entry`): a catch-up of such a column takes them from there and writes them
  /// into the front, and the pending update writes back the rest. Nothing else writes them until
  /// the pending pivots are cleared; an interchange that gives the row new entries gives it a new
  /// copy.
  std::vector<double> row_copies;
  std::vector<std::uint64_t> row_copy_lo;
  std::vector<std::uint64_t> row_copy_off;

  void resize(std::uint64_t n) {
    col_held.assign(n, 0);
    row_held.assign(n, 0);
    row_copy_lo.assign(n, 0);
    row_copy_off.assign(n, 0);
  }
};

/// The working state of one call.
struct FrontRun {
  FrontRun(DenseMatrix& front, std::uint64_t ncol_, bool may_delay_, const FrontParams& params_,
           FrontWorkspace& ws_)
      : a(front.data), n(front.n), ncol(ncol_), may_delay(may_delay_), params(params_), ws(ws_) {}

  std::span<double> a;
  std::uint64_t n = 0;
  std::uint64_t ncol = 0;
  bool may_delay = false;
  const FrontParams& params;
  FrontWorkspace& ws;
  /// Local order, position → assembled index.
  std::vector<std::uint64_t> perm;
  /// End of the undecided part of the fully summed block.
  std::uint64_t last = 0;
  /// Pivots eliminated so far.
  std::uint64_t k = 0;
  PivotCounts counts;
  /// Per-thread scratch (packing and catch-up buffers) of split updates, made at the first split.
  std::optional<ChunkScratch> chunk_scratch;
  /// The most pivots whose trailing update may be pending (0: every panel and pivot step updates
  /// the trailing matrix at once).
  std::uint64_t max_pending = 0;
  /// The pending pivots, whose update the columns from k on still owe, and, while `update_behind`
  /// holds, an older set of them that the column chunks behind the panels are applying: every
  /// entry of a column those chunks have not finished lacks all of the older set (whatever its
  /// counts there say), and the newer pivots come after it in every entry's order.
  PendingPivots pend;
  PendingPivots back;
  /// Row buf_row's entries (buf_row, c), c = buf_from …, with the pending pivots applied
  /// (in main.row_buf; valid while pend.count = buf_np and nothing moved).
  std::uint64_t buf_row = 0;
  std::uint64_t buf_from = 0;
  std::uint64_t buf_np = 0;
  /// The scratch of the calling thread.
  CatchUpScratch main;
  /// The L rows of the pivots of the current trailing or pending update, packed once for all its
  /// column chunks (`pack_schur_rows`).
  PackedRows rows_pack;
  /// The storage of L on a large intra-front run with other threads, made at the start. The
  /// first touch of a fresh page is a fault into the kernel, one per 512 entries of L; threads
  /// that would otherwise idle take them ahead of the copy of L at the end, a few columns at a
  /// time (the next at `l_touch_next`): the helping tasks, started while the calling thread
  /// works alone, and the takers of the chunks behind a panel once none is left to take. Each
  /// goes on while `help_epoch` keeps the value it started with; the calling thread moves it on
  /// before it needs the other threads or waits for the tasks. Declared before the task group,
  /// whose wait on a stop comes first.
  LPanelValues l_early;
  std::atomic<std::uint64_t> l_touch_next{0};
  std::atomic<std::uint64_t> help_epoch{0};
  /// The epoch the calling thread last started helping tasks in (only it moves the epoch on).
  std::uint64_t help_started = ~std::uint64_t{0};
  /// Whether helping tasks run (`start_helpers`), set with `l_early`: they touch its pages and
  /// take segments of the calling thread's long row gathers and column catch-ups (`share_job`).
  /// A job is published as its words, then its number (from 1) in the high half of `job_claim`,
  /// whose low half counts the segments taken; each segment done is counted in `job_done`. The
  /// calling thread closes a job (low half all ones) once every segment is done, before it writes
  /// the next one's words.
  bool helping = false;
  std::atomic<std::uint64_t> job_claim{0};
  std::atomic<std::uint64_t> job_done{0};
  std::array<std::atomic<std::uint64_t>, 7> job_word{};
  std::uint64_t job_number = 0;
  /// The chunks of the older pending pivots' update (`back`), taken from the left (the next index
  /// to take in `behind_next`), each marked in `behind_done` once its columns are final: whatever
  /// needs the columns up to some row waits only for the chunks that cover them.
  PendingChunks behind_chunks;
  std::atomic<std::uint64_t> behind_next{0};
  /// How many leading chunks the calling thread has seen done, so that its waits do not test them
  /// again.
  std::uint64_t behind_seen = 0;
  std::unique_ptr<std::atomic<std::uint8_t>[]> behind_done;
  std::uint64_t behind_capacity = 0;
  /// The chunks of the older pending pivots (`back`), which run in the background while the
  /// calling thread goes on with the next panels and steps (`start_pending_behind_panel`), and
  /// whether any are running: until `finish_pending` waits for them, `back` is theirs to read and
  /// the calling thread reads and writes only the columns they do not touch and those of the
  /// chunks it waited for (`wait_behind_through`). Declared last, so that on a stop the wait in
  /// its destructor comes before the state the chunks read is destroyed.
  tbb::task_group behind;
  bool update_behind = false;

  /// Stops the helping tasks before the task group, declared after, waits for them on a stop.
  ~FrontRun() { help_epoch.fetch_add(1, std::memory_order_relaxed); }

  double& at(std::uint64_t i, std::uint64_t j) { return a[i + n * j]; }
  bool fused() const { return params.fused_kernels; }
};

void start_run(FrontRun& s) {
  s.perm.resize(s.n);
  for (std::uint64_t i = 0; i < s.n; ++i) s.perm[i] = i;
  s.last = s.ncol;
  s.ws.subdiag.clear();
  s.ws.subdiag.resize(s.n, 0.0);
}

/// Columns of `l_early` per touching step: a step ends within some tens of microseconds, so that
/// a calling thread waiting for the takers waits little.
constexpr std::uint64_t kTouchColumns = 2;

/// Touches the pages of the next kTouchColumns columns of `l_early` that the copy of L will write;
/// false when no column is left. Column c is written from its diagonal down, and also above it
/// unless the storage came zeroed. The zeros stored are overwritten by the copy.
bool touch_l_step(FrontRun& s) {
  constexpr std::uint64_t kPageEntries = 4096 / sizeof(double);
  const std::uint64_t n = s.n;
  const std::uint64_t cols = n == 0 ? 0 : s.l_early.size() / n;
  if (s.l_touch_next.load(std::memory_order_relaxed) >= cols) return false;
  const std::uint64_t c0 = s.l_touch_next.fetch_add(kTouchColumns, std::memory_order_relaxed);
  if (c0 >= cols) return false;
  const bool zeroed = LPanelValues::allocator_type::zeroed(s.l_early.size());
  double* const l = s.l_early.data();
  for (std::uint64_t c = c0; c < std::min(cols, c0 + kTouchColumns); ++c) {
    const std::uint64_t end = n * c + n;
    std::uint64_t e = n * c + (zeroed ? c : 0);
    while (e < end) {
      l[e] = 0.0;
      e = (e / kPageEntries + 1) * kPageEntries;
    }
  }
  return true;
}

/// Touch steps until every column is touched or `help_epoch` leaves `epoch`.
void touch_l_pages(FrontRun& s, std::uint64_t epoch) {
  while (s.help_epoch.load(std::memory_order_relaxed) == epoch && touch_l_step(s)) {
  }
}

bool serve_job(FrontRun& s);

/// A short wait in a loop that polls an atomic.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

/// Waits without work this many times (each a short pause) before a helping task ends: a few
/// hundred microseconds, longer than the calling thread's steps between two row gathers.
constexpr std::uint64_t kHelperIdleSpins = 4096;

/// A helping task: takes segments of the calling thread's jobs and touches L's pages while the
/// calling thread goes on alone, until stopped or idle for a while.
void help_loop(FrontRun& s, std::uint64_t epoch) {
  std::uint64_t idle = 0;
  while (s.help_epoch.load(std::memory_order_relaxed) == epoch) {
    if (serve_job(s) || touch_l_step(s)) {
      idle = 0;
      continue;
    }
    if (++idle > kHelperIdleSpins) return;
    spin_pause();
  }
}

/// What the tasks of a call capture: the run and one number (an epoch, or a size), read through
/// `base::closure_copy`.
struct TaskCaptures {
  FrontRun* s = nullptr;
  std::uint64_t value = 0;
};

/// Stops the helping tasks and the takers' touching: they finish their step and end. Returns the
/// new epoch.
std::uint64_t pause_helpers(FrontRun& s) {
  return s.help_epoch.fetch_add(1, std::memory_order_relaxed) + 1;
}

/// Starts one helping task per other thread while the calling thread goes on alone, unless the
/// run has none or the tasks started last have not been stopped since. They run in the task
/// group of the update behind the panel, whose waits stop them first.
void start_helpers(FrontRun& s) {
  if (!s.helping || s.help_epoch.load(std::memory_order_relaxed) == s.help_started) {
    return;
  }
  const std::uint64_t epoch = pause_helpers(s);
  s.help_started = epoch;
  const int others = tbb::this_task_arena::max_concurrency() - 1;
  base::sanitizer_release(&s);
  for (int t = 0; t < others; ++t) {
    s.behind.run([captured = TaskCaptures{&s, epoch}] {
      const TaskCaptures c = base::closure_copy(captured);
      base::sanitizer_acquire(c.s);
      help_loop(*c.s, c.value);
      base::sanitizer_release(c.s);
    });
  }
}

/// Stops the helping tasks and waits for every task of the group; the calling thread then owns
/// `l_early` again.
void end_helpers(FrontRun& s) {
  pause_helpers(s);
  s.behind.wait();
  base::sanitizer_acquire(&s);
}

/// One `pivot_step` on column k with its immediate update: a delayed column moves behind the
/// eligible range.
Result<void> column_step(FrontRun& s) {
  auto out = pivot_step(s.a, s.n, s.last, s.k, s.may_delay, s.params, s.perm, s.ws.subdiag,
                        s.counts);
  if (!out) return fail(out.error());
  if (out->kind == PivotOutcome::Kind::Delayed) {
    sym_swap(s.a, s.n, s.k, s.last - 1, s.perm);
    s.last -= 1;
  } else {
    s.k += out->width;
  }
  return {};
}

/// Columns per chunk of the parallel copies of L and of the contribution block.
constexpr std::uint64_t kCopyColumns = 64;

/// The result. `deferred`, when given, holds the row interchanges the finished L columns still
/// lack: each column takes them as it is copied, while it is in cache, and the front keeps them
/// unapplied. With intra-front parallelism on a large front, L and the contribution block are
/// copied in parallel column chunks, L's starting at pivots (a 2×2 pair is never split); the flag
/// of large multipliers is the same whatever the split.
FrontFactor assemble(FrontRun& s, DeferredRowSwaps* deferred = nullptr) {
  const std::uint64_t n = s.n;
  const std::uint64_t nelim = s.k;
  const std::span<const double> sub = s.ws.subdiag;
  FrontFactor f;
  // Sized without zeros: every column is written below (zeros above its pivot only when the
  // storage did not come zeroed), on large fronts by several threads, which then also share the
  // first touches of the pages that idle threads have not touched yet (`l_early`).
  if (s.l_early.size() == n * nelim) {
    f.l = std::move(s.l_early);
  } else {
    // Columns were delayed: the storage made for all of them goes back before L's own is made,
    // so that the two are never held at once.
    s.l_early = LPanelValues();
    f.l.resize(n * nelim);
  }
  const bool l_zeroed = LPanelValues::allocator_type::zeroed(f.l.size());
  f.d_diag.assign(nelim, 0.0);
  f.d_subdiag.assign(sub.begin(), sub.begin() + static_cast<std::ptrdiff_t>(nelim));
  auto pair_at = [&](std::uint64_t c) { return c + 1 < nelim && sub[c] != 0.0; };
  // Writes column c: zeros above row `from` (unless there already) but its unit diagonal, then
  // the front's rows from … n−1; returns whether an entry is large.
  auto copy_column = [&](std::uint64_t c, std::uint64_t from) {
    bool large = false;
    double* const out = f.l.data() + n * c;
    if (!l_zeroed) std::fill(out, out + from, 0.0);
    out[c] = 1.0;
    for (std::uint64_t r = from; r < n; ++r) {
      const double v = s.at(r, c);
      f.l[r + n * c] = v;
      large = large || std::fabs(v) > kLargeMultiplier;
    }
    if (deferred != nullptr) deferred->apply_to_copy(c, std::span<double>(f.l).subspan(n * c, n));
    return large;
  };
  // The columns of the pivots from c0 (a pivot's first column) up to the first pivot at or after
  // c1.
  auto copy_columns = [&](std::uint64_t c0, std::uint64_t c1) {
    bool large = false;
    std::uint64_t c = c0;
    while (c < c1) {
      if (pair_at(c)) {
        large = copy_column(c, c + 2) || large;
        large = copy_column(c + 1, c + 2) || large;
        c += 2;
      } else {
        large = copy_column(c, c + 1) || large;
        c += 1;
      }
    }
    return large;
  };
  // D, and the pivots' first columns at the chunk boundaries of a parallel copy.
  const bool large_run = s.params.intra_front && n >= kIntraFrontMinColumns;
  const bool split = large_run && nelim > kCopyColumns;
  std::vector<std::uint64_t> starts;
  std::uint64_t c = 0;
  while (c < nelim) {
    if (split && c >= starts.size() * kCopyColumns) starts.push_back(c);
    f.d_diag[c] = s.at(c, c);
    if (pair_at(c)) {
      f.d_diag[c + 1] = s.at(c + 1, c + 1);
      c += 2;
    } else {
      c += 1;
    }
  }
  bool large = false;
  if (split) {
    starts.push_back(nelim);
    std::vector<std::uint8_t> chunk_large(starts.size() - 1, 0);
    for_each_chunk(chunk_large.size(), [&](std::uint64_t i) {
      chunk_large[i] = copy_columns(starts[i], starts[i + 1]) ? 1 : 0;
    });
    large = std::find(chunk_large.begin(), chunk_large.end(), 1) != chunk_large.end();
  } else {
    large = copy_columns(0, nelim);
  }
  f.perm = std::move(s.perm);
  f.perm_inv.assign(n, 0);
  for (std::uint64_t p = 0; p < n; ++p) f.perm_inv[f.perm[p]] = p;
  const std::uint64_t ncb = n - nelim;
  std::vector<double> contrib;
  if (s.ws.spare_contrib) {
    contrib = std::move(*s.ws.spare_contrib);
    s.ws.spare_contrib.reset();
  }
  // Column cc of the block: zeros above the diagonal, then the Schur complement's rows cc … from
  // the front, where they are contiguous. Every entry is written, so a reused buffer is not
  // cleared first.
  auto schur_column = [&](std::uint64_t cc) {
    return s.a.subspan(nelim + cc + n * (nelim + cc), ncb - cc);
  };
  if (large_run && ncb > kCopyColumns) {
    // Growing a buffer zeroes only its new tail; the column chunks then fill it on the arena. A
    // buffer too small is dropped first: growing it would copy its stale entries over.
    if (contrib.capacity() < ncb * ncb) contrib = std::vector<double>();
    contrib.resize(ncb * ncb);
    const std::uint64_t chunks = (ncb + kCopyColumns - 1) / kCopyColumns;
    double* const out = contrib.data();
    for_each_chunk(chunks, [&](std::uint64_t i) {
      const std::uint64_t c1 = std::min(ncb, (i + 1) * kCopyColumns);
      for (std::uint64_t cc = i * kCopyColumns; cc < c1; ++cc) {
        double* const col = out + ncb * cc;
        std::fill(col, col + cc, 0.0);
        const std::span<const double> src = schur_column(cc);
        std::copy(src.begin(), src.end(), col + cc);
      }
    });
  } else {
    // Appending writes each entry once, also into a fresh allocation.
    contrib.clear();
    contrib.reserve(ncb * ncb);
    for (std::uint64_t cc = 0; cc < ncb; ++cc) {
      contrib.insert(contrib.end(), cc, 0.0);
      const std::span<const double> src = schur_column(cc);
      contrib.insert(contrib.end(), src.begin(), src.end());
    }
  }
  f.contrib = std::move(contrib);
  f.nrow = n;
  f.ncol = s.ncol;
  f.nelim = nelim;
  f.ncb = ncb;
  f.n_del_out = s.ncol - nelim;
  f.pos = s.counts.pos;
  f.neg = s.counts.neg;
  f.zero = s.counts.zero;
  f.rook_rescues = s.counts.rook_rescues;
  f.n_tiny = s.counts.n_tiny;
  f.n_threshold_fail_accepts = s.counts.n_threshold_fail_accepts;
  f.zero_tol = s.params.zero_tol;
  f.zero_tol_sq = s.params.zero_tol_sq;
  f.needs_refinement = s.counts.needs_refinement || large;
  return f;
}

/// Entry (r, c), r ≥ c, starting from value v, after the packed update of the pivots at positions
/// k0 … k0+d.size()−1: the same products, sums and differences in the same order as the tile
/// computation, so the value is the one that update would store.
double updated_entry(const FrontRun& s, double v, std::uint64_t r, std::uint64_t c,
                     std::uint64_t k0, std::span<const double> d) {
  const std::uint64_t n = s.n;
  const std::uint64_t ne = d.size();
  auto l = [&](std::uint64_t row, std::uint64_t t) { return s.a[row + n * (k0 + t)]; };
  std::uint64_t t = 0;
  while (t < ne) {
    if (t + 1 < ne && s.ws.subdiag[k0 + t] != 0.0) {
      const double d21 = s.ws.subdiag[k0 + t];
      const double l1 = l(c, t);
      const double l2 = l(c, t + 1);
      const double b0 = d[t] * l1 + d21 * l2;
      const double b1 = l1 * d21 + l2 * d[t + 1];
      const double a0 = l(r, t);
      const double a1 = l(r, t + 1);
      v = s.fused() ? std::fma(-b1, a1, std::fma(-b0, a0, v)) : v - (b1 * a1 + b0 * a0);
      t += 2;
      continue;
    }
    if (d[t] != 0.0) {
      const double b0 = l(c, t) * d[t];
      const double a0 = l(r, t);
      v = s.fused() ? std::fma(-b0, a0, v) : v - b0 * a0;
    }
    t += 1;
  }
  return v;
}

// ---- pending pivots ----

void finish_pending(FrontRun& s);
void wait_behind_through(FrontRun& s, std::uint64_t c);

void mark_column(FrontRun& s, std::uint64_t c, std::uint64_t held) {
  if (s.pend.col_held[c] == 0) s.pend.held_cols.push_back(c);
  s.pend.col_held[c] = static_cast<std::uint8_t>(held);
}

/// Entry (r, c), c < r, of a row with a count: from the row's copy where the interchange left the
/// front's entry behind (a column without a count, from the copy's first column on).
double held_row_entry(const FrontRun& s, const PendingPivots& g, std::uint64_t r,
                      std::uint64_t c) {
  const std::uint64_t lo = g.row_copy_lo[r];
  if (g.col_held[c] == 0 && c >= lo) return g.row_copies[g.row_copy_off[r] + (c - lo)];
  return s.a[r + s.n * c];
}

std::span<const double> pending_d(const PendingPivots& g, std::uint64_t from) {
  return std::span<const double>(g.d.data() + from, g.count - from);
}

/// Row p's entries (p, c), c = from … to−1, held in v[c − from], each given the pending pivots
/// after the first h[c − from]: per entry the products, sums and differences of the packed update
/// in pivot order, so each ends with the bits that update would store. The loops run along the
/// pivot columns, so every pending L column is read once and contiguously; they update every
/// entry from the smallest count on, and the few entries with a larger count are redone from their
/// saved values.
void row_catch_up(const FrontRun& s, CatchUpScratch& sc, std::uint64_t p, std::uint64_t from,
                  std::uint64_t to, double* v, const std::uint8_t* h) {
  const std::uint64_t n = s.n;
  const std::uint64_t k0 = s.pend.k0;
  const std::uint64_t np = s.pend.count;
  const bool fused = s.fused();
  const double* a = s.a.data();
  std::uint8_t hmin = static_cast<std::uint8_t>(np);
  for (std::uint64_t c = from; c < to; ++c) hmin = std::min(hmin, h[c - from]);
  sc.row_fixes.clear();
  for (std::uint64_t c = from; c < to; ++c) {
    if (h[c - from] > hmin) sc.row_fixes.push_back({p, c, v[c - from]});
  }
  std::uint64_t t = hmin;
  while (t < np) {
    const double* l0 = a + n * (k0 + t);
    const std::span<double> vs(v, to - from);
    const std::span<const double> x1(l0 + from, to - from);
    if (t + 1 < np && s.ws.subdiag[k0 + t] != 0.0) {
      const double* l1 = l0 + n;
      row_pair_minus(vs, x1, std::span<const double>(l1 + from, to - from), s.pend.d[t],
                     s.ws.subdiag[k0 + t], s.pend.d[t + 1], l0[p], l1[p], fused);
      t += 2;
      continue;
    }
    const double d = s.pend.d[t];
    if (d != 0.0) row_single_minus(vs, x1, d, l0[p], fused);
    t += 1;
  }
  for (const SavedEntry& f : sc.row_fixes) {
    const std::uint64_t hc = h[f.c - from];
    v[f.c - from] = updated_entry(s, f.v, p, f.c, k0 + hc, pending_d(s.pend, hc));
  }
}

/// The updates of the pending pivots after the first h, in pivot order, into `steps`: a pair, or
/// a 1×1 pivot with a nonzero D entry (a zero one adds nothing); returns their count.
std::uint64_t pending_steps(const FrontRun& s, const PendingPivots& g, std::uint64_t h,
                            std::array<CatchUpStep, MAX_N_ELIM>& steps) {
  const std::uint64_t np = g.count;
  const double* sub = s.ws.subdiag.data() + g.k0;
  std::uint64_t count = 0;
  for (std::uint64_t t = h; t < np;) {
    const bool pair = t + 1 < np && sub[t] != 0.0;
    if (pair || g.d[t] != 0.0) {
      steps[count++] = {static_cast<std::uint32_t>(t), pair ? 1u : 0u};
    }
    t += pair ? 2 : 1;
  }
  return count;
}

/// Rows at least twice this long are gathered in segments of this many entries, which the
/// helping tasks share: a row's entries lie a column apart, each a cache miss and a page-table
/// walk, so a long row keeps one thread waiting for tens of microseconds, and several threads keep
/// several times the misses in flight.
constexpr std::uint64_t kRowSegment = 256;

/// Entries from+a … from+b−1 of row p into the row buffer, as `pending_row` describes, with the
/// scratch of the thread that runs it. Each entry's value does not depend on the segments.
void row_segment(FrontRun& s, CatchUpScratch& sc, std::uint64_t p, std::uint64_t from,
                 std::uint64_t a, std::uint64_t b) {
  const std::uint8_t hp = s.pend.row_held[p];
  double* const buf = s.main.row_buf.data();
  std::uint8_t* const counts = s.main.row_h.data();
  const std::uint8_t* const held = s.pend.col_held.data() + from;
  if (hp == 0) {
    // The entries lie a column apart, each a cache miss: a loop that does nothing but copy them
    // keeps many misses in flight at once.
    const std::uint64_t n = s.n;
    const double* const src = s.a.data() + p + n * (from + a);
    for (std::uint64_t i = 0; i < b - a; ++i) buf[a + i] = src[n * i];
  } else {
    for (std::uint64_t i = a; i < b; ++i) buf[i] = held_row_entry(s, s.pend, p, from + i);
  }
  for (std::uint64_t i = a; i < b; ++i) counts[i] = std::max(held[i], hp);
  row_catch_up(s, sc, p, from + a, from + b, buf + a, counts + a);
}

/// Column catch-ups split into segments of about this many entries per pending step.
constexpr std::uint64_t kCatchUpSegmentEntries = 2048;

/// A job the calling thread shares with the helping tasks (`FrontRun::helping`): a long row
/// gather, or the rows from `row_begin` of a few columns' catch-up (the weights and steps in the
/// calling thread's own scratch).
struct SharedJob {
  enum Kind : std::uint64_t { kNone = 0, kRowGather = 1, kCatchUpRows = 2 };
  std::uint64_t kind = kNone;
  // Row gather: p, from, length. Catch-up: first column, columns, steps, row_begin, row_end, fused.
  std::uint64_t w[6] = {};

  // A thread may read the words of a job while the next one's are being written; the claim that
  // follows fails then, but what it computes from them on the way must not trap.
  std::uint64_t length() const { return kind == kRowGather ? w[2] : w[4] - w[3]; }
  std::uint64_t segment() const {
    if (kind == kRowGather) return kRowSegment;
    return std::max(PACKED_TILE_ROWS, kCatchUpSegmentEntries / std::max<std::uint64_t>(1, w[1]));
  }
  std::uint64_t segments() const { return tile_count(length(), segment()); }
};

/// The low half of `job_claim` of a closed job.
constexpr std::uint64_t kJobClosed = 0xffffffff;

/// Segment idx of a job, on the scratch of the thread that runs it.
void run_job_segment(FrontRun& s, const SharedJob& job, std::uint64_t idx) {
  const std::uint64_t a = idx * job.segment();
  const std::uint64_t b = std::min(job.length(), a + job.segment());
  if (job.kind == SharedJob::kRowGather) {
    row_segment(s, s.chunk_scratch->local(), job.w[0], job.w[1], a, b);
    return;
  }
  CatchUpBlock block;
  block.a = s.a.data();
  block.stride = s.n;
  block.c0 = job.w[0];
  block.ncols = job.w[1];
  block.row_begin = job.w[3] + a;
  block.row_end = job.w[3] + b;
  block.l = s.a.data() + s.n * s.pend.k0;
  block.steps = s.main.steps.data();
  block.nsteps = job.w[2];
  block.w0 = s.main.weights0.data();
  block.w1 = s.main.weights1.data();
  block.wstride = MAX_N_ELIM;
  catch_up_columns(block, job.w[5] != 0);
}

/// Takes the next segment of the calling thread's open job, if one is left, and does it. The
/// claim names the job, so a thread that read the words of a closed one cannot take a segment of
/// the next; the calling thread writes new words only after closing.
bool serve_job(FrontRun& s) {
  std::uint64_t w = s.job_claim.load();
  for (;;) {
    // No job yet, or a closed one: the increment of a claim would run into the next number.
    if (w >> 32 == 0 || (w & kJobClosed) == kJobClosed) return false;
    SharedJob job;
    job.kind = s.job_word[0].load();
    for (int i = 0; i < 6; ++i) job.w[i] = s.job_word[i + 1].load();
    if (job.kind == SharedJob::kNone || (w & kJobClosed) >= job.segments()) return false;
    if (s.job_claim.compare_exchange_weak(w, w + 1)) {
      run_job_segment(s, job, w & kJobClosed);
      s.job_done.fetch_add(1);
      return true;
    }
  }
}

/// Does `job` with the helping tasks: publishes it, takes segments until none is left, waits for
/// those others took and closes it.
void share_job(FrontRun& s, const SharedJob& job) {
  if (!s.chunk_scratch) s.chunk_scratch.emplace();
  s.job_done.store(0);
  s.job_word[0].store(job.kind);
  for (int i = 0; i < 6; ++i) s.job_word[i + 1].store(job.w[i]);
  const std::uint64_t number = ++s.job_number;
  s.job_claim.store(number << 32);
  while (serve_job(s)) {
  }
  // The segments other threads took end within microseconds, unless a thread lost its core.
  const std::uint64_t segments = job.segments();
  for (std::uint64_t spins = 0; s.job_done.load() < segments; ++spins) {
    if (spins < kHelperIdleSpins) {
      spin_pause();
    } else {
      std::this_thread::yield();
    }
  }
  s.job_claim.store((number << 32) | kJobClosed);
}

/// Columns c0 … c1−1 (at most kCatchUpColumns, rows from each one's diagonal down) given the
/// pending pivots after the first h, reading L in place: per entry the packed update's products,
/// sums and differences in pivot order, so each entry ends with the bits that update would store.
/// For a few columns this beats packing the pending L block, which the update then reads once.
void direct_catch_up(FrontRun& s, const PendingPivots& g, CatchUpScratch& sc, std::uint64_t c0,
                     std::uint64_t c1, std::uint64_t h) {
  const std::uint64_t n = s.n;
  const std::uint64_t k0 = g.k0;
  double* a = s.a.data();
  const double* sub = s.ws.subdiag.data() + k0;
  const double* d = g.d.data();
  // The weights of each column: b0 = l·d for a 1×1 pivot, (b0, b1) = (d11·l1 + d21·l2,
  // l1·d21 + l2·d22) for a pair, as the packed update forms them.
  const std::uint64_t nsteps = pending_steps(s, g, h, sc.steps);
  if (nsteps == 0) return;
  for (std::uint64_t cc = c0; cc < c1; ++cc) {
    double* b0 = sc.weights0.data() + (cc - c0) * MAX_N_ELIM;
    double* b1 = sc.weights1.data() + (cc - c0) * MAX_N_ELIM;
    for (std::uint64_t i = 0; i < nsteps; ++i) {
      const std::uint64_t t = sc.steps[i].t;
      const double l1 = a[cc + n * (k0 + t)];
      if (sc.steps[i].pair != 0) {
        const double l2 = a[cc + n * (k0 + t + 1)];
        b0[t] = d[t] * l1 + sub[t] * l2;
        b1[t] = l1 * sub[t] + l2 * d[t + 1];
      } else {
        b0[t] = l1 * d[t];
      }
    }
  }
  CatchUpBlock block;
  block.a = a;
  block.stride = n;
  block.l = a + n * k0;
  block.steps = sc.steps.data();
  block.nsteps = nsteps;
  block.wstride = MAX_N_ELIM;
  // The triangle above row c1−1 column by column, then every column's rows from c1−1 together.
  for (std::uint64_t cc = c0; cc + 1 < c1; ++cc) {
    block.c0 = cc;
    block.ncols = 1;
    block.row_begin = cc;
    block.row_end = c1 - 1;
    block.w0 = sc.weights0.data() + (cc - c0) * MAX_N_ELIM;
    block.w1 = sc.weights1.data() + (cc - c0) * MAX_N_ELIM;
    catch_up_columns(block, s.fused());
  }
  block.c0 = c0;
  block.ncols = c1 - c0;
  block.row_begin = c1 - 1;
  block.row_end = n;
  block.w0 = sc.weights0.data();
  block.w1 = sc.weights1.data();
  // On the calling thread's own scratch, a long block of the current pending pivots is shared
  // with the helping tasks: each row's entries take the same operations whatever rows go with it.
  if (s.helping && &sc == &s.main && &g == &s.pend) {
    SharedJob job;
    job.kind = SharedJob::kCatchUpRows;
    job.w[0] = c0;
    job.w[1] = c1 - c0;
    job.w[2] = nsteps;
    job.w[3] = c1 - 1;
    job.w[4] = n;
    job.w[5] = s.fused() ? 1 : 0;
    if (job.segments() >= 2) {
      share_job(s, job);
      return;
    }
  }
  catch_up_columns(block, s.fused());
}

/// Brings column c (rows c … n−1) up to date with the pending pivots it lacks, with the packed
/// update's arithmetic, exactly as the update that would otherwise reach it. Entries of rows that
/// hold more of them than the column keep their count and receive only the rest. `catch_up`
/// also lists the column among those with a count.
void catch_up_column(FrontRun& s, PendingPivots& g, CatchUpScratch& sc, std::uint64_t c) {
  const std::uint64_t np = g.count;
  const std::uint64_t h = g.col_held[c];
  sc.saved_entries.clear();
  for (const std::uint64_t r : g.held_rows) {
    if (r > c && g.row_held[r] > h) sc.saved_entries.emplace_back(r, held_row_entry(s, g, r, c));
  }
  direct_catch_up(s, g, sc, c, c + 1, h);
  for (const auto& [r, v] : sc.saved_entries) {
    const std::uint64_t hr = g.row_held[r];
    s.at(r, c) = updated_entry(s, v, r, c, g.k0 + hr, pending_d(g, hr));
  }
  g.col_held[c] = static_cast<std::uint8_t>(np);
}

void catch_up(FrontRun& s, std::uint64_t c) {
  // A column past the front's end is nothing to read: it must not wait for every chunk.
  if (c >= s.n) return;
  wait_behind_through(s, c);
  const std::uint64_t np = s.pend.count;
  if (np == 0 || s.pend.col_held[c] >= np) return;
  if (s.pend.col_held[c] == 0) s.pend.held_cols.push_back(c);
  catch_up_column(s, s.pend, s.main, c);
}

/// Brings columns c0 … c1−1 up to date like `catch_up`, with one packed update per run of
/// columns that hold the same count.
void catch_up_range(FrontRun& s, std::uint64_t c0, std::uint64_t c1) {
  const std::uint64_t np = s.pend.count;
  const std::uint64_t n = s.n;
  c1 = std::min(c1, n);
  if (c0 < c1) wait_behind_through(s, c1 - 1);
  if (np == 0) return;
  std::uint64_t c = c0;
  while (c < c1) {
    const std::uint64_t h = s.pend.col_held[c];
    std::uint64_t e = c + 1;
    while (e < c1 && s.pend.col_held[e] == h) ++e;
    if (h < np && e - c == 1) {
      catch_up(s, c);
    } else if (h < np) {
      s.main.saved_fixes.clear();
      for (const std::uint64_t r : s.pend.held_rows) {
        if (s.pend.row_held[r] <= h) continue;
        for (std::uint64_t cc = c; cc < std::min(e, r); ++cc) {
          s.main.saved_fixes.push_back({r, cc, held_row_entry(s, s.pend, r, cc)});
        }
      }
      if (e - c <= kCatchUpColumns) {
        direct_catch_up(s, s.pend, s.main, c, e, h);
      } else {
        apply_schur_panel_range(s.a.first(c * n), s.a.subspan(c * n, (e - c) * n), c, n,
                                s.pend.k0 + h, np - h, pending_d(s.pend, h), s.ws.subdiag,
                                s.fused(), &s.main.pack);
      }
      for (const SavedEntry& f : s.main.saved_fixes) {
        const std::uint64_t hr = s.pend.row_held[f.r];
        s.at(f.r, f.c) = updated_entry(s, f.v, f.r, f.c, s.pend.k0 + hr, pending_d(s.pend, hr));
      }
      for (std::uint64_t cc = c; cc < e; ++cc) mark_column(s, cc, np);
    }
    c = e;
  }
}

/// Fills the row buffer with row p's entries (p, c), c = from … p−1, as the pending pivots would
/// leave them, without touching the front. A long row is a job the helping tasks share.
void pending_row(FrontRun& s, std::uint64_t p, std::uint64_t from) {
  wait_behind_through(s, p);
  const std::uint64_t len = p - from;
  if (s.helping && len >= 2 * kRowSegment) {
    SharedJob job;
    job.kind = SharedJob::kRowGather;
    job.w[0] = p;
    job.w[1] = from;
    job.w[2] = len;
    share_job(s, job);
  } else {
    row_segment(s, s.main, p, from, 0, len);
  }
  s.buf_row = p;
  s.buf_from = from;
  s.buf_np = s.pend.count;
}

/// row_column_max(j, p) on the values the pending pivots give: column p is brought up to date in
/// place, row p's entries into the row buffer.
double pending_row_column_max(FrontRun& s, std::uint64_t j, std::uint64_t p) {
  catch_up(s, p);
  if (s.buf_row != p || s.buf_from != j || s.buf_np != s.pend.count) pending_row(s, p, j);
  // A maximum does not depend on the order it is taken in: the row's and the column's parts go
  // through the vector scans.
  return std::max(largest_magnitude(s.main.row_buf.data(), p - j),
                  column_max_value(s.a, s.n, p, p + 1));
}

/// sym_swap(q, p), q < p, while pivots are pending. The interchange moves entries between rows and
/// columns q and p and reverses the triangle orientation of (m, q) and (p, m), q < m < p, on
/// which the update's products depend; so all four lines are brought up to date first (row q's
/// entries lie in columns from k that already are), and then stay so wherever they land: the
/// columns q and p keep their full count, and row p takes a row count for its entries in the
/// columns that still lack the update.
void swap_pending(FrontRun& s, std::uint64_t q, std::uint64_t p) {
  wait_behind_through(s, std::max(q, p));
  const std::uint64_t np = s.pend.count;
  if (np > 0 && q != p) {
    for (std::uint64_t c = s.k; c < q; ++c) {
      KELVO_REQUIRE(s.pend.col_held[c] >= np,
                    base::cat("factor_front: interchange of ", q, " and ", p, " over column ", c,
                              " that lacks the pending update"));
    }
    catch_up(s, q);
    catch_up(s, p);
    if (s.buf_row != p || s.buf_np != np || s.buf_from != s.k) pending_row(s, p, s.k);
    if (s.pend.row_held[p] == 0) s.pend.held_rows.push_back(p);
    s.pend.row_held[p] = static_cast<std::uint8_t>(np);
    // Column q's entries between the two lines become row p's; they are up to date now.
    s.pend.row_copy_lo[p] = q + 1;
    s.pend.row_copy_off[p] = s.pend.row_copies.size();
    s.pend.row_copies.insert(s.pend.row_copies.end(),
                             s.a.begin() + static_cast<std::ptrdiff_t>(q + 1 + s.n * q),
                             s.a.begin() + static_cast<std::ptrdiff_t>(p + s.n * q));
    s.buf_row = s.n;
    // Row p's up-to-date entries go straight to where the interchange puts them.
    sym_swap_with_row(s.a, s.n, q, p, s.perm, s.buf_from,
                      std::span<const double>(s.main.row_buf).first(p - s.buf_from),
                      s.pend.col_held.data());
    return;
  }
  s.buf_row = s.n;
  sym_swap(s.a, s.n, q, p, s.perm);
}

// ---- one panel ----

enum class PanelEnd : std::uint8_t { Full, StopForPivotStep, StopWithDelay };

struct PanelResult {
  /// Pivots the panel eliminated (columns k … k+npiv−1).
  std::uint64_t npiv = 0;
  PanelEnd end = PanelEnd::Full;
  /// The first column the panel did not bring up to date.
  std::uint64_t trail = 0;
  /// The panel's first `ahead` pivots already reached its columns from k+ahead to `ahead_end`
  /// (see `factor_panel`); 0 when none did.
  std::uint64_t ahead = 0;
  std::uint64_t ahead_end = 0;
};

/// Panel position at which the pivots so far of an all-1×1 panel go to the panel's remaining
/// columns in one strided pass, four columns at a time: the columns after it then bring in only
/// the pivots from there on, one column at a time. About halves the column-by-column updates of
/// a full 64-column panel, which run on the panel's thread while the other threads update the
/// trailing matrix.
constexpr std::uint64_t kPanelAhead = 32;

/// Whether the first npiv pivots of the panel at s.k are 1×1 with nonzero D entries.
bool plain_panel(const FrontRun& s, std::uint64_t npiv);

/// Tries the 2×2 block on columns j, j+1 (both up to date). Returns whether it was accepted.
Result<bool> panel_2x2(FrontRun& s, std::uint64_t j, std::uint64_t i) {
  const FrontParams& p = s.params;
  double d11 = s.at(j, j);
  const double d21 = s.at(j + 1, j);
  double d22 = s.at(j + 1, j + 1);
  if (p.static_pivot > 0.0) {
    if (auto shifted = regularize_2x2(d11, d21, d22, p.static_pivot)) {
      d11 = shifted->first;
      d22 = shifted->second;
      s.at(j, j) = d11;
      s.at(j + 1, j + 1) = d22;
      s.counts.needs_refinement = true;
      s.counts.n_tiny += 1;
    }
  }
  const double m0 = column_max_value(s.a, s.n, j, j + 2);
  const double m1 = column_max_value(s.a, s.n, j + 1, j + 2);
  const double det = d22 * d11 - d21 * d21;
  const double adet = std::fabs(det);
  const double u = p.pivot_threshold;
  // Written so that a NaN or infinite determinant rejects the block.
  const bool rejected = !std::isfinite(det) ||
                        !(u * (std::fabs(d21) * m1 + std::fabs(d22) * m0) <= adet) ||
                        is_2x2_ill_conditioned(d11, d21, d22) ||
                        !(u * (std::fabs(d11) * m1 + std::fabs(d21) * m0) <= adet);
  if (rejected) return false;
  auto inertia = inertia_2x2(d11, d21, d22);
  if (!inertia) return fail(inertia.error());
  s.counts.pos += inertia->pos;
  s.counts.neg += inertia->neg;
  s.counts.zero += inertia->zero;
  s.ws.panel_d[i] = d11;
  s.ws.panel_d[i + 1] = d22;
  s.ws.subdiag[j] = d21;
  if (det != 0.0) {
    const double rdet = 1.0 / det;
    for (std::uint64_t r = j + 2; r < s.n; ++r) {
      const double x0 = s.at(r, j);
      const double x1 = s.at(r, j + 1);
      s.at(r, j) = (d22 * x0 - d21 * x1) * rdet;
      s.at(r, j + 1) = (d11 * x1 - d21 * x0) * rdet;
    }
  }
  return true;
}

Result<PanelResult> factor_panel(FrontRun& s, std::uint64_t w) {
  const FrontParams& p = s.params;
  const std::uint64_t k = s.k;
  const std::uint64_t n = s.n;
  const double alpha = p.alpha;
  const double u = p.pivot_threshold;
  // Pivots 0 … ahead−1 have reached columns k+ahead … k+w−1.
  std::uint64_t ahead = 0;
  auto stop = [&](std::uint64_t i, PanelEnd end, std::uint64_t trail) {
    return PanelResult{i, end, trail, ahead, ahead > 0 ? k + w : 0};
  };
  // Only with pending pivots can the columns beyond a stop record that they hold part of them.
  const bool may_go_ahead = s.max_pending > 0 && w > kPanelAhead + 1;
  auto panel_pivots = [&](std::uint64_t i, std::uint64_t j) {
    apply_panel_pivots(s.a, n, k + ahead, i - ahead, j,
                       std::span<const double>(s.ws.panel_d).subspan(ahead), s.ws.subdiag,
                       s.fused());
  };
  // The first columns are brought up to date together: most panels stop within a few columns,
  // and one packed update over several columns costs far less than as many single ones.
  catch_up_range(s, k, k + std::min(w, kCatchUpColumns));
  std::uint64_t i = 0;
  while (i < w) {
    const std::uint64_t j = k + i;
    // An all-1×1 panel reaches position kPanelAhead exactly (a pair would have skipped it only
    // if the panel were not all-1×1).
    if (may_go_ahead && i == kPanelAhead && plain_panel(s, i)) {
      // The remaining columns first take the pending pivots they lack (they come first in every
      // entry's order), then the panel's so far, with the arithmetic of the column-by-column
      // path.
      catch_up_range(s, j, k + w);
      apply_schur_panel_strided(s.a.first(j * n), s.a.subspan(j * n, (k + w - j) * n), j, n, k,
                                i, s.ws.panel_d, s.fused());
      ahead = i;
    }
    catch_up(s, j);
    panel_pivots(i, j);
    const ColumnMax cm = column_max(s.a, n, j, j + 1);
    const double colmax = cm.value;
    const double d = s.at(j, j);
    const double ad = std::fabs(d);
    if (colmax == 0.0 || j + 1 == n) {
      auto dd = isolated_column(s.a, n, j, p, s.counts);
      if (!dd) return fail(dd.error());
      s.ws.panel_d[i] = *dd;
      i += 1;
      continue;
    }
    if (!(ad < alpha * colmax)) {
      if (u > 0.0 && std::fmax(u * colmax, p.small_pivot_tol) >= ad) {
        return stop(i, PanelEnd::StopForPivotStep, j + 1);
      }
      auto dec = accept_1x1(s.a, n, j, s.may_delay, colmax, p, s.counts);
      if (!dec) return fail(dec.error());
      if (dec->kind == PivotDecision::Kind::Delay) return stop(i, PanelEnd::StopWithDelay, j + 1);
      if (dec->kind == PivotDecision::Kind::ZeroPivot) {
        s.ws.panel_d[i] = 0.0;
      } else {
        const double dj = s.at(j, j);
        if (dj != 0.0) {
          const double r = 1.0 / dj;
          for (std::uint64_t row = j + 1; row < n; ++row) s.at(row, j) *= r;
        }
        s.ws.panel_d[i] = dj;
      }
      i += 1;
      continue;
    }
    const std::uint64_t pr = cm.row;
    if (!(j + 1 < s.last && i + 1 < w && pr < s.last && (pr == j + 1 || i == 0))) {
      return stop(i, PanelEnd::StopForPivotStep, j + 1);
    }
    // A distant row lies beyond the panel's columns: the chunks of the update behind the panel
    // that cover the columns up to it must end first. Those to its right go on: the row maximum,
    // the interchange (rows j+1 and pr of the columns before j+1, and the columns up to pr) and
    // the rest of the panel neither touch their columns nor the rows below them they read.
    if (pr != j + 1) wait_behind_through(s, pr);
    std::uint64_t trail_if_rejected = j + 1;
    const double keep_bound = alpha * colmax * colmax;
    if (pr == j + 1) {
      catch_up(s, j + 1);
      panel_pivots(i, j + 1);
      const double rowmax =
          std::max(std::fabs(s.at(j + 1, j)), column_max_value(s.a, n, j + 1, j + 2));
      if (std::fabs(s.at(j + 1, j + 1)) >= alpha * rowmax || rowmax * ad >= keep_bound) {
        return stop(i, PanelEnd::StopForPivotStep, j + 2);
      }
      trail_if_rejected = j + 2;
    } else if (s.pend.count == 0) {
      const double rowmax = row_column_max(s.a, n, j, pr).value;
      if (std::fabs(s.at(pr, pr)) >= alpha * rowmax || rowmax * ad >= keep_bound) {
        return stop(i, PanelEnd::StopForPivotStep, j + 1);
      }
      sym_swap(s.a, n, j + 1, pr, s.perm);
    } else {
      // i = 0 here: the panel has no pivots of its own yet, so up to date means the pending ones.
      const double rowmax = pending_row_column_max(s, j, pr);
      if (std::fabs(s.at(pr, pr)) >= alpha * rowmax || rowmax * ad >= keep_bound) {
        return stop(i, PanelEnd::StopForPivotStep, j + 1);
      }
      swap_pending(s, j + 1, pr);
      trail_if_rejected = j + 2;
    }
    auto accepted = panel_2x2(s, j, i);
    if (!accepted) return fail(accepted.error());
    if (!*accepted) return stop(i, PanelEnd::StopForPivotStep, trail_if_rejected);
    i += 2;
  }
  return stop(w, PanelEnd::Full, k + w);
}

// ---- trailing updates ----

bool plain_panel(const FrontRun& s, std::uint64_t npiv) {
  for (std::uint64_t t = 0; t < npiv; ++t) {
    if (s.ws.panel_d[t] == 0.0) return false;
    if (t + 1 < npiv && s.ws.subdiag[s.k + t] != 0.0) return false;
  }
  return true;
}

bool split_update(const FrontRun& s, std::uint64_t m, std::uint64_t npiv) {
  if (!s.params.intra_front) return false;
  return base::saturating_mul(m, npiv) >= intrafront_min_area() || m >= kIntraFrontMinColumns;
}

/// The pivots one trailing update applies: positions k0 … k0+d.size()−1 with D's diagonal d.
struct UpdatePivots {
  std::uint64_t k0 = 0;
  std::span<const double> d;
};

ChunkList chunk_list(std::uint64_t m) {
  const std::uint64_t threads =
      static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::uint64_t width =
      PACKED_TILE_ROWS * std::max<std::uint64_t>(
                             1, tile_count(tile_count(m, kChunksPerThread * threads),
                                           PACKED_TILE_ROWS));
  return {width, tile_count(m, width)};
}

/// The trailing update in disjoint column chunks of a fixed width, run in parallel on the current
/// arena. Isolation keeps a thread that waits for the chunks from picking up outer work that
/// would want the workspace its front already holds.
void chunked_update(FrontRun& s, const UpdatePivots& piv, std::uint64_t trail) {
  pause_helpers(s);
  const std::uint64_t n = s.n;
  const ChunkList list = chunk_list(n - trail);
  const std::uint64_t width = list.width;
  const std::uint64_t chunks = list.count;
  if (!s.chunk_scratch) s.chunk_scratch.emplace();
  ChunkScratch& scratch = *s.chunk_scratch;
  const std::span<const double> panel = s.a.first(trail * n);
  const std::span<const double> subdiag = s.ws.subdiag;
  const bool fused = s.fused();
  const std::span<double> a = s.a;
  if (packed_schur_enabled()) {
    pack_schur_rows(panel, trail, n, piv.k0, piv.d.size(), s.rows_pack);
  }
  const std::span<const double> rows = s.rows_pack;
  for_each_chunk(chunks, [&](std::uint64_t idx) {
    const std::uint64_t first = trail + idx * width;
    const std::uint64_t cols = std::min(width, n - first);
    apply_schur_panel_range_prepacked(panel, a.subspan(first * n, cols * n), first, n, piv.k0,
                                      piv.d.size(), piv.d, subdiag, fused, rows, trail,
                                      scratch.local().pack);
  });
}

/// The column-by-column trailing update used with packing off for panels the strided kernels do
/// not take (a 2×2 pair, a zero pivot or a single pivot).
void columnwise_update(FrontRun& s, std::uint64_t npiv, std::uint64_t trail) {
  const std::uint64_t n = s.n;
  auto seg = [&](std::uint64_t c, std::uint64_t t) { return s.a.subspan(c * n + t, n - t); };
  std::uint64_t pos = 0;
  while (pos < npiv) {
    const std::uint64_t c = s.k + pos;
    const double d11 = s.ws.panel_d[pos];
    if (pos + 1 < npiv && s.ws.subdiag[c] != 0.0) {
      const double d21 = s.ws.subdiag[c];
      const double d22 = s.ws.panel_d[pos + 1];
      for (std::uint64_t t = trail; t < n; ++t) {
        const double x0 = s.at(t, c);
        const double x1 = s.at(t, c + 1);
        const double w0 = d11 * x0 + d21 * x1;
        const double w1 = d21 * x0 + d22 * x1;
        if (s.fused()) {
          axpy2_minus_unroll4(seg(t, t), seg(c, t), seg(c + 1, t), w0, w1);
        } else {
          axpy2_minus_unroll4_nofma(seg(t, t), seg(c, t), seg(c + 1, t), w0, w1);
        }
      }
      pos += 2;
      continue;
    }
    if (d11 != 0.0) {
      for (std::uint64_t t = trail; t < n; ++t) {
        const double wgt = s.at(t, c) * d11;
        if (wgt == 0.0) continue;
        if (s.fused()) {
          axpy_minus_unroll4(seg(t, t), seg(c, t), wgt);
        } else {
          axpy_minus_unroll4_nofma(seg(t, t), seg(c, t), wgt);
        }
      }
    }
    pos += 1;
  }
}

/// The packed update of `piv` on columns trail … n−1, split into chunks when it is large.
void packed_trailing_update(FrontRun& s, const UpdatePivots& piv, std::uint64_t trail,
                            PackBuffers& pack) {
  const std::uint64_t n = s.n;
  if (split_update(s, n - trail, piv.d.size())) {
    chunked_update(s, piv, trail);
    return;
  }
  apply_schur_panel_range(s.a.first(trail * n), s.a.subspan(trail * n), trail, n, piv.k0,
                          piv.d.size(), piv.d, s.ws.subdiag, s.fused(), &pack);
}

/// Applies the panel's `npiv` pivots to columns trail … n−1 at once (nothing pending).
void trailing_update(FrontRun& s, std::uint64_t npiv, std::uint64_t trail, PackBuffers& pack) {
  const std::uint64_t n = s.n;
  if (npiv == 0 || trail >= n) return;
  if (!packed_schur_enabled() && !(npiv >= 2 && plain_panel(s, npiv))) {
    columnwise_update(s, npiv, trail);
    return;
  }
  for (std::uint64_t t = 0; t < npiv; ++t) s.pend.d[t] = s.ws.panel_d[t];
  packed_trailing_update(s, {s.k, std::span<const double>(s.pend.d.data(), npiv)}, trail, pack);
}

/// The pending update of columns c0 … c1−1, which lack it except for the columns with a count
/// (saved whole around the packed update, then given the rest) and the entries of rows with a
/// count (saved, then given the rest along the row). Touches only those columns, so disjoint
/// ranges may run in parallel, each with its own scratch. The pending L rows come packed from row
/// `packed_row0` in s.rows_pack: one packing serves all chunks of an update.
void flush_columns(FrontRun& s, PendingPivots& g, CatchUpScratch& sc, std::uint64_t c0,
                   std::uint64_t c1, std::uint64_t packed_row0) {
  const std::uint64_t n = s.n;
  const std::uint64_t np = g.count;
  sc.saved.clear();
  sc.saved_cols.clear();
  for (const std::uint64_t c : g.held_cols) {
    if (c < c0 || c >= c1 || g.col_held[c] == 0) continue;
    sc.saved_cols.push_back(c);
    sc.saved.insert(sc.saved.end(), s.a.begin() + static_cast<std::ptrdiff_t>(c * n + c),
                    s.a.begin() + static_cast<std::ptrdiff_t>(c * n + n));
  }
  const std::size_t row_part = sc.saved.size();
  // The entries of a row with a count come from its copy where it has one; the others lie in
  // columns with a count, whose values are not written back.
  for (const std::uint64_t r : g.held_rows) {
    if (r <= c0) continue;
    const std::uint64_t e = std::min(c1, r);
    const std::uint64_t lo = std::clamp(g.row_copy_lo[r], c0, e);
    for (std::uint64_t c = c0; c < lo; ++c) sc.saved.push_back(s.at(r, c));
    if (lo == e) continue;
    const auto copy = g.row_copies.begin() +
                      static_cast<std::ptrdiff_t>(g.row_copy_off[r] + (lo - g.row_copy_lo[r]));
    sc.saved.insert(sc.saved.end(), copy, copy + static_cast<std::ptrdiff_t>(e - lo));
  }
  apply_schur_panel_range_prepacked(s.a.first(c0 * n), s.a.subspan(c0 * n, (c1 - c0) * n), c0, n,
                                    g.k0, np, pending_d(g, 0), s.ws.subdiag, s.fused(),
                                    s.rows_pack, packed_row0, sc.pack);
  // The saved entries of each row with a count take the pivots after its count, with the
  // weights the pass has just packed for these columns; only those in columns without a count
  // are written back (the others are restored with their columns below).
  std::size_t off = row_part;
  for (const std::uint64_t r : g.held_rows) {
    if (r <= c0) continue;
    const std::uint64_t e = std::min(c1, r);
    PackedRowCatchUp row;
    row.v = sc.saved.data() + off;
    row.len = e - c0;
    row.bpack0 = sc.pack.bpack0.data();
    row.bpack1 = sc.pack.bpack1.data();
    row.ne = np;
    row.arow = s.a.data() + r + n * g.k0;
    row.stride = n;
    row.steps = sc.steps.data();
    row.nsteps = pending_steps(s, g, g.row_held[r], sc.steps);
    catch_up_packed_row(row, s.fused());
    for (std::uint64_t c = c0; c < e; ++c) {
      if (g.col_held[c] == 0) s.at(r, c) = row.v[c - c0];
    }
    off += e - c0;
  }
  off = 0;
  for (const std::uint64_t c : sc.saved_cols) {
    std::copy(sc.saved.begin() + static_cast<std::ptrdiff_t>(off),
              sc.saved.begin() + static_cast<std::ptrdiff_t>(off + n - c),
              s.a.begin() + static_cast<std::ptrdiff_t>(c * n + c));
    off += n - c;
    catch_up_column(s, g, sc, c);
  }
}

/// The first column of a pending update's column chunks: a leading run of columns from `from` that
/// hold part of the update (brought up to date ahead of a panel) is finished first, here.
std::uint64_t finish_leading_columns(FrontRun& s, std::uint64_t from) {
  const std::uint64_t np = s.pend.count;
  const std::uint64_t n = s.n;
  std::uint64_t first = from;
  while (first < n && s.pend.col_held[first] >= np) ++first;
  std::uint64_t bulk = first;
  while (bulk < n && s.pend.col_held[bulk] > 0) ++bulk;
  catch_up_range(s, first, bulk);
  return bulk;
}

void flush_chunk(FrontRun& s, PendingPivots& g, const PendingChunks& ch, std::uint64_t idx) {
  const std::uint64_t c0 = ch.c0 + idx * ch.list.width;
  flush_columns(s, g, s.chunk_scratch->local(), c0, std::min(s.n, c0 + ch.list.width),
                ch.packed_row0);
}

/// Runs chunks of the update behind the panel, taking them from the left, until every chunk
/// before `upto` is taken. A chunk is marked done even when it stops with an error (the wait of
/// the task group reports it), so that nobody waits for it forever.
void take_behind_chunks(FrontRun& s, std::uint64_t upto) {
  const std::uint64_t end = std::min(upto, s.behind_chunks.list.count);
  while (s.behind_next.load(std::memory_order_relaxed) < end) {
    const std::uint64_t idx = s.behind_next.fetch_add(1, std::memory_order_relaxed);
    if (idx >= s.behind_chunks.list.count) return;
    struct MarkDone {
      std::atomic<std::uint8_t>& flag;
      ~MarkDone() { flag.store(1, std::memory_order_release); }
    } mark{s.behind_done[idx]};
    flush_chunk(s, s.back, s.behind_chunks, idx);
  }
}

/// Waits until the columns of the update behind the panel up to c are final, running the chunks
/// not yet taken that cover them.
void wait_behind_through(FrontRun& s, std::uint64_t c) {
  const PendingChunks& ch = s.behind_chunks;
  if (!s.update_behind || c < ch.c0) return;
  const std::uint64_t need = std::min(ch.list.count, (c - ch.c0) / ch.list.width + 1);
  if (need <= s.behind_seen) return;
  take_behind_chunks(s, need);
  // While another thread finishes a chunk this one needs, the next chunks are work the calling
  // thread would otherwise leave to the others while it idles.
  for (std::uint64_t idx = s.behind_seen; idx < need; ++idx) {
    while (s.behind_done[idx].load(std::memory_order_acquire) == 0) {
      if (s.behind_next.load(std::memory_order_relaxed) < s.behind_chunks.list.count) {
        take_behind_chunks(s, s.behind_next.load(std::memory_order_relaxed) + 1);
      } else {
        std::this_thread::yield();
      }
    }
  }
  s.behind_seen = need;
}

/// Row tiles per piece of a parallel packing of the pending L rows.
constexpr std::uint64_t kPackTiles = 64;

/// Packs the pending L rows from `first` once for all column chunks of a pending update. For a
/// split update the packing itself goes in pieces of row tiles on the arena: a large front's rows
/// take a millisecond or more to pack, which the panel would otherwise wait for on one thread.
void pack_pending_rows(FrontRun& s, std::uint64_t first, bool split) {
  if (!packed_schur_enabled()) return;
  const std::uint64_t n = s.n;
  const std::span<const double> panel = s.a.first(first * n);
  const std::uint64_t tiles = tile_count(n - first, PACKED_TILE_ROWS);
  if (!split || tiles <= kPackTiles) {
    pack_schur_rows(panel, first, n, s.pend.k0, s.pend.count, s.rows_pack);
    return;
  }
  s.rows_pack.resize(s.pend.count * PACKED_TILE_ROWS * tiles);
  for_each_chunk(tile_count(tiles, kPackTiles), [&](std::uint64_t i) {
    pack_schur_row_tiles(panel, first, n, s.pend.k0, s.pend.count, s.rows_pack, i * kPackTiles,
                         std::min(tiles, (i + 1) * kPackTiles));
  });
}

/// Packs the pending L rows for the chunks of a split update and makes the per-thread scratch.
void prepare_chunks(FrontRun& s, std::uint64_t first) {
  pack_pending_rows(s, first, true);
  if (!s.chunk_scratch) s.chunk_scratch.emplace();
}

/// Forgets the pending pivots once every column has them.
void clear_pending(FrontRun& s, PendingPivots& g) {
  for (const std::uint64_t c : g.held_cols) g.col_held[c] = 0;
  for (const std::uint64_t r : g.held_rows) g.row_held[r] = 0;
  g.held_cols.clear();
  g.held_rows.clear();
  g.row_copies.clear();
  g.count = 0;
  s.buf_row = s.n;
}

/// Applies the pending pivots to every column from `from` on that lacks them, then clears them:
/// in column chunks, in parallel like a split trailing update when it is large.
void flush_pending(FrontRun& s, std::uint64_t from) {
  finish_pending(s);
  const std::uint64_t np = s.pend.count;
  const std::uint64_t n = s.n;
  if (np == 0) return;
  const std::uint64_t first = finish_leading_columns(s, from);
  if (first < n) {
    const std::uint64_t m = n - first;
    if (split_update(s, m, np)) {
      pause_helpers(s);
      prepare_chunks(s, first);
      const PendingChunks ch{chunk_list(m), first, first};
      for_each_chunk(ch.list.count, [&](std::uint64_t idx) { flush_chunk(s, s.pend, ch, idx); });
    } else {
      pack_pending_rows(s, first, false);
      for (std::uint64_t c0 = first; c0 < n; c0 += kFlushColumns) {
        flush_columns(s, s.pend, s.main, c0, std::min(n, c0 + kFlushColumns), first);
      }
    }
  }
  clear_pending(s, s.pend);
}

/// Waits for the chunks of the older pending pivots running behind the panels and clears them;
/// nothing to do when none run.
void finish_pending(FrontRun& s) {
  if (!s.update_behind) return;
  pause_helpers(s);
  take_behind_chunks(s, s.behind_chunks.list.count);
  s.behind.wait();
  base::sanitizer_acquire(&s);
  s.update_behind = false;
  clear_pending(s, s.back);
}

/// `flush_pending`(k) ahead of a panel of w columns at k, with lookahead when the update is split:
/// the calling thread updates the columns up to the panel's end (whole 8-column tiles) and leaves
/// the rest to column chunks running in the background, so that the decisions of this panel and
/// of those after it overlap the parallel update. The pending pivots become the older set
/// (`back`), and the next ones gather anew. Until `finish_pending`, the calling thread reads and
/// writes only its own columns, which no chunk touches, and those of the chunks it waited for
/// (`wait_behind_through`, which every catch-up, row gather and interchange goes through first).
/// Every column receives the same arithmetic whatever range it falls in. The chunks run in the
/// isolation of the calling thread, which thus helps with them once it waits.
void start_pending_behind_panel(FrontRun& s, std::uint64_t w) {
  finish_pending(s);
  const std::uint64_t np = s.pend.count;
  const std::uint64_t n = s.n;
  if (np == 0) return;
  const std::uint64_t first = finish_leading_columns(s, s.k);
  if (first >= n || !split_update(s, n - first, np)) {
    flush_pending(s, first);
    return;
  }
  pause_helpers(s);
  prepare_chunks(s, first);
  // The chunks read the pending state as it is now; the catch-ups that follow keep their own.
  std::swap(s.pend, s.back);
  s.buf_row = n;
  const std::uint64_t panel_end = s.k + w;
  const std::uint64_t own_end =
      panel_end > first
          ? std::min(n, first + PACKED_TILE_ROWS * tile_count(panel_end - first, PACKED_TILE_ROWS))
          : first;
  if (own_end < n) {
    s.behind_chunks = PendingChunks{chunk_list(n - own_end), own_end, first};
    const std::uint64_t count = s.behind_chunks.list.count;
    if (count > s.behind_capacity) {
      s.behind_done = std::make_unique<std::atomic<std::uint8_t>[]>(count);
      s.behind_capacity = count;
    }
    for (std::uint64_t idx = 0; idx < count; ++idx) {
      s.behind_done[idx].store(0, std::memory_order_relaxed);
    }
    s.behind_next.store(0, std::memory_order_relaxed);
    s.behind_seen = 0;
    // One taker per other thread of the arena; the calling thread takes chunks once it waits.
    const std::uint64_t others = static_cast<std::uint64_t>(
        std::max(1, tbb::this_task_arena::max_concurrency() - 1));
    const std::uint64_t epoch = pause_helpers(s);
    base::sanitizer_release(&s);
    for (std::uint64_t t = 0; t < std::min(others, count); ++t) {
      s.behind.run([captured = TaskCaptures{&s, epoch}] {
        const TaskCaptures c = base::closure_copy(captured);
        base::sanitizer_acquire(c.s);
        take_behind_chunks(*c.s, c.s->behind_chunks.list.count);
        if (c.s->helping) touch_l_pages(*c.s, c.value);
        base::sanitizer_release(c.s);
      });
    }
    s.update_behind = true;
  }
  if (own_end > first) flush_columns(s, s.back, s.chunk_scratch->local(), first, own_end, first);
  if (!s.update_behind) clear_pending(s, s.back);
}

/// Adds `width` eliminated pivots at k with D's diagonal d to the pending ones.
void add_pending(FrontRun& s, std::uint64_t width, const double* d) {
  KELVO_REQUIRE(s.pend.count + width <= MAX_N_ELIM,
                base::cat("factor_front: ", s.pend.count + width, " pending pivots exceed ",
                          MAX_N_ELIM));
  if (s.pend.count == 0) s.pend.k0 = s.k;
  for (std::uint64_t t = 0; t < width; ++t) s.pend.d[s.pend.count + t] = d[t];
  s.pend.count += width;
  if (width > 0) s.buf_row = s.n;
}

/// The panel's pivots join the pending ones; the columns it brought up to date (k+npiv …
/// trail−1) hold them all.
void absorb_panel(FrontRun& s, const PanelResult& panel) {
  const std::uint64_t held_before = s.pend.count;
  add_pending(s, panel.npiv, s.ws.panel_d.data());
  s.k += panel.npiv;
  if (s.pend.count == 0) return;
  for (std::uint64_t c = s.k; c < std::min(panel.trail, s.n); ++c) mark_column(s, c, s.pend.count);
  // Columns the panel's first pivots reached ahead of it, beyond where it stopped: they hold the
  // pending pivots from before the panel and those first pivots.
  for (std::uint64_t c = std::max(panel.trail, s.k); c < std::min(panel.ahead_end, s.n); ++c) {
    mark_column(s, c, held_before + panel.ahead);
  }
}

// ---- pivot steps with pivots pending ----

/// The decision of `pivot_step` at column k (its pivot update owed) while pivots are pending: the
/// same tests on the same values, read from column k and, for a distant row r, from row and column
/// r and column k+1, each brought up to date first, and the same interchanges done by
/// `swap_pending`. Only a search that may read the whole eligible matrix (the rook rescue) makes
/// the pending update run first.
Result<PivotOutcome> pending_pivot_step(FrontRun& s, OwedUpdate& owed) {
  const FrontParams& p = s.params;
  const std::uint64_t k = s.k;
  const std::uint64_t n = s.n;
  const std::uint64_t last = s.last;
  const double alpha = p.alpha;
  catch_up(s, k);
  const double d = s.at(k, k);
  const ColumnMax cm = column_max(s.a, n, k, k + 1);
  const double colmax = cm.value;
  auto rescue = [&](double c, bool delay) {
    const double t = std::fmax(p.pivot_threshold * c, p.small_pivot_tol);
    if (!(std::fabs(s.at(k, k)) > t)) flush_pending(s, k);
    return rescue_1x1_owing(s.a, n, last, k, c, delay, p, s.perm, s.ws.subdiag, s.counts, owed);
  };
  auto two_by_two = [&]() -> Result<PivotOutcome> {
    auto tried = try_2x2_pivot_owing(s.a, n, k, s.may_delay, p, s.ws.subdiag, s.counts, owed);
    if (!tried) return fail(tried.error());
    if (*tried) return **tried;
    return rescue(colmax, false);
  };
  if (last - k == 1) return rescue(colmax, s.may_delay);
  if (colmax == 0.0) {
    owed = OwedUpdate{};
    auto d_final = isolated_column(s.a, n, k, p, s.counts);
    if (!d_final) return fail(d_final.error());
    return PivotOutcome::eliminated(1);
  }
  if (std::fabs(d) >= alpha * colmax) return rescue(colmax, s.may_delay);
  const std::uint64_t r = cm.row;
  const double rowmax = pending_row_column_max(s, k, r);
  const bool keeps_1x1 = std::fabs(d) * rowmax >= alpha * colmax * colmax;
  if (r < last) {
    if (std::fabs(s.at(r, r)) >= alpha * rowmax) {
      swap_pending(s, k, r);
      return rescue(rowmax, s.may_delay);
    }
    if (keeps_1x1) return rescue(colmax, s.may_delay);
    if (r != k + 1) swap_pending(s, k + 1, r);
    catch_up(s, k + 1);
    return two_by_two();
  }
  if (keeps_1x1 || s.at(k + 1, k) == 0.0) return rescue(colmax, s.may_delay);
  catch_up(s, k + 1);
  return two_by_two();
}

/// One pivot step at column k leaving its update pending (see `pending_pivot_step`).
Result<void> deferred_column_step(FrontRun& s) {
  if (s.pend.count + 2 > MAX_N_ELIM) flush_pending(s, s.k);
  OwedUpdate owed;
  auto out = pending_pivot_step(s, owed);
  if (!out) return fail(out.error());
  if (out->kind == PivotOutcome::Kind::Delayed) {
    swap_pending(s, s.k, s.last - 1);
    s.last -= 1;
    return {};
  }
  const std::uint64_t width = out->width;
  if (owed.width == width) {
    add_pending(s, width, owed.d);
  } else if (width == 1) {
    // No update owed (a zero or isolated pivot, or nothing below): a zero weight adds none.
    const double zero = 0.0;
    add_pending(s, 1, &zero);
  } else {
    // A 2×2 pivot that owes nothing cannot sit among the pending ones: they are applied now,
    // to the columns after it.
    flush_pending(s, s.k + 2);
  }
  s.k += width;
  return {};
}

Result<void> blocked_path(FrontRun& s, PackBuffers& pack, DeferredRowSwaps& deferred) {
  const std::uint64_t pw = std::min(s.ncol, s.params.panel_width);
  s.ws.panel_d.clear();
  s.ws.panel_d.resize(pw, 0.0);
  const bool lazy = s.max_pending > 0;
  if (lazy) {
    // The pending updates run on the calling thread's scratch; it borrows the workspace's
    // packing buffers.
    s.main.pack = std::move(pack);
    s.pend.resize(s.n);
    s.back.resize(s.n);
    s.main.row_buf.assign(s.n, 0.0);
    s.main.row_h.assign(s.n, 0);
    s.buf_row = s.n;
  }
  // Row interchanges in the finished L columns wait for the copy of L. The columns the loop still
  // reads (the pending pivots', the panel's and everything after) are never deferred.
  while (s.k < s.last) {
    // Whatever follows starts on this thread alone.
    start_helpers(s);
    deferred.extend_to(s.pend.count > 0 ? s.pend.k0 : s.k);
    if (s.last - s.k < kMinPanelColumns) {
      // The last few columns go one pivot step at a time. Their updates join the pending ones:
      // taken at once, each would be a pass over the whole trailing matrix on this thread alone,
      // which on a front with a large contribution block is most of its time.
      if (auto r = lazy ? deferred_column_step(s) : column_step(s); !r) return r;
      continue;
    }
    const std::uint64_t w = std::min(s.last - s.k, pw);
    if (s.pend.count >= s.max_pending || s.pend.count + w > MAX_N_ELIM) {
      start_pending_behind_panel(s, w);
    }
    auto panel = factor_panel(s, w);
    // The older pending pivots' chunks go on behind the next panels; the other threads, once
    // they have none left, help the calling thread.
    start_helpers(s);
    if (!panel) return fail(panel.error());
    if (lazy) {
      absorb_panel(s, *panel);
    } else {
      trailing_update(s, panel->npiv, panel->trail, pack);
      s.k += panel->npiv;
    }
    if (panel->end == PanelEnd::StopForPivotStep) {
      if (s.k < s.last) {
        auto r = lazy ? deferred_column_step(s) : column_step(s);
        if (!r) return r;
      }
    } else if (panel->end == PanelEnd::StopWithDelay) {
      swap_pending(s, s.k, s.last - 1);
      s.last -= 1;
    }
  }
  flush_pending(s, s.k);
  if (lazy) pack = std::move(s.main.pack);
  return {};
}

/// The params a front runs with: a copy with `fused_kernels` set when `fused_min_rows` turns the
/// fused family on for this front's order.
std::optional<FrontParams> effective_params(const FrontParams& params, std::uint64_t nrow) {
  if (params.fused_kernels || !params.fused_min_rows || nrow < *params.fused_min_rows) {
    return std::nullopt;
  }
  FrontParams copy = params;
  copy.fused_kernels = true;
  return copy;
}

Result<FrontFactor> run_unblocked(DenseMatrix& front, std::uint64_t ncol, bool may_delay,
                                  const FrontParams& params, FrontWorkspace& ws) {
  FrontRun s(front, ncol, may_delay, params, ws);
  start_run(s);
  while (s.k < s.last) {
    if (auto r = column_step(s); !r) return fail(r.error());
  }
  return assemble(s);
}

Result<void> check_entry(const DenseMatrix& front, std::uint64_t ncol, const FrontParams& params,
                         const char* op) {
  require_square_front(front, op);
  KELVO_REQUIRE(params.panel_width <= MAX_N_ELIM,
                base::cat(op, ": panel_width ", params.panel_width, " exceeds MAX_N_ELIM ",
                          MAX_N_ELIM));
  if (ncol > front.n) {
    return fail(CoreError::invalid_input(base::cat("ncol ", ncol, " > nrow ", front.n)));
  }
  return {};
}

}  // namespace

void require_square_front(const DenseMatrix& front, const char* op) {
  const auto size = base::checked_mul(front.n, front.n);
  KELVO_REQUIRE(size.has_value(), base::cat(op, ": front order ", front.n, " overflows"));
  KELVO_REQUIRE(front.data.size() == *size,
                base::cat(op, ": front data holds ", front.data.size(), " entries, need ", *size));
}

FrontFactor front_factor_without_pivots(const DenseMatrix& front, const FrontParams& params) {
  FrontFactor f;
  f.perm.resize(front.n);
  for (std::uint64_t i = 0; i < front.n; ++i) f.perm[i] = i;
  f.perm_inv = f.perm;
  f.contrib = copy_lower_square(front.data, front.n);
  f.nrow = front.n;
  f.ncb = front.n;
  f.zero_tol = params.zero_tol;
  f.zero_tol_sq = params.zero_tol_sq;
  return f;
}

Result<FrontFactor> factor_front_unblocked(DenseMatrix& front, std::uint64_t ncol, bool may_delay,
                                           const FrontParams& params, FrontWorkspace& ws) {
  if (auto r = check_entry(front, ncol, params, "factor_front_unblocked"); !r) {
    return fail(r.error());
  }
  const std::optional<FrontParams> fused_copy = effective_params(params, front.n);
  return run_unblocked(front, ncol, may_delay, fused_copy ? *fused_copy : params, ws);
}

Result<FrontFactor> factor_front(DenseMatrix& front, std::uint64_t ncol, bool may_delay,
                                 const FrontParams& params, FrontWorkspace& ws) {
  const std::uint64_t limit =
      std::clamp(front.n / kRowsPerPendingPivot, kMinPendingPivots, kMaxPendingPivots);
  return factor_front_deferral(front, ncol, may_delay, params, ws, limit);
}

Result<FrontFactor> factor_front_deferral(DenseMatrix& front, std::uint64_t ncol, bool may_delay,
                                          const FrontParams& params, FrontWorkspace& ws,
                                          std::uint64_t max_pending) {
  if (auto r = check_entry(front, ncol, params, "factor_front"); !r) return fail(r.error());
  const std::optional<FrontParams> fused_copy = effective_params(params, front.n);
  const FrontParams& p = fused_copy ? *fused_copy : params;
  if (ncol == 0) {
    FrontFactor f = front_factor_without_pivots(front, p);
    f.ncol = 0;
    return f;
  }
  const std::uint64_t n = front.n;
  if ((n == kBlock32 && ncol == kBlock32) || ncol < kMinPanelColumns ||
      std::min(ncol, p.panel_width) < 2) {
    return run_unblocked(front, ncol, may_delay, p, ws);
  }
  FrontRun s(front, ncol, may_delay, p, ws);
  start_run(s);
  // Fronts of order 32 update 1×1 pivots with all-zero column groups skipped, which a merged
  // packed update would not reproduce; without packing, the updates keep their own kernels.
  s.max_pending = n != kBlock32 && packed_schur_enabled() ? max_pending : 0;
  PackBuffers pack = std::move(ws.pack);
  ws.pack = PackBuffers{};
  DeferredRowSwaps deferred(s.a, s.n);
  // The storage of the contribution block, when no spent buffer is large enough for it (at least
  // (n − ncol)² entries; delays only add to it), needs nothing from the factorization: on a large
  // intra-front run it is a task that the threads idle during the panel work take up. Its
  // allocation has room for a few delayed columns, whose extra entries are paged in only when
  // needed. Spawned and awaited in one isolated region, so the wait runs nothing from outside it.
  // The spawn and the wait are stated to ThreadSanitizer, which cannot see them inside oneTBB.
  // L's storage is made here too (n·ncol entries without delays; a front that delays columns
  // drops it and sizes its L at the end), for the idle threads to touch its pages (`l_early`).
  const bool zero_ahead = p.intra_front && n >= kIntraFrontMinColumns;
  if (zero_ahead && tbb::this_task_arena::max_concurrency() > 1) {
    s.l_early.resize(n * ncol);
    s.helping = true;
  }
  Result<void> path;
  {
    tbb::task_group zeroing;
    tbb::this_task_arena::isolate([&] {
      if (zero_ahead) {
        base::sanitizer_release(&s);
        zeroing.run([captured = TaskCaptures{&s, (n - ncol) * (n - ncol)}] {
          const TaskCaptures c = base::closure_copy(captured);
          base::sanitizer_acquire(c.s);
          const std::uint64_t need = c.value;
          std::optional<std::vector<double>>& spare = c.s->ws.spare_contrib;
          if (!spare || spare->capacity() < need) {
            spare.emplace();
            spare->reserve(need + need / 8);
          }
          if (spare->size() < need) spare->resize(need);
          base::sanitizer_release(c.s);
        });
      }
      path = blocked_path(s, pack, deferred);
      end_helpers(s);
      zeroing.wait();
      base::sanitizer_acquire(&s);
    });
  }
  if (!path) return fail(path.error());
  FrontFactor f = assemble(s, &deferred);
  deferred.discard();
  ws.pack = std::move(pack);
  return f;
}

}  // namespace kelvo
