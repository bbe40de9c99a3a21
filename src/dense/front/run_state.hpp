// The run state of one front factorization, shared by the files that carry out its concerns:
// factor_front.cpp (the entry points and the driver loops), front/panel.cpp (the panel steps and
// the pivot steps), front/pending_pivots.cpp (the pending pivots and their catch-ups),
// front/trailing_updates.cpp (the chunked and pending trailing updates), front/copy_out.cpp (the
// copy of the result) and front/work_sharing.cpp (the calling thread's jobs shared with the pool,
// whose state and protocol work_sharing.hpp holds).
//
// The front factorization drivers: the column-by-column path, the blocked path (panels with lazy
// column updates and inline decisions, pivot steps, and trailing updates that carry the pivots of
// many panels and steps, optionally split into parallel column chunks, whose chunks beyond the
// next panel run behind it and the panels and steps after it), and the copy of the result.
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
#pragma once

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
#include "base/sanitizer_edges.hpp"
#include "base/saturate.hpp"
#include "dense/front/factor_front.hpp"
#include "dense/front/work_sharing.hpp"
#include "dense/kernels/catch_up_kernels.hpp"
#include "dense/kernels/kernel_knobs.hpp"
#include "dense/kernels/packed_tiles.hpp"
#include "dense/kernels/panel_update.hpp"
#include "dense/kernels/row_kernels.hpp"
#include "dense/kernels/update_kernels.hpp"
#include "dense/pivoting/pivot_step.hpp"
#include "dense/pivoting/swaps.hpp"

namespace kelvo::front_run {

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
  /// The row interchanges the finished L columns still lack, on the blocked path (made by the
  /// entry point, which outlives the run's use of it); null where every interchange is eager.
  DeferredRowSwaps* deferred = nullptr;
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
  /// The work shared with the pool while the calling thread goes on alone: L's storage, whose
  /// pages idle threads touch ahead of its copy, the helping tasks' epoch and the jobs they take
  /// segments of. Declared before the task group, whose wait on a stop comes after the
  /// destructor has paused the helping tasks.
  WorkSharing work;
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
  ~FrontRun() { work.pause(); }

  double& at(std::uint64_t i, std::uint64_t j) { return a[i + n * j]; }
  bool fused() const { return params.fused_kernels; }
};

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

// The panel and pivot steps (front/panel.cpp).
Result<PanelResult> factor_panel(FrontRun& s, std::uint64_t w);
void absorb_panel(FrontRun& s, const PanelResult& panel);
Result<void> deferred_column_step(FrontRun& s);

// The pending pivots and their catch-ups (front/pending_pivots.cpp).
void mark_column(FrontRun& s, std::uint64_t c, std::uint64_t held);
std::span<const double> pending_d(const PendingPivots& g, std::uint64_t from);
std::uint64_t pending_steps(const FrontRun& s, const PendingPivots& g, std::uint64_t h,
                            std::array<CatchUpStep, MAX_N_ELIM>& steps);
void row_segment(FrontRun& s, CatchUpScratch& sc, std::uint64_t p, std::uint64_t from,
                 std::uint64_t a, std::uint64_t b);
void catch_up_column(FrontRun& s, PendingPivots& g, CatchUpScratch& sc, std::uint64_t c);
void catch_up(FrontRun& s, std::uint64_t c);
void catch_up_range(FrontRun& s, std::uint64_t c0, std::uint64_t c1);
double pending_row_column_max(FrontRun& s, std::uint64_t j, std::uint64_t p);
void swap_pending(FrontRun& s, std::uint64_t q, std::uint64_t p);

// The trailing updates (front/trailing_updates.cpp).
bool plain_panel(const FrontRun& s, std::uint64_t npiv);
void trailing_update(FrontRun& s, std::uint64_t npiv, std::uint64_t trail, PackBuffers& pack);
void wait_behind_through(FrontRun& s, std::uint64_t c);
void flush_pending(FrontRun& s, std::uint64_t from);
void finish_pending(FrontRun& s);
void start_pending_behind_panel(FrontRun& s, std::uint64_t w);

// The copy of the result (front/copy_out.cpp).
FrontFactor copy_out_factor(FrontRun& s, DeferredRowSwaps* deferred = nullptr);

}  // namespace kelvo::front_run
