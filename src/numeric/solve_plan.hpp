// The task tree of the tree-parallel solve: which factors are worth it, how the supernodes are
// grouped into tasks, and the buffers every solve of one refinement reuses.
//
// A task is a heavy supernode (one whose subtree holds at least the cut-off's work) together with
// the light subtrees below it. Independent tasks run on different threads of the `Solver`'s pool;
// updates travel upwards as contribution vectors (solve_tree.hpp). Work is counted per supernode
// as nrow·(nelim + 1), saturating at 2⁶⁴ − 1.
//
// The plan trusts the factor's supernode tree only after checking it once: every parent lies
// among the supernodes and after its child. A factor that breaks this stops the build: its
// contributions would otherwise reach no parent and the solve would be silently wrong.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "numeric/numeric_factor.hpp"
#include "numeric/workspace_slot.hpp"

namespace kelvo {

/// The environment knob that sets the task cut-off (a count; 0 makes every supernode a task).
inline constexpr const char* kCbThreshKnob = "KELVO_CB_THRESH";

/// The absent entry of an index map.
inline constexpr std::uint64_t kNoFrontPosition = ~std::uint64_t{0};

/// Contribution vectors of a solve, one optional slot per supernode.
using ContributionSlots = std::vector<std::optional<std::vector<double>>>;

/// The contribution vectors of a parallel solve behind one lock, held only to take or to store a
/// single slot.
struct ContributionTable {
  std::mutex lock;
  ContributionSlots slots;
};

/// The buffers of one pool thread in a parallel solve.
struct SolveThreadBuffers {
  /// n entries, all `kNoFrontPosition` between supernodes: a permuted position's front position.
  std::vector<std::uint64_t> index_map;
  /// `max_nrow` entries: one front.
  std::vector<double> w;
};

/// One pool thread's buffers behind their lock, built the first time the thread runs a task.
using SolveThreadWorkspace = WorkspaceSlot<SolveThreadBuffers>;

/// The per-thread workspaces of the parallel solve.
struct SolveThreadWorkspaces {
  /// `count` slots: one per pool thread by its index, the last for a thread outside any pool.
  std::unique_ptr<SolveThreadWorkspace[]> slots;
  std::size_t count = 0;
  /// The sizes a slot's buffers are built with.
  std::uint64_t n = 0;
  std::uint64_t max_nrow = 0;

  /// The calling thread's buffers, built on first use. The caller holds the slot's lock.
  SolveThreadBuffers& buffers(SolveThreadWorkspace& slot) const;
};

struct SolvePlan {
  /// Per supernode its children, in increasing order.
  std::vector<std::vector<std::uint64_t>> children;
  /// Per task root the supernodes of its task in increasing order; empty for other supernodes.
  std::vector<std::vector<std::uint64_t>> members;
  /// The task roots without a child task, increasing.
  std::vector<std::uint64_t> leaf_tasks;
  /// The task roots without a parent, increasing.
  std::vector<std::uint64_t> root_tasks;
  /// Per task root its children that are task roots, in `children` order; else empty.
  std::vector<std::vector<std::uint64_t>> task_children;
  /// Per supernode the length of its `task_children`.
  std::vector<std::uint64_t> pending;
  /// Per supernode whether it roots a task.
  std::vector<std::uint8_t> is_root;
  /// Whether the tasks may run in parallel.
  bool parallel = false;
  /// n entries: the permuted right-hand side.
  std::vector<double> y;
  /// n entries, all `kNoFrontPosition` between supernodes: the sequential execution's index map.
  std::vector<std::uint64_t> index_map;
  /// `max_nrow` entries: the sequential execution's front.
  std::vector<double> w;
  /// The contribution vectors of the sequential execution.
  ContributionSlots contributions;
  /// The per-thread workspaces of the parallel execution; none until it first runs.
  SolveThreadWorkspaces workspaces;
  /// The order of the factor.
  std::uint64_t n = 0;
  /// The largest front's `nrow` (0 without supernodes).
  std::uint64_t max_nrow = 0;
  /// The contribution vectors of the parallel execution.
  std::unique_ptr<ContributionTable> shared_contributions;
  /// Whether the factor's scaling is applied.
  bool apply_scaling = false;
  /// Per supernode its parent, or `kNoFrontPosition` for a root (the checked tree).
  std::vector<std::uint64_t> parent;
  /// The pending-children counters of a parallel forward sweep, set from `pending` by each solve.
  std::unique_ptr<std::atomic<std::uint64_t>[]> counters;
};

/// The work measures of a factor's supernode tree.
struct SolveTreeWork {
  /// Per supernode nrow·(nelim + 1).
  std::vector<std::uint64_t> own;
  /// Per supernode its own work plus that of its subtree.
  std::vector<std::uint64_t> sub;
  /// Σ own.
  std::uint64_t total = 0;
  /// Per supernode its parent, or `kNoFrontPosition` for a root.
  std::vector<std::uint64_t> parent;
};

/// Least total work for a tree solve: below it the tasks would not pay for themselves.
inline constexpr std::uint64_t kTreeSolveMinWork = 1'000'000;
/// A tree solve needs no single task (or light remainder) holding this share of the work.
inline constexpr double kTreeSolveMaxShare = 0.7;
/// Least average work per supernode for the plan's tasks to run in parallel.
inline constexpr std::uint64_t kTreeSolveMinWorkPerSupernode = 64;

/// The measures of `factor`; stops when a parent is out of range or not after its child.
SolveTreeWork solve_tree_work(const NumericFactor& factor);

/// The planning rule: whether a refinement of one right-hand side solves through a task tree.
bool use_tree_solve(const NumericFactor& factor);

/// The plan for `factor`, its cut-off from `KELVO_CB_THRESH` or from the current arena's threads.
SolvePlan build_solve_plan(const NumericFactor& factor);

/// The same with the cut-off given.
SolvePlan build_solve_plan(const NumericFactor& factor, std::uint64_t cutoff);

/// `count` empty per-thread workspaces whose buffers hold n and `max_nrow` entries when built.
SolveThreadWorkspaces make_solve_workspaces(std::uint64_t n, std::uint64_t max_nrow,
                                            std::size_t count);

}  // namespace kelvo
