// How the parallel driver cuts the supernode tree into tasks, and the knobs that steer it.
//
// A task is a connected piece of the supernode tree named by its root supernode: the root and
// every descendant whose nearest task-root ancestor is that root. A child becomes the root of a
// task of its own only when its subtree is heavy (work at least the cutoff) and it has a heavy
// sibling, so light subtrees and lone heavy chains stay with their parent and run on one thread.
// The plan is a pure function of the tree, the per-supernode work and the cutoff.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

/// The supernode forest as the plan reads it. Supernodes are numbered 0 … N−1 with every child
/// before its parent; N = `work.size()`.
struct SupernodeTree {
  /// N+1 entries: the children of supernode s are `child_idx[child_ptr[s] … child_ptr[s+1]−1]`.
  std::vector<std::uint64_t> child_ptr;
  /// Children in children-list order; an index ≥ N is skipped by every step.
  std::vector<std::uint64_t> child_idx;
  /// N entries: nrow²·ncol of each supernode, saturated at 2^64−1 (`supernode_work`).
  std::vector<std::uint64_t> work;
};

/// nrow²·ncol, each product saturating at 2^64−1.
std::uint64_t supernode_work(std::uint64_t nrow, std::uint64_t ncol) noexcept;

/// The task decomposition. Sequences of length N are indexed by supernode; only the entries of
/// task roots mean anything.
struct TaskPlan {
  /// For a task root t: the other supernodes of task t, ascending; empty for every other index.
  std::vector<std::vector<std::uint64_t>> members;
  /// For a task root whose supernode has a parent: the root of the task holding that parent.
  std::vector<std::optional<std::uint64_t>> task_parent;
  /// For a task root t: the number of tasks whose `task_parent` is t.
  std::vector<std::uint64_t> pending;
  /// The task roots with `pending` 0, ascending: the tasks that can start at once.
  std::vector<std::uint64_t> seeds;
  /// The number of task roots.
  std::uint64_t n_tasks = 0;
};

/// True for every supernode that no children list names: the roots of the forest.
std::vector<bool> forest_roots(const SupernodeTree& tree);

/// Cuts the tree into tasks with the given cutoff on subtree work. The caller guarantees that
/// `child_ptr` has N+1 non-decreasing entries ending at `child_idx.size()`; a child that does not
/// precede its parent stops the operation.
TaskPlan build_task_plan(const SupernodeTree& tree, std::uint64_t cutoff);

/// For every task root t: the work (`SupernodeTree::work`, summed) of task t and of every task on
/// the way from it to the root of its tree, saturating at 2^64−1; 0 for every other index. A task
/// of high rank heads a long chain of work that waits for it, so the driver starts it first.
std::vector<std::uint64_t> task_ranks(const SupernodeTree& tree, const TaskPlan& plan);

/// Fewer seeds than this: the driver runs the sequential one instead.
inline constexpr std::uint64_t kDefaultParMinSeeds = 2;
/// Least subtree work (nrow²·ncol summed) of a child that makes it a task root.
inline constexpr std::uint64_t kDefaultParTaskMinFlops = 1'000'000;

/// The environment knobs of one parallel factorization, read anew at every call.
struct ParallelKnobs {
  /// `KELVO_INTRAFRONT`: split large trailing updates into column chunks on the pool.
  bool intra_front = true;
  /// `KELVO_PAR_MIN_SEEDS`.
  std::uint64_t min_seeds = kDefaultParMinSeeds;
  /// `KELVO_PAR_TASK_MIN_FLOPS`.
  std::uint64_t cutoff = kDefaultParTaskMinFlops;
  /// `KELVO_DEBUG_TASK_PLAN` is set (to any valid UTF-8 text, the empty text included).
  bool debug_plan = false;
};

ParallelKnobs read_parallel_knobs();

/// `KELVO_INTRAFRONT` from its raw value (nullptr when unset): off only for exactly "0", "no",
/// "off" or "false"; on otherwise, also for text that is not valid UTF-8.
bool intra_front_from_raw(const char* raw);

/// The `task_plan:` line (newline included) for a tree of N supernodes: the "-> sequential" form
/// when the plan has fewer seeds than min_seeds, the task-count form otherwise.
std::string task_plan_line(std::uint64_t n_snodes, const TaskPlan& plan, std::uint64_t cutoff,
                           std::uint64_t min_seeds);

/// True when the plan has too few seeds for the parallel machinery to pay.
inline bool plan_runs_sequential(const TaskPlan& plan, std::uint64_t min_seeds) noexcept {
  return plan.seeds.size() < min_seeds;
}

}  // namespace kelvo
