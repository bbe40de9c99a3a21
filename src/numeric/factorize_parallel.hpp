// The parallel task-tree driver of the numeric factorization.
//
// `factorize_parallel` computes the same `NumericFactor` as the sequential driver, entry for entry,
// but factors independent subtrees of the supernode tree at the same time on the thread pool it is
// called in (a `ThreadPool`'s `execute`). The tree is cut into tasks by subtree work
// (`build_task_plan`); with too few independent leaf tasks the sequential driver runs instead.
// Otherwise the leaf tasks are ready at once, a thread that comes free starts the leaf task with
// the most work between it and the root (`task_ranks`), so the longest chains of the tree start
// first, and the child task that finishes last goes on to its parent on the same thread.
// Contribution blocks and supernode factors pass between tasks through lock-guarded tables, each
// pool thread works in a workspace of its own (built the first time that thread runs a task), and
// the first error any task reports ends the factorization once the running tasks have finished.
// Near the root the fronts grow along one chain of supernodes that the whole pool waits for: pool
// jobs make the storage of the large fronts ahead of them and free large spent storage, so that
// the chain's thread neither pages in nor gives back memory in between its fronts.
#pragma once

#include <cstdint>
#include <functional>

#include "error.hpp"
#include "numeric/factorize.hpp"
#include "numeric/numeric_workspace.hpp"
#include "numeric/task_plan.hpp"
#include "sparse/csc_matrix.hpp"
#include "symbolic/analysis.hpp"

namespace kelvo {

/// Fronts of at least this many entries (32 MiB) get zero-filled storage made ahead of them by a
/// pool job while the supernodes below them are factored.
inline constexpr std::uint64_t kPreparedFrontMinEntries = std::uint64_t{1} << 22;
/// Spent storage of at least this many entries (8 MiB) is freed by a pool job.
inline constexpr std::uint64_t kReleasedOnPoolMinEntries = std::uint64_t{1} << 20;

/// Seams for tests only; the library always passes the defaults.
struct ParallelRunHooks {
  /// Every task works in a temporary workspace, as a task nested on a thread whose own workspace
  /// is held would (a case that intra-front isolation makes practically unreachable).
  bool force_temporary_workspace = false;
  /// Called on the task's thread right before each supernode is factored.
  std::function<void(std::uint64_t)> before_supernode;
  /// Least front entries for which storage is made ahead by a pool job (see the driver).
  std::uint64_t prepared_front_min_entries = kPreparedFrontMinEntries;
  /// Least entries of spent storage that a pool job frees.
  std::uint64_t released_on_pool_min_entries = kReleasedOnPoolMinEntries;
  /// Called on the task's thread when supernode s takes storage made ahead for its front or block.
  std::function<void(std::uint64_t)> took_prepared_front;
};

/// Arguments and result as `factorize_sequential`. The caller's workspace is used only when the
/// driver falls back to the sequential driver; the tasks work in workspaces of their own. Of the
/// caller's workspace the parallel run borrows only the front buffer's allocation, and leaves the
/// largest front buffer of the run there for the next factorization.
Result<NumericFactor> factorize_parallel(const CscMatrix& matrix, const SymbolicAnalysis& symbolic,
                                         const SolverOptions& options, NumericWorkspace& workspace);

Result<NumericFactor> factorize_parallel(const CscMatrix& matrix, const SymbolicAnalysis& symbolic,
                                         const SolverOptions& options, NumericWorkspace& workspace,
                                         const ParallelRunHooks& hooks);

/// The supernode tree of an analysis as the task plan reads it.
SupernodeTree supernode_tree(const SymbolicAnalysis& symbolic);

}  // namespace kelvo
