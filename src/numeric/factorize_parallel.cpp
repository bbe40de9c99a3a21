#include "numeric/factorize_parallel.hpp"

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/require.hpp"
#include "base/sanitizer_edges.hpp"
#include "base/saturate.hpp"
#include "base/stderr.hpp"
#include "numeric/monotonic_clock.hpp"
#include "numeric/workspace_slot.hpp"

namespace kelvo {

namespace {

// The spawn and wait edges of the task graph are stated to ThreadSanitizer on the run state (see
// sanitizer_edges.hpp): a release before every spawn and at every task's end, an acquire at every
// task's start and after the wait.

using Slots = std::vector<std::optional<ContributionBlock>>;

using FactorSlot = WorkspaceSlot<NumericWorkspace>;

using Buffers = std::vector<std::vector<double>>;

/// Adds `buffer` to `held`; beyond `limit` buffers, takes out and returns the one with the
/// smallest allocation (else returns an empty vector).
std::vector<double> hold_buffer(Buffers& held, std::vector<double> buffer, std::size_t limit) {
  held.push_back(std::move(buffer));
  if (held.size() <= limit) return {};
  auto smallest = std::min_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
    return a.capacity() < b.capacity();
  });
  std::vector<double> surplus = std::move(*smallest);
  held.erase(smallest);
  return surplus;
}

/// The index of the held buffer with the smallest allocation of at least `entries` values, or
/// `held.size()` when none is that large.
std::size_t smallest_fit(const Buffers& held, std::uint64_t entries) {
  std::size_t best = held.size();
  for (std::size_t k = 0; k < held.size(); ++k) {
    if (held[k].capacity() < entries) continue;
    if (best == held.size() || held[k].capacity() < held[best].capacity()) best = k;
  }
  return best;
}

/// Front buffers the exchange keeps for later fronts: enough for a parent task to find the
/// buffers of the two child tasks it waited for.
constexpr std::size_t kHeldFrontBuffers = 2;

/// Front buffers handed between the tasks of one run. A task that does not go on to its parent
/// gives its workspace's front buffer back when it ends, and a supernode whose front would outgrow
/// its workspace's buffer takes the smallest buffer held here that is large enough. The largest
/// fronts sit near the root, where a parent task often runs on another thread than the child that
/// held a buffer of that size; without the exchange its thread would page in a new one. The
/// caller's workspace lends its buffer at the start and takes the largest back at the end, so a
/// refactorization of the same matrix pages in less front storage.
class FrontBufferExchange {
 public:
  /// Holds `buffer`. Beyond `kHeldFrontBuffers` the smallest held buffer is returned for the
  /// caller to free outside the lock (see `release_storage`).
  [[nodiscard]] std::vector<double> give(std::vector<double> buffer) {
    if (buffer.capacity() == 0) return {};
    std::lock_guard<std::mutex> guard(lock_);
    return hold_buffer(held_, std::move(buffer), kHeldFrontBuffers);
  }

  /// Swaps `buffer` for the smallest held buffer with room for `entries` values, if there is one.
  void take_at_least(std::vector<double>& buffer, std::uint64_t entries) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::size_t best = smallest_fit(held_, entries);
    if (best == held_.size()) return;
    std::swap(buffer, held_[best]);
    if (held_[best].capacity() == 0) held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(best));
  }

  /// The held buffer with the largest allocation (empty when none is held); the rest are dropped.
  std::vector<double> take_largest() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<double> largest;
    for (std::vector<double>& b : held_) {
      if (b.capacity() > largest.capacity()) std::swap(largest, b);
    }
    held_.clear();
    return largest;
  }

 private:
  std::mutex lock_;
  Buffers held_;
};

/// The seed tasks not yet started, taken highest rank first (`task_ranks`: the work that waits for
/// a task on its way to the root), ties by lower index. Every seed job takes one task from here,
/// so a thread that comes free starts the seed that holds up the most work, not the one that
/// happened to be spawned first or last. (A parent task runs on the thread that finished its last
/// child task.)
class ReadyTasks {
 public:
  explicit ReadyTasks(std::vector<std::uint64_t> rank) : rank_(std::move(rank)) {}

  void push(std::uint64_t t) {
    std::lock_guard<std::mutex> guard(lock_);
    heap_.push_back(t);
    std::push_heap(heap_.begin(), heap_.end(), before());
  }

  /// The caller guarantees a task is waiting: the jobs are spawned after every seed was pushed.
  std::uint64_t pop() {
    std::lock_guard<std::mutex> guard(lock_);
    KELVO_REQUIRE(!heap_.empty(), "factorize_parallel: no ready task for a spawned job");
    std::pop_heap(heap_.begin(), heap_.end(), before());
    const std::uint64_t t = heap_.back();
    heap_.pop_back();
    return t;
  }

 private:
  /// The heap's "less": true when b should run before a.
  struct RunsLater {
    const std::vector<std::uint64_t>* rank;
    bool operator()(std::uint64_t a, std::uint64_t b) const {
      return (*rank)[a] != (*rank)[b] ? (*rank)[a] < (*rank)[b] : a > b;
    }
  };
  RunsLater before() const { return RunsLater{&rank_}; }

  std::mutex lock_;
  std::vector<std::uint64_t> rank_;
  std::vector<std::uint64_t> heap_;
};

/// Supernodes up the chain of heaviest children whose storage a supernode's start prepares: the
/// nearer ones are often factored sooner than the storage can be filled.
constexpr std::uint64_t kPreparedLevels = 3;

/// Zero-filled storage made for one large front, or for its contribution block, while supernodes
/// below it are factored.
///
/// Near the root the fronts grow along one chain of the tree, each larger than any buffer at
/// hand. Left to the thread that assembles it, such a front is allocated and filled page fault
/// after page fault while the rest of the pool waits for it, and so is the storage of its block
/// (in a background task of the front factorization, but one that the end of the factorization
/// often waits for). Instead pool jobs make the storage when a supernode up to three steps below
/// the front on its chain of heaviest children (the children with the largest fronts) starts; the
/// front takes the storage when it is ready, and otherwise leaves it to the job, which then frees
/// it. The storage is all zero, as a front's lower triangle must be before assembly, and has room
/// for a few delayed rows beyond the analysis's count.
struct PreparedStorage {
  enum : std::uint8_t { kIdle, kFilling, kReady, kTaken, kLeft };
  std::atomic<std::uint8_t> state{kIdle};
  std::vector<double> storage;
};

/// The fronts that get storage made ahead: `fronts` ascending, their front's storage in slot 2k
/// and their block's in slot 2k+1 (made only where `block_made[k]`), and the supernodes that
/// start the jobs as (supernode, level, k), ascending: nearer fronts first.
struct FrontPreparation {
  std::vector<std::uint64_t> fronts;
  std::vector<bool> block_made;
  std::vector<std::array<std::uint64_t, 3>> starters;
  std::unique_ptr<PreparedStorage[]> slots;
};

/// Spent storage of a run kept for the pool jobs that make storage ahead (see `PreparedStorage`).
///
/// Large buffers fall free all through the run (a front's buffer once a larger one replaces it,
/// the blocks its children leave, storage made ahead for a front that went without it), while the
/// jobs keep mapping fresh storage of the same sizes, each page faulted and cleared by the system
/// before the job clears it again. A job that finds a held buffer large enough clears that
/// instead, which costs no page faults. A buffer is held only when some storage yet to be made
/// fits in it, and never more buffers than there is storage yet to be made: the held buffers stand
/// in for allocations the jobs would make anyway. Beyond `kHeldSpentBuffers` the smallest goes.
class SpentStorage {
 public:
  /// Holds `buffer` when `to_make(capacity)`, the number of storages yet to be made that fit in
  /// `capacity` values, allows it. Returns what the caller is to free: `buffer` itself when not
  /// held, or the smallest held buffer when there are more than `kHeldSpentBuffers`.
  template <typename ToMake>
  [[nodiscard]] std::vector<double> give(std::vector<double> buffer, const ToMake& to_make) {
    std::lock_guard<std::mutex> guard(lock_);
    if (to_make(buffer.capacity()) == 0 ||
        held_.size() >= to_make(std::numeric_limits<std::uint64_t>::max())) {
      return buffer;
    }
    return hold_buffer(held_, std::move(buffer), kHeldSpentBuffers);
  }

  /// The smallest held buffer with room for `entries` values, if there is one.
  std::optional<std::vector<double>> take_at_least(std::uint64_t entries) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::size_t best = smallest_fit(held_, entries);
    if (best == held_.size()) return std::nullopt;
    std::vector<double> taken = std::move(held_[best]);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(best));
    return taken;
  }

  /// Every held buffer, for the caller to free.
  Buffers take_all() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(held_, {});
  }

 private:
  static constexpr std::size_t kHeldSpentBuffers = 4;
  std::mutex lock_;
  Buffers held_;
};

std::uint64_t front_entries(const SymbolicSupernode& sn) {
  return base::saturating_mul(sn.nrow, sn.nrow);
}

std::uint64_t block_entries(const SymbolicSupernode& sn) {
  const std::uint64_t m = sn.nrow > sn.ncol ? sn.nrow - sn.ncol : 0;
  return base::saturating_mul(m, m);
}

/// The child of s with the largest front (the first of them on ties), if s has a child.
std::optional<std::uint64_t> heaviest_child(const SymbolicAnalysis& symbolic, std::uint64_t s) {
  const std::uint64_t n_snodes = symbolic.num_supernodes();
  std::optional<std::uint64_t> heavy;
  for (const std::uint64_t c : symbolic.supernodes[s].children) {
    if (c >= n_snodes) continue;
    if (!heavy || symbolic.supernodes[c].nrow > symbolic.supernodes[*heavy].nrow) heavy = c;
  }
  return heavy;
}

/// Every supernode with a front of at least `min_entries` entries, with the supernodes up to
/// `kPreparedLevels` steps below it on its chain of heaviest children. Its block's storage is made
/// too when the block has at least `min_entries` entries and more than its heaviest child's block,
/// the spent storage it would otherwise be built in.
FrontPreparation plan_front_preparation(const SymbolicAnalysis& symbolic,
                                        std::uint64_t min_entries) {
  FrontPreparation prep;
  const std::uint64_t n_snodes = symbolic.num_supernodes();
  for (std::uint64_t s = 0; s < n_snodes; ++s) {
    const SymbolicSupernode& sn = symbolic.supernodes[s];
    if (front_entries(sn) < min_entries) continue;
    std::optional<std::uint64_t> below = heaviest_child(symbolic, s);
    if (!below) continue;
    const std::uint64_t k = prep.fronts.size();
    prep.fronts.push_back(s);
    prep.block_made.push_back(block_entries(sn) >= min_entries &&
                              block_entries(sn) > block_entries(symbolic.supernodes[*below]));
    for (std::uint64_t level = 1; below && level <= kPreparedLevels; ++level) {
      prep.starters.push_back({*below, level, k});
      below = heaviest_child(symbolic, *below);
    }
  }
  std::sort(prep.starters.begin(), prep.starters.end());
  prep.slots = std::make_unique<PreparedStorage[]>(2 * prep.fronts.size());
  return prep;
}

NumericWorkspace make_factor_workspace(std::uint64_t n, std::uint64_t n_snodes) {
  NumericWorkspace ws;
  ws.row_map.assign(n, kNoLocalRow);
  ws.marks.assign(n, 0);
  ws.task_slots.resize(n_snodes);
  return ws;
}

// Everything the tasks of one run share. Read-only parts are references to the driver's locals;
// the tables, the first error and the counters are the only state tasks write, each behind its
// lock or atomic.
struct RunState {
  const SymbolicAnalysis& symbolic;
  const CscMatrix& permuted;
  std::span<const double> scaling_f;
  const std::vector<bool>& roots;
  const SolverOptions& settings;
  const TaskPlan& plan;
  const ParallelRunHooks& hooks;
  std::uint64_t n_snodes;

  std::mutex error_lock;
  std::optional<CoreError> first_error;
  std::mutex contribution_lock;
  Slots contribution_table;
  std::mutex factor_lock;
  std::vector<std::optional<SupernodeFactor>> factor_table;
  std::unique_ptr<std::atomic<std::uint64_t>[]> pending;
  std::size_t n_workspaces;
  std::unique_ptr<FactorSlot[]> workspaces;
  FrontBufferExchange front_buffers;
  FrontPreparation prepared;
  SpentStorage spent;
  /// More than one thread: pool jobs that make or free storage may run beside the tasks. On one
  /// thread they would only run later than the work they stand in for.
  bool pool_jobs;
  ReadyTasks ready;
  tbb::task_group group;
};

bool error_stored(RunState& run) {
  std::lock_guard<std::mutex> guard(run.error_lock);
  return run.first_error.has_value();
}

// The first error stored wins; later ones are dropped.
void offer_error(RunState& run, CoreError error) {
  std::lock_guard<std::mutex> guard(run.error_lock);
  if (!run.first_error) run.first_error = std::move(error);
}

void record_timing(RunState& run, std::uint64_t s, std::uint64_t ns) {
  const SymbolicSupernode& sn = run.symbolic.supernodes[s];
  // A C++ mutex is never poisoned, so the record is always appended.
  std::lock_guard<std::mutex> guard(run.settings.profile->mutex);
  run.settings.profile->profile.timings.push_back({s, sn.nrow, sn.ncol, ns});
}

// The entries of the storage made ahead in slot `i` of the preparation (see `FrontPreparation`).
std::uint64_t prepared_entries(const RunState& run, std::size_t i) {
  const SymbolicSupernode& sn = run.symbolic.supernodes[run.prepared.fronts[i / 2]];
  return i % 2 == 0 ? front_entries(sn) : block_entries(sn);
}

// The prepared slots whose job has not started and whose storage fits in `capacity` values. A
// slot no job will start any more is closed (see `take_prepared_front`); a block's slot is only
// ever started where the plan makes that block.
std::size_t storage_to_make(const RunState& run, std::uint64_t capacity) {
  const std::size_t n_slots = 2 * run.prepared.fronts.size();
  std::size_t count = 0;
  for (std::size_t i = 0; i < n_slots; ++i) {
    if (i % 2 == 1 && !run.prepared.block_made[i / 2]) continue;
    if (run.prepared.slots[i].state.load(std::memory_order_relaxed) != PreparedStorage::kIdle) {
      continue;
    }
    if (prepared_entries(run, i) <= capacity) ++count;
  }
  return count;
}

// Frees spent storage, unless a job that makes storage ahead may clear it instead of mapping
// fresh storage (see `SpentStorage`). Large allocations go back to the system page by page, which
// would hold up the thread's next front (near the root, the chain the whole pool waits for): a
// pool job frees them instead, on a thread that has nothing else to do. The job owns the storage,
// which goes with the job when the pool destroys it after running it (or unrun, on
// cancellation); the job itself writes nothing, since the pool recycles task memory in ways
// ThreadSanitizer cannot see.
void release_storage(RunState& run, std::vector<double> storage) {
  if (!run.pool_jobs || storage.capacity() < run.hooks.released_on_pool_min_entries) return;
  storage = run.spent.give(std::move(storage), [&run](std::uint64_t capacity) {
    return storage_to_make(run, capacity);
  });
  if (storage.capacity() == 0) return;
  base::sanitizer_release(&run);
  run.group.run([captured = &run, spent = std::move(storage)] {
    RunState* const r = base::closure_copy(captured);
    base::sanitizer_acquire(r);
    base::sanitizer_release(r);
  });
}

// A workspace for the tasks of this run, whose supernode steps free large spent storage on the
// pool.
NumericWorkspace task_workspace(RunState& run) {
  NumericWorkspace ws = make_factor_workspace(run.symbolic.n, run.n_snodes);
  ws.release_storage = [&run](std::vector<double> spent) {
    release_storage(run, std::move(spent));
  };
  return ws;
}

// Before a supernode is factored: room for its front as predicted by the analysis (more rows when
// columns are delayed into it), from the exchange when the workspace's own buffer is too small,
// else from the held spent storage. A spent buffer comes emptied, so that the front clears all of
// it and does not take it for a large buffer kept for later fronts.
void lend_front_buffer(RunState& run, const SymbolicSupernode& sn, NumericWorkspace& ws) {
  const std::uint64_t front_entries = base::saturating_mul(sn.nrow, sn.nrow);
  if (ws.front_buffer.capacity() >= front_entries) return;
  run.front_buffers.take_at_least(ws.front_buffer, front_entries);
  if (ws.front_buffer.capacity() >= front_entries) return;
  if (std::optional<std::vector<double>> spent = run.spent.take_at_least(front_entries)) {
    spent->clear();
    release_storage(run, std::exchange(ws.front_buffer, std::move(*spent)));
  }
}

// What a storage job captures, read through `closure_copy` (see sanitizer_edges.hpp).
struct StorageJob {
  RunState* run = nullptr;
  PreparedStorage* slot = nullptr;
  std::uint64_t entries = 0;
};

// Starts a pool job that fills the storage of slot `slot` with `entries` zeros, unless a job
// for it started before. The job clears a held spent buffer when one is large enough, and maps
// fresh storage otherwise.
void start_prepared_storage(RunState& run, PreparedStorage& slot, std::uint64_t entries) {
  std::uint8_t idle = PreparedStorage::kIdle;
  if (!slot.state.compare_exchange_strong(idle, PreparedStorage::kFilling)) return;
  base::sanitizer_release(&run);
  run.group.run([captured = StorageJob{&run, &slot, entries}] {
    const StorageJob job = base::closure_copy(captured);
    RunState& run = *job.run;
    PreparedStorage& slot = *job.slot;
    const std::uint64_t entries = job.entries;
    base::sanitizer_acquire(&run);
    if (std::optional<std::vector<double>> spent = run.spent.take_at_least(entries)) {
      slot.storage = std::move(*spent);
      slot.storage.assign(entries, 0.0);
    } else {
      slot.storage.reserve(base::saturating_add(entries, entries / 8));
      slot.storage.resize(entries, 0.0);
    }
    std::uint8_t filling = PreparedStorage::kFilling;
    if (!slot.state.compare_exchange_strong(filling, PreparedStorage::kReady)) {
      // The front went ahead without it.
      release_storage(run, std::exchange(slot.storage, {}));
    }
    base::sanitizer_release(&run);
  });
}

// Starts the pool jobs that make the storage of the large fronts up to three steps above s on its
// chain of heaviest children (and of their blocks), for the fronts whose storage the workspace
// could not hold. Only the first supernode to get here starts a job.
void prepare_fronts_above(RunState& run, std::uint64_t s, const NumericWorkspace& ws) {
  if (!run.pool_jobs) return;
  const auto& starters = run.prepared.starters;
  auto it =
      std::lower_bound(starters.begin(), starters.end(), std::array<std::uint64_t, 3>{s, 0, 0});
  for (; it != starters.end() && (*it)[0] == s; ++it) {
    const std::uint64_t k = (*it)[2];
    const SymbolicSupernode& sn = run.symbolic.supernodes[run.prepared.fronts[k]];
    if (ws.front_buffer.capacity() < front_entries(sn)) {
      start_prepared_storage(run, run.prepared.slots[2 * k], front_entries(sn));
    }
    if (run.prepared.block_made[k]) {
      start_prepared_storage(run, run.prepared.slots[2 * k + 1], block_entries(sn));
    }
  }
}

// The storage made ahead in `slot`, when it is ready; storage still being filled is left to its
// job, and a slot whose job never started is closed: its front needs it no more.
std::optional<std::vector<double>> take_prepared_storage(PreparedStorage& slot) {
  std::uint8_t state = PreparedStorage::kIdle;
  if (slot.state.compare_exchange_strong(state, PreparedStorage::kLeft)) return std::nullopt;
  if (state == PreparedStorage::kFilling &&
      slot.state.compare_exchange_strong(state, PreparedStorage::kLeft)) {
    return std::nullopt;
  }
  if (state != PreparedStorage::kReady) return std::nullopt;
  slot.state.store(PreparedStorage::kTaken);
  return std::exchange(slot.storage, {});
}

// Before supernode s is factored: the storage made ahead for its front and its block, where it is
// ready. The front's becomes the workspace's front buffer, whose old one goes to the exchange;
// the block's becomes the storage the front factorization builds the block in. Returns the
// front's storage, if it was taken.
const double* take_prepared_front(RunState& run, std::uint64_t s, NumericWorkspace& ws) {
  const auto& fronts = run.prepared.fronts;
  const auto it = std::lower_bound(fronts.begin(), fronts.end(), s);
  if (it == fronts.end() || *it != s) return nullptr;
  const std::size_t k = static_cast<std::size_t>(it - fronts.begin());
  const double* taken = nullptr;
  if (std::optional<std::vector<double>> front = take_prepared_storage(run.prepared.slots[2 * k])) {
    if (run.hooks.took_prepared_front) run.hooks.took_prepared_front(s);
    std::swap(ws.front_buffer, *front);
    taken = ws.front_buffer.data();
    release_storage(run, run.front_buffers.give(std::move(*front)));
  }
  if (std::optional<std::vector<double>> block =
          take_prepared_storage(run.prepared.slots[2 * k + 1])) {
    if (run.hooks.took_prepared_front) run.hooks.took_prepared_front(s);
    std::optional<std::vector<double>>& spare = ws.front_ws.spare_contrib;
    if (spare) release_storage(run, std::move(*spare));
    spare = std::move(*block);
  }
  // Once no job is left to start, the held spent storage has no use.
  if (storage_to_make(run, std::numeric_limits<std::uint64_t>::max()) == 0) {
    for (std::vector<double>& spent : run.spent.take_all()) release_storage(run, std::move(spent));
  }
  return taken;
}

// Factors supernode s: takes its children's blocks from the shared table into the task's slots,
// runs the supernode step, and publishes the block for the parent and the factor.
std::optional<CoreError> factor_one(RunState& run, std::uint64_t s, NumericWorkspace& ws,
                                    Slots& slots) {
  {
    std::lock_guard<std::mutex> guard(run.contribution_lock);
    for (const std::uint64_t c : run.symbolic.supernodes[s].children) {
      if (c >= run.n_snodes) continue;
      slots[c] = std::move(run.contribution_table[c]);
      run.contribution_table[c].reset();
    }
  }
  if (run.hooks.before_supernode) run.hooks.before_supernode(s);
  const double* prepared = take_prepared_front(run, s, ws);
  lend_front_buffer(run, run.symbolic.supernodes[s], ws);
  // Storage made ahead holds nothing but zeros: the front need not zero it again.
  ws.front_buffer_zeroed = prepared != nullptr && ws.front_buffer.data() == prepared;
  prepare_fronts_above(run, s, ws);
  const bool profiling = run.settings.profile != nullptr;
  const std::uint64_t start_ns = profiling ? monotonic_ns() : 0;
  // The front factorization runs its intra-front chunks isolated, so while this thread waits for
  // them it never starts another factor task on the workspace it holds.
  Result<SupernodeFactor> factor =
      factor_supernode(s, run.symbolic, run.permuted, run.symbolic.pattern, run.scaling_f,
                       run.roots, run.settings, ws, slots);
  // Slot s holds the block the front left for the parent, or nothing.
  if (!factor) {
    slots[s].reset();
    return std::move(factor.error());
  }
  if (profiling) record_timing(run, s, monotonic_ns() - start_ns);
  {
    std::lock_guard<std::mutex> guard(run.contribution_lock);
    run.contribution_table[s].swap(slots[s]);
  }
  slots[s].reset();
  {
    std::lock_guard<std::mutex> guard(run.factor_lock);
    run.factor_table[s] = std::move(*factor);
  }
  return std::nullopt;
}

// The supernodes of task t in order (its members, then t itself); the first error ends the loop.
std::optional<CoreError> factor_task_supernodes(RunState& run, std::uint64_t t,
                                                NumericWorkspace& ws) {
  Slots slots = std::move(ws.task_slots);
  ws.task_slots = Slots();
  std::optional<CoreError> error;
  for (const std::uint64_t s : run.plan.members[t]) {
    error = factor_one(run, s, ws, slots);
    if (error) break;
  }
  if (!error) error = factor_one(run, t, ws, slots);
  ws.task_slots = std::move(slots);
  return error;
}

// The parent task of t when t was the last of its children to finish, else none. Sequentially
// consistent: exactly the last child task sees the count reach zero.
std::optional<std::uint64_t> parent_made_ready(RunState& run, std::uint64_t t) {
  const auto& parent = run.plan.task_parent[t];
  if (parent && run.pending[*parent].fetch_sub(1) == 1) return *parent;
  return std::nullopt;
}

// Runs task t in this thread's workspace (or a temporary one when the thread's own is held
// further up its stack), then reports an error, or returns the parent task when t was the last of
// its children to finish. A thread that goes on to the parent keeps its front buffer; one that
// does not gives it to the exchange.
std::optional<std::uint64_t> factor_task(RunState& run, std::uint64_t t) {
  if (error_stored(run)) {
    base::sanitizer_release(&run);
    return std::nullopt;
  }
  std::optional<CoreError> error;
  std::optional<std::uint64_t> next;
  std::vector<double> spent_front;
  {
    FactorSlot& slot = run.workspaces[workspace_slot(run.n_workspaces)];
    std::unique_lock<std::mutex> held(slot.lock, std::try_to_lock);
    if (held.owns_lock() && !run.hooks.force_temporary_workspace) {
      if (!slot.workspace) slot.workspace.emplace(task_workspace(run));
      error = factor_task_supernodes(run, t, *slot.workspace);
      if (!error) next = parent_made_ready(run, t);
      if (!next) spent_front = std::exchange(slot.workspace->front_buffer, {});
    } else {
      if (held.owns_lock()) held.unlock();
      NumericWorkspace temporary = task_workspace(run);
      error = factor_task_supernodes(run, t, temporary);
      if (!error) next = parent_made_ready(run, t);
      spent_front = std::move(temporary.front_buffer);
    }
  }
  if (error) offer_error(run, std::move(*error));
  release_storage(run, run.front_buffers.give(std::move(spent_front)));
  base::sanitizer_release(&run);
  return next;
}

// Task t, then on the same thread every parent task it makes ready: the parent assembles the
// block the thread has just written, while it is still in this core's cache.
void factor_tasks_from(RunState& run, std::uint64_t t) {
  std::optional<std::uint64_t> next = t;
  while (next) next = factor_task(run, *next);
}

// One pool job per seed; each takes the seed of highest rank still waiting.
void seed_factor_tasks(RunState& run) {
  for (const std::uint64_t t : run.plan.seeds) run.ready.push(t);
  for (std::size_t k = 0; k < run.plan.seeds.size(); ++k) {
    base::sanitizer_release(&run);
    run.group.run([captured = &run] {
      RunState& r = *base::closure_copy(captured);
      base::sanitizer_acquire(&r);
      factor_tasks_from(r, r.ready.pop());
    });
  }
}

}  // namespace

SupernodeTree supernode_tree(const SymbolicAnalysis& symbolic) {
  SupernodeTree tree;
  const std::uint64_t n_snodes = symbolic.num_supernodes();
  tree.child_ptr.reserve(n_snodes + 1);
  tree.child_ptr.push_back(0);
  tree.work.reserve(n_snodes);
  for (const SymbolicSupernode& sn : symbolic.supernodes) {
    tree.child_idx.insert(tree.child_idx.end(), sn.children.begin(), sn.children.end());
    tree.child_ptr.push_back(tree.child_idx.size());
    tree.work.push_back(supernode_work(sn.nrow, sn.ncol));
  }
  return tree;
}

Result<NumericFactor> factorize_parallel(const CscMatrix& matrix, const SymbolicAnalysis& symbolic,
                                         const SolverOptions& options,
                                         NumericWorkspace& workspace) {
  return factorize_parallel(matrix, symbolic, options, workspace, ParallelRunHooks{});
}

Result<NumericFactor> factorize_parallel(const CscMatrix& matrix, const SymbolicAnalysis& symbolic,
                                         const SolverOptions& options, NumericWorkspace& workspace,
                                         const ParallelRunHooks& hooks) {
  const ParallelKnobs knobs = read_parallel_knobs();
  const std::size_t n_threads = arena_threads();
  SolverOptions copy = options;
  // On a one-thread pool the intra-front chunks would run one after the other: the same
  // arithmetic as one piece, only slower.
  copy.intra_front = knobs.intra_front && n_threads > 1;

  const SupernodeTree tree = supernode_tree(symbolic);
  const std::uint64_t n_snodes = tree.work.size();
  const TaskPlan plan = build_task_plan(tree, knobs.cutoff);
  if (knobs.debug_plan) {
    base::write_stderr(task_plan_line(n_snodes, plan, knobs.cutoff, knobs.min_seeds));
  }
  if (plan_runs_sequential(plan, knobs.min_seeds)) {
    return factorize_sequential(matrix, symbolic, copy, workspace);
  }

  // The prologue of the sequential driver without its stage timings: this driver records only
  // per-supernode times.
  auto prologue = run_numeric_prologue(matrix, symbolic, copy, nullptr);
  if (!prologue) return fail(std::move(prologue.error()));
  const std::vector<bool> roots = supernode_root_flags(symbolic);

  RunState run{.symbolic = symbolic,
               .permuted = prologue->permuted,
               .scaling_f = prologue->scaling_f,
               .roots = roots,
               .settings = prologue->settings(copy),
               .plan = plan,
               .hooks = hooks,
               .n_snodes = n_snodes,
               .error_lock = {},
               .first_error = {},
               .contribution_lock = {},
               .contribution_table = Slots(n_snodes),
               .factor_lock = {},
               .factor_table = std::vector<std::optional<SupernodeFactor>>(n_snodes),
               .pending = std::make_unique<std::atomic<std::uint64_t>[]>(n_snodes),
               .n_workspaces = n_threads + 1,
               .workspaces = std::make_unique<FactorSlot[]>(n_threads + 1),
               .front_buffers = {},
               .prepared = plan_front_preparation(symbolic, hooks.prepared_front_min_entries),
               .spent = {},
               .pool_jobs = n_threads > 1,
               // On one thread every order does the same work; index order is the postorder,
               // which keeps each subtree's blocks close in time.
               .ready = ReadyTasks(n_threads > 1 ? task_ranks(tree, plan)
                                                 : std::vector<std::uint64_t>(n_snodes, 0)),
               .group = {}};
  for (std::uint64_t s = 0; s < n_snodes; ++s) run.pending[s].store(plan.pending[s]);
  release_storage(run, run.front_buffers.give(std::move(workspace.front_buffer)));
  workspace.front_buffer = {};

  // run_and_wait reaches the wait whatever happens: a stop inside a task is rethrown here only
  // after every running task has ended.
  run.group.run_and_wait([&run] { seed_factor_tasks(run); });
  base::sanitizer_acquire(&run);
  workspace.front_buffer = run.front_buffers.take_largest();

  if (run.first_error) return fail(std::move(*run.first_error));
  std::vector<SupernodeFactor> factors;
  factors.reserve(n_snodes);
  for (std::optional<SupernodeFactor>& f : run.factor_table) {
    if (!f) {
      return fail(
          CoreError::invalid_input("parallel driver: supernode was not processed (graph stall)"));
    }
    factors.push_back(std::move(*f));
  }
  return collect_numeric_factor(symbolic, std::move(factors), std::move(prologue->scaling));
}

}  // namespace kelvo
