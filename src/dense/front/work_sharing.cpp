// The calling thread's work shared with the pool while it factors a front alone: the helping
// tasks, the jobs they take segments of, and the touching of L's pages ahead of its copy.
//
// Protocol. Only the calling thread (the front's owner) starts helping tasks, publishes jobs and
// moves the epoch on; the helping tasks and the takers of chunks behind a panel only take.
// - Epochs: `help_epoch` names the current round of help. A helping task or a page toucher goes
//   on while the epoch keeps the value it started with; `pause_helpers` moves it on, so every
//   one of them ends after its current step. The owner pauses them before it needs the other
//   threads (a chunked update) and before it waits for the task group (`end_helpers`), which
//   then finds only tasks about to end. Helping tasks run in the task group of the update behind
//   the panel (`FrontRun::behind`), whose waits therefore stop them first.
// - Jobs: the owner writes a job's words into `job_word`, then publishes its number (from 1) in
//   the high half of `job_claim`, whose low half counts the segments taken. A taker claims a
//   segment by incrementing the low half while the high half still holds the number it read the
//   words for; a claim on a job closed or replaced in between fails, and what a taker computed
//   from words being rewritten is never used. Every segment done is counted in `job_done`. The
//   owner takes segments of its own job too, waits until every segment is done, then closes the
//   job (low half all ones) before it writes the next one's words.
// Invariants: each segment of a job is computed exactly once, by whichever thread claimed it, and
// its entries do not depend on the segmentation, so the result is the same bits whoever helps; a
// job's inputs are not written while the job is open; `l_early` belongs to the owner again once
// `end_helpers` returns.
#include "dense/front/run_state.hpp"

namespace kelvo::front_run {

namespace {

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

}  // namespace

/// Touch steps until every column is touched or `help_epoch` leaves `epoch`.
void touch_l_pages(FrontRun& s, std::uint64_t epoch) {
  while (s.help_epoch.load(std::memory_order_relaxed) == epoch && touch_l_step(s)) {
  }
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace kelvo::front_run
