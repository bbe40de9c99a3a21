// The work sharing of a front's owner with the pool: the helping tasks and the job and page
// protocols they follow (stated in work_sharing.hpp).
#include "dense/front/work_sharing.hpp"

#include <thread>

#include "dense/front/run_state.hpp"

namespace kelvo::front_run {

namespace {

/// Columns of `l_early` per touching step: a step ends within some tens of microseconds, so that
/// a calling thread waiting for the takers waits little.
constexpr std::uint64_t kTouchColumns = 2;

/// The low half of `job_claim` of a closed job.
constexpr std::uint64_t kJobClosed = 0xffffffff;

/// Waits without work this many times (each a short pause) before a helping task ends: a few
/// hundred microseconds, longer than the calling thread's steps between two row gathers.
constexpr std::uint64_t kHelperIdleSpins = 4096;

/// A short wait in a loop that polls an atomic.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

/// Column c is written by the copy of L from its diagonal down, and also above it unless the
/// storage came zeroed. The zeros stored are overwritten by the copy.
bool WorkSharing::touch_l_step(std::uint64_t n) {
  constexpr std::uint64_t kPageEntries = 4096 / sizeof(double);
  const std::uint64_t cols = n == 0 ? 0 : l_early.size() / n;
  if (l_touch_next.load(std::memory_order_relaxed) >= cols) return false;
  const std::uint64_t c0 = l_touch_next.fetch_add(kTouchColumns, std::memory_order_relaxed);
  if (c0 >= cols) return false;
  const bool zeroed = LPanelValues::allocator_type::zeroed(l_early.size());
  double* const l = l_early.data();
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

void WorkSharing::touch_l_pages(std::uint64_t n, std::uint64_t epoch) {
  while (help_epoch.load(std::memory_order_relaxed) == epoch && touch_l_step(n)) {
  }
}

std::uint64_t WorkSharing::open_job(const SharedJob& job) {
  job_done.store(0);
  job_word[0].store(job.kind);
  for (int i = 0; i < 6; ++i) job_word[i + 1].store(job.w[i]);
  const std::uint64_t number = ++job_number;
  job_claim.store(number << 32);
  return number;
}

/// The claim names the job, so a thread that read the words of a closed one cannot take a
/// segment of the next; the calling thread writes new words only after closing.
bool WorkSharing::claim_segment(SharedJob& job, std::uint64_t& idx) {
  std::uint64_t w = job_claim.load();
  for (;;) {
    // No job yet, or a closed one: the increment of a claim would run into the next number.
    if (w >> 32 == 0 || (w & kJobClosed) == kJobClosed) return false;
    job.kind = job_word[0].load();
    for (int i = 0; i < 6; ++i) job.w[i] = job_word[i + 1].load();
    if (job.kind == SharedJob::kNone || (w & kJobClosed) >= job.segments()) return false;
    if (job_claim.compare_exchange_weak(w, w + 1)) {
      idx = w & kJobClosed;
      return true;
    }
  }
}

void WorkSharing::close_job(std::uint64_t number, std::uint64_t segments) {
  // The segments other threads took end within microseconds, unless a thread lost its core.
  for (std::uint64_t spins = 0; job_done.load() < segments; ++spins) {
    if (spins < kHelperIdleSpins) {
      spin_pause();
    } else {
      std::this_thread::yield();
    }
  }
  job_claim.store((number << 32) | kJobClosed);
}

namespace {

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

/// Takes the next segment of the calling thread's open job, if one is left, and does it.
bool serve_job(FrontRun& s) {
  SharedJob job;
  std::uint64_t idx = 0;
  if (!s.work.claim_segment(job, idx)) return false;
  run_job_segment(s, job, idx);
  s.work.segment_done();
  return true;
}

/// A helping task: takes segments of the calling thread's jobs and touches L's pages while the
/// calling thread goes on alone, until stopped or idle for a while.
void help_loop(FrontRun& s, std::uint64_t epoch) {
  std::uint64_t idle = 0;
  while (s.work.help_epoch.load(std::memory_order_relaxed) == epoch) {
    if (serve_job(s) || s.work.touch_l_step(s.n)) {
      idle = 0;
      continue;
    }
    if (++idle > kHelperIdleSpins) return;
    spin_pause();
  }
}

}  // namespace

/// They run in the task group of the update behind the panel, whose waits stop them first.
void start_helpers(FrontRun& s) {
  WorkSharing& work = s.work;
  if (!work.helping || work.help_epoch.load(std::memory_order_relaxed) == work.help_started) {
    return;
  }
  const std::uint64_t epoch = work.pause();
  work.help_started = epoch;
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

void end_helpers(FrontRun& s) {
  s.work.pause();
  s.behind.wait();
  base::sanitizer_acquire(&s);
}

void share_job(FrontRun& s, const SharedJob& job) {
  if (!s.chunk_scratch) s.chunk_scratch.emplace();
  const std::uint64_t number = s.work.open_job(job);
  while (serve_job(s)) {
  }
  s.work.close_job(number, job.segments());
}

}  // namespace kelvo::front_run
