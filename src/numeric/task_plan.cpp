/*
 * Cuts a supernode forest into tasks by comparing accumulated subtree work with a cutoff, then
 * ranks the tasks by the work on their path to the tree root. Planning rests on each child having
 * a smaller index than its parent: sums flow up in ascending sweeps, while task membership and
 * ranks flow down in descending ones. `build_task_plan` runs `subtree_work` first because that
 * step enforces this order. `task_ranks` needs the plan built from the same tree. Nothing is kept
 * between calls, and the environment is consulted only while reading the knobs.
 */
#include "numeric/task_plan.hpp"

#include <cstdlib>
#include <span>
#include <string_view>

#include "base/format.hpp"
#include "base/require.hpp"
#include "base/saturate.hpp"
#include "dense/kernels/kernel_knobs.hpp"
#include "knobs.hpp"

namespace kelvo {

namespace {

std::uint64_t count_knob(std::string_view name, std::uint64_t fallback) {
  const auto knob = env_count(name, kKnobCountMax);
  return knob ? static_cast<std::uint64_t>(knob->value) : fallback;
}

// Subtree work of every supernode: own work plus the subtree work of its children, saturating.
std::vector<std::uint64_t> subtree_work(const SupernodeTree& tree) {
  const std::uint64_t n_snodes = tree.work.size();
  std::vector<std::uint64_t> w(tree.work);
  for (std::uint64_t s = 0; s < n_snodes; ++s) {
    for (std::uint64_t k = tree.child_ptr[s]; k < tree.child_ptr[s + 1]; ++k) {
      const std::uint64_t c = tree.child_idx[k];
      // Tested before the order check, so an index past the last supernode is ignored and does not
      // stop the operation.
      if (c >= n_snodes) continue;
      KELVO_REQUIRE(c < s, base::cat("build_task_plan: child ", c, " of supernode ", s,
                                     " does not precede it"));
      // w[c] is already final here, since c < s was completed in an earlier pass. Saturating keeps
      // a huge subtree heavy, where wrapping could drop it below the cutoff.
      w[s] = base::saturating_add(w[s], w[c]);
    }
  }
  return w;
}

// parent[c] = the supernode whose children list holds c; none for a root.
std::vector<std::optional<std::uint64_t>> supernode_parents(const SupernodeTree& tree) {
  const std::uint64_t n_snodes = tree.work.size();
  std::vector<std::optional<std::uint64_t>> parent(n_snodes);
  for (std::uint64_t s = 0; s < n_snodes; ++s) {
    for (std::uint64_t k = tree.child_ptr[s]; k < tree.child_ptr[s + 1]; ++k) {
      const std::uint64_t c = tree.child_idx[k];
      if (c < n_snodes) parent[c] = s;
    }
  }
  return parent;
}

// A supernode is a task root when it is a root of the forest, or a heavy child of a supernode
// with at least two heavy children.
std::vector<bool> task_roots(const SupernodeTree& tree, std::span<const std::uint64_t> w,
                             std::uint64_t cutoff) {
  // With cutoff 100, children of weight 150, 120 and 30 give two new task roots, and the third
  // stays with its parent. Weights 150 and 30 give none, because splitting off a lone heavy child
  // would create no parallel work.
  const std::uint64_t n_snodes = tree.work.size();
  std::vector<bool> is_root = forest_roots(tree);
  for (std::uint64_t s = 0; s < n_snodes; ++s) {
    std::uint64_t heavy = 0;
    for (std::uint64_t k = tree.child_ptr[s]; k < tree.child_ptr[s + 1]; ++k) {
      const std::uint64_t c = tree.child_idx[k];
      if (c < n_snodes && w[c] >= cutoff) ++heavy;
    }
    // The count must be complete before any child is marked, hence two passes over the same list.
    if (heavy < 2) continue;
    for (std::uint64_t k = tree.child_ptr[s]; k < tree.child_ptr[s + 1]; ++k) {
      const std::uint64_t c = tree.child_idx[k];
      if (c < n_snodes && w[c] >= cutoff) is_root[c] = true;
    }
  }
  return is_root;
}

}  // namespace

std::uint64_t supernode_work(std::uint64_t nrow, std::uint64_t ncol) noexcept {
  return base::saturating_mul(base::saturating_mul(nrow, nrow), ncol);
}

std::vector<bool> forest_roots(const SupernodeTree& tree) {
  const std::uint64_t n_snodes = tree.work.size();
  std::vector<bool> is_root(n_snodes, true);
  for (const std::uint64_t c : tree.child_idx) {
    if (c < n_snodes) is_root[c] = false;
  }
  return is_root;
}

TaskPlan build_task_plan(const SupernodeTree& tree, std::uint64_t cutoff) {
  const std::uint64_t n_snodes = tree.work.size();
  // The sweeps below read `child_ptr[s + 1]` for the last supernode too, so the length is checked
  // before any of them runs.
  KELVO_REQUIRE(tree.child_ptr.size() == n_snodes + 1,
                base::cat("build_task_plan: child_ptr has ", tree.child_ptr.size(),
                          " entries, need ", n_snodes + 1));
  const std::vector<std::uint64_t> w = subtree_work(tree);
  const std::vector<std::optional<std::uint64_t>> parent = supernode_parents(tree);
  const std::vector<bool> is_root = task_roots(tree, w, cutoff);

  // The task of every supernode: parents have larger indices, so a downward sweep finds the
  // parent's task already known.
  std::vector<std::uint64_t> task_of(n_snodes);
  // The test precedes the decrement, so the unsigned index reaches 0 without wrapping and an empty
  // tree skips the loop.
  for (std::uint64_t s = n_snodes; s-- > 0;) {
    task_of[s] = (is_root[s] || !parent[s]) ? s : task_of[*parent[s]];
  }

  TaskPlan plan;
  plan.members.resize(n_snodes);
  plan.task_parent.resize(n_snodes);
  plan.pending.assign(n_snodes, 0);
  // If 0 and 1 are heavy children of 2, all three are tasks, `pending[2]` is 2 and the seeds are 0
  // and 1. If both are light, task 2 has members 0 and 1 and is the only seed.
  for (std::uint64_t s = 0; s < n_snodes; ++s) {
    if (!is_root[s]) {
      plan.members[task_of[s]].push_back(s);
      continue;
    }
    ++plan.n_tasks;
    if (parent[s]) {
      // The parent supernode may be an ordinary member of its task, so the dependency is recorded
      // on that task's root.
      const std::uint64_t p = task_of[*parent[s]];
      plan.task_parent[s] = p;
      ++plan.pending[p];
    }
  }
  for (std::uint64_t s = 0; s < n_snodes; ++s) {
    if (is_root[s] && plan.pending[s] == 0) plan.seeds.push_back(s);
  }
  return plan;
}

std::vector<std::uint64_t> task_ranks(const SupernodeTree& tree, const TaskPlan& plan) {
  const std::uint64_t n_snodes = tree.work.size();
  KELVO_REQUIRE(plan.members.size() == n_snodes && plan.task_parent.size() == n_snodes,
                "task_ranks: the plan is not one of this tree");
  // The plan holds no root flags, so they are recovered by clearing every supernode that appears
  // as a member.
  std::vector<bool> is_task(n_snodes, true);
  std::vector<std::uint64_t> rank(n_snodes, 0);
  for (std::uint64_t t = 0; t < n_snodes; ++t) {
    for (const std::uint64_t s : plan.members[t]) {
      is_task[s] = false;
      rank[t] = base::saturating_add(rank[t], tree.work[s]);
    }
  }
  // A parent task has a larger root index than its child tasks: a downward sweep meets it first.
  for (std::uint64_t t = n_snodes; t-- > 0;) {
    if (!is_task[t]) continue;
    rank[t] = base::saturating_add(rank[t], tree.work[t]);
    // Three single-supernode tasks with work 5, 7 and 10, the last being the parent of the others,
    // get ranks 15, 17 and 10.
    if (const auto& p = plan.task_parent[t]) rank[t] = base::saturating_add(rank[t], rank[*p]);
  }
  return rank;
}

bool intra_front_from_raw(const char* raw) { return parse_default_on_switch(raw); }

ParallelKnobs read_parallel_knobs() {
  ParallelKnobs knobs;
  knobs.intra_front = intra_front_from_raw(std::getenv("KELVO_INTRAFRONT"));
  knobs.min_seeds = count_knob("KELVO_PAR_MIN_SEEDS", kDefaultParMinSeeds);
  knobs.cutoff = count_knob("KELVO_PAR_TASK_MIN_FLOPS", kDefaultParTaskMinFlops);
  const char* debug = std::getenv("KELVO_DEBUG_TASK_PLAN");
  // The null test comes first, so an unset variable never reaches the UTF-8 check.
  knobs.debug_plan = debug != nullptr && is_valid_utf8(debug);
  return knobs;
}

std::string task_plan_line(std::uint64_t n_snodes, const TaskPlan& plan, std::uint64_t cutoff,
                           std::uint64_t min_seeds) {
  const std::uint64_t seeds = plan.seeds.size();
  if (plan_runs_sequential(plan, min_seeds)) {
    return base::cat("task_plan: n_snodes=", n_snodes, " seeds=", seeds, " cutoff=", cutoff,
                     " min_seeds=", min_seeds, " -> sequential\n");
  }
  return base::cat("task_plan: n_snodes=", n_snodes, " n_tasks=", plan.n_tasks, " seeds=", seeds,
                   " cutoff=", cutoff, " min_seeds=", min_seeds, "\n");
}

}  // namespace kelvo
