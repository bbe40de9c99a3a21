// The calling thread's work shared with the pool while it factors a front alone: the helping
// tasks, the jobs they take segments of, and the touching of L's pages ahead of its copy. Its
// state is one `WorkSharing` in the run (`FrontRun::work`); the operations that run part of the
// front's work on other threads (`start_helpers`, `share_job`, `end_helpers`) take the run.
//
// Protocol. Only the calling thread (the front's owner) starts helping tasks, publishes jobs and
// moves the epoch on; the helping tasks and the takers of chunks behind a panel only take.
// - Epochs: `help_epoch` names the current round of help. A helping task or a page toucher goes
//   on while the epoch keeps the value it started with; `WorkSharing::pause` moves it on, so every
//   one of them ends after its current step. The owner pauses them before it needs the other
//   threads (a chunked update) and before it waits for the task group (`end_helpers`), which
//   then finds only tasks about to end. Helping tasks run in the task group of the update behind
//   the panel (`FrontRun::behind`), whose waits therefore stop them first; on a stop the run's
//   destructor pauses them before that group, declared after the state, waits for them. The
//   epoch and the touch cursor are relaxed: a helper that sees a new epoch late only ends late,
//   and what it touched is ordered by the wait that follows.
// - Jobs: the owner writes a job's words into `job_word`, then publishes its number (from 1) in
//   the high half of `job_claim`, whose low half counts the segments taken (`open_job`). A taker
//   claims a segment by incrementing the low half while the high half still holds the number it
//   read the words for (`claim_segment`); a claim on a job closed or replaced in between fails,
//   and what a taker computed from words being rewritten is never used. Every segment done is
//   counted in `job_done`. The owner takes segments of its own job too, waits until every
//   segment is done, then closes the job (low half all ones, `close_job`) before it writes the
//   next one's words. The job's atomics are sequentially consistent: a claim that succeeds
//   proves that the words read before it were the claimed job's.
// Invariants: each segment of a job is computed exactly once, by whichever thread claimed it, and
// its entries do not depend on the segmentation, so the result is the same bits whoever helps; a
// job's inputs are not written while the job is open; `l_early` belongs to the owner again once
// `end_helpers` returns.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

#include "dense/front/front_types.hpp"
#include "dense/kernels/packed_tiles.hpp"

namespace kelvo::front_run {

struct FrontRun;

/// Column catch-ups split into segments of about this many entries per pending step.
constexpr std::uint64_t kCatchUpSegmentEntries = 2048;

/// Rows at least twice this long are gathered in segments of this many entries, which the
/// helping tasks share: a row's entries lie a column apart, each a cache miss and a page-table
/// walk, so a long row keeps one thread waiting for tens of microseconds, and several threads keep
/// several times the misses in flight.
constexpr std::uint64_t kRowSegment = 256;

/// What the tasks of a call capture: the run and one number (an epoch, or a size), read through
/// `base::closure_copy`.
struct TaskCaptures {
  FrontRun* s = nullptr;
  std::uint64_t value = 0;
};

/// A job the calling thread shares with the helping tasks: a long row gather, or the rows from
/// `row_begin` of a few columns' catch-up (the weights and steps in the calling thread's own
/// scratch).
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

/// The work-sharing state of one front factorization. Only the calling thread writes the plain
/// fields (`helping` and the size of `l_early` before any task starts); the atomics are what the
/// takers share with it.
struct WorkSharing {
  /// The storage of L on a large intra-front run with other threads, made at the start
  /// (`start_sharing`). The first touch of a fresh page is a fault into the kernel, one per 512
  /// entries of L; threads that would otherwise idle take them ahead of the copy of L at the end,
  /// a few columns at a time (the next at `l_touch_next`): the helping tasks, started while the
  /// calling thread works alone, and the takers of the chunks behind a panel once none is left to
  /// take. Each goes on while `help_epoch` keeps the value it started with.
  LPanelValues l_early;
  std::atomic<std::uint64_t> l_touch_next{0};
  std::atomic<std::uint64_t> help_epoch{0};
  /// The epoch the calling thread last started helping tasks in (only it moves the epoch on).
  std::uint64_t help_started = ~std::uint64_t{0};
  /// Whether helping tasks run (`start_helpers`), set with `l_early`: they touch its pages and
  /// take segments of the calling thread's long row gathers and column catch-ups (`share_job`).
  bool helping = false;
  /// The open job's number (from 1) in the high half and the segments taken in the low half, all
  /// ones once the job is closed.
  std::atomic<std::uint64_t> job_claim{0};
  /// The segments of the open job done.
  std::atomic<std::uint64_t> job_done{0};
  /// The open job's kind, then its words.
  std::array<std::atomic<std::uint64_t>, 7> job_word{};
  /// The number of the last job published.
  std::uint64_t job_number = 0;

  /// Makes L's storage (`l_entries` entries) and lets helping tasks run.
  void start_sharing(std::uint64_t l_entries) {
    l_early.resize(l_entries);
    helping = true;
  }

  /// Stops the helping tasks and the takers' touching: they finish their step and end. Returns
  /// the new epoch.
  std::uint64_t pause() { return help_epoch.fetch_add(1, std::memory_order_relaxed) + 1; }

  /// Touch steps over L's pages (of a front of order n) until every column is touched or the
  /// epoch leaves `epoch`.
  void touch_l_pages(std::uint64_t n, std::uint64_t epoch);
  /// Touches the pages of the next few columns of `l_early`; false when no column is left.
  bool touch_l_step(std::uint64_t n);

  /// Publishes `job` and returns its number. The previous job is closed.
  std::uint64_t open_job(const SharedJob& job);
  /// Claims the next segment of the open job, if one is left: its words into `job`, its index
  /// into `idx`. The caller counts it with `segment_done` once computed.
  bool claim_segment(SharedJob& job, std::uint64_t& idx);
  void segment_done() { job_done.fetch_add(1); }
  /// Waits until the `segments` segments of job `number` are done, then closes it.
  void close_job(std::uint64_t number, std::uint64_t segments);
};

/// Starts one helping task per other thread while the calling thread goes on alone, unless the
/// run has none or the tasks started last have not been stopped since.
void start_helpers(FrontRun& s);
/// Stops the helping tasks and waits for every task of the group; the calling thread then owns
/// `l_early` again.
void end_helpers(FrontRun& s);
/// Does `job` with the helping tasks: publishes it, takes segments until none is left, waits for
/// those others took and closes it.
void share_job(FrontRun& s, const SharedJob& job);

}  // namespace kelvo::front_run
