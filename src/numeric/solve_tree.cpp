/*
 * Runs one solve over a prepared plan: b is permuted into y, the supernodes are swept forward with
 * the D solve included, then backward, and y is permuted into x. Going forward, a front leaves its
 * pivot values in y and hands the rest to its parent as a contribution vector through a slot;
 * going backward, values travel down through y alone. The parallel run does the same work per
 * supernode, with a counter that holds a task back until its child tasks are done. Each solve
 * overwrites the plan's buffers, so a plan serves one solve at a time.
 */
#include "numeric/solve_tree.hpp"

#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/require.hpp"
#include "base/sanitizer_edges.hpp"
#include "numeric/solve.hpp"

namespace kelvo {

namespace {

std::uint64_t front_row(const SupernodeFactor& sn, std::uint64_t k) {
  return sn.rows[sn.front.perm[k]];
}

/// The forward step with the children's vectors taken by `take(child)`.
template <typename Take>
std::optional<std::vector<double>> forward_step(
    std::uint64_t s, std::span<const std::uint64_t> children, std::span<double> y,
    std::span<std::uint64_t> index_map, std::span<double> w,
    std::span<const SupernodeFactor> supernodes, Take&& take) {
  const SupernodeFactor& sn = supernodes[s];
  const FrontFactor& f = sn.front;
  if (f.nrow == 0) return std::nullopt;
  require_solvable_front(sn, w.size(), "forward_supernode");
  const std::uint64_t n = y.size();
  for (std::uint64_t k = 0; k < f.nrow; ++k) {
    const std::uint64_t g = front_row(sn, k);
    KELVO_REQUIRE(g < n, "forward_supernode: a front row lies outside the factor");
    // The map gives the position of a factor row in this front, so the children's rows can be
    // placed without a search.
    index_map[g] = k;
  }
  // Rows below the pivots start from zero and not from y, so w gathers only updates there. The
  // value in y joins them once, in the front that eliminates the row. Starting from y here would
  // count it again at each level.
  std::fill_n(w.begin(), f.nrow, 0.0);
  for (std::uint64_t k = 0; k < f.nelim; ++k) w[k] = y[front_row(sn, k)];
  // Vectors are added in the order of `children`, not in the order the tasks finish, so scheduling
  // does not change the rounding.
  for (const std::uint64_t c : children) {
    std::optional<std::vector<double>> v = take(c);
    if (!v) continue;
    const SupernodeFactor& child = supernodes[c];
    KELVO_REQUIRE(v->size() == child.front.nrow - child.front.nelim,
                  "forward_supernode: a contribution vector does not fit its supernode");
    for (std::uint64_t i = 0; i < v->size(); ++i) {
      // A child with nrow = 5 and nelim = 2 sends 3 values, and value i belongs to its front
      // position 2 + i.
      const std::uint64_t pos = index_map[front_row(child, child.front.nelim + i)];
      KELVO_REQUIRE(pos != kNoFrontPosition,
                    "forward_supernode: a child's row is not a row of its parent's front");
      w[pos] = (*v)[i] + w[pos];
    }
  }
  // A front without pivots only merges its children's vectors and passes the sum on.
  if (f.nelim > 0) {
    solve_front_forward(f, w.data());
    solve_diagonal_strided(w.data(), 1, f, f.nelim);
    for (std::uint64_t k = 0; k < f.nelim; ++k) y[front_row(sn, k)] = w[k];
  }
  std::optional<std::vector<double>> out;
  // A front whose rows are all pivots has nothing to hand up and returns no vector.
  if (f.nelim < f.nrow) out.emplace(w.begin() + f.nelim, w.begin() + f.nrow);
  // Clearing just the rows set above costs nrow steps instead of n. A stale entry would let a
  // later front accept a row it does not have.
  for (std::uint64_t k = 0; k < f.nrow; ++k) index_map[front_row(sn, k)] = kNoFrontPosition;
  return out;
}

void solve_sequential(SolvePlan& plan, const NumericFactor& factor) {
  for (auto& slot : plan.contributions) slot.reset();
  const std::span<const SupernodeFactor> supernodes = factor.supernodes;
  for (std::uint64_t s = 0; s < supernodes.size(); ++s) {
    // Children have smaller indices, so their slots are filled by now. The exchange empties a slot
    // as it is read, and the vector is freed once it has been added.
    plan.contributions[s] = forward_step(
        s, plan.children[s], plan.y, plan.index_map, plan.w, supernodes,
        [&plan](std::uint64_t c) { return std::exchange(plan.contributions[c], std::nullopt); });
  }
  for (std::uint64_t s = supernodes.size(); s-- > 0;) {
    backward_supernode(supernodes[s], plan.y, plan.w);
  }
}

/// The state both parallel sweeps share.
struct TreeRun {
  SolvePlan& plan;
  const NumericFactor& factor;
  // Tasks keep a pointer to the run, so it has to stay alive until the group has been waited for.
  tbb::task_group group;
};

void forward_solve_task(TreeRun& run, std::uint64_t r);
void backward_solve_task(TreeRun& run, std::uint64_t r);

/// What a task captures, read through `closure_copy` (see sanitizer_edges.hpp).
struct TaskCaptures {
  TreeRun* run;
  std::uint64_t root;
};

/// Spawns `task`(run, r) in the run's group, with the spawn edge stated to ThreadSanitizer.
template <void (*Task)(TreeRun&, std::uint64_t)>
void spawn(TreeRun& run, std::uint64_t r) {
  // The release stands before the spawn because the task may start on another thread at once. Both
  // sides name the run's address.
  base::sanitizer_release(&run);
  run.group.run([captured = TaskCaptures{&run, r}] {
    const TaskCaptures c = base::closure_copy(captured);
    base::sanitizer_acquire(c.run);
    Task(*c.run, c.root);
  });
}

void forward_solve_task(TreeRun& run, std::uint64_t r) {
  SolvePlan& plan = run.plan;
  {
    // The slot stays locked while the members run, as they share its index map and front buffer,
    // and is unlocked before a further task is spawned.
    SolveThreadWorkspace& slot = plan.workspaces.slots[workspace_slot(plan.workspaces.count)];
    std::lock_guard<std::mutex> held(slot.lock);
    SolveThreadBuffers& buffers = plan.workspaces.buffers(slot);
    ContributionTable& table = *plan.shared_contributions;
    // Members increase, so a light child is done before its parent. Children in other tasks belong
    // to r alone, and those tasks ended before this one was spawned.
    for (const std::uint64_t f : plan.members[r]) {
      std::optional<std::vector<double>> v = forward_supernode(
          f, plan.children[f], plan.y, buffers.index_map, buffers.w, table, run.factor.supernodes);
      // Declared outside the guarded block, so a vector replaced in the slot is freed after the
      // table's lock is released.
      std::optional<std::vector<double>> left;
      {
        std::lock_guard<std::mutex> guard(table.lock);
        left = std::exchange(table.slots[f], std::move(v));
      }
    }
  }
  // The decrement releases this task's vectors and pivot rows to the task that takes the count
  // to zero, and acquires those of the sibling tasks that went before.
  const std::uint64_t p = plan.parent[r];
  // p is a task root, because the parent of a task root is one. With 3 child tasks the decrements
  // return 3, 2 and 1, and only the one that sees 1 spawns p, so p runs once.
  if (p != kNoFrontPosition && plan.counters[p].fetch_sub(1, std::memory_order_acq_rel) == 1) {
    spawn<forward_solve_task>(run, p);
  }
  base::sanitizer_release(&run);
}

void backward_solve_task(TreeRun& run, std::uint64_t r) {
  SolvePlan& plan = run.plan;
  {
    SolveThreadWorkspace& slot = plan.workspaces.slots[workspace_slot(plan.workspaces.count)];
    std::lock_guard<std::mutex> held(slot.lock);
    SolveThreadBuffers& buffers = plan.workspaces.buffers(slot);
    const std::vector<std::uint64_t>& members = plan.members[r];
    // The reverse order starts with r, the largest index of its task, and so solves a parent
    // before its children.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      backward_supernode(run.factor.supernodes[*it], plan.y, buffers.w);
    }
  }
  // Child tasks start only now because their fronts read pivot values that this task has written
  // to y. No counter is needed, since a task has one parent.
  for (const std::uint64_t c : plan.task_children[r]) spawn<backward_solve_task>(run, c);
  base::sanitizer_release(&run);
}

void solve_parallel(SolvePlan& plan, const NumericFactor& factor) {
  const std::size_t count = arena_threads() + 1;
  // The slots are rebuilt when the arena's thread count differs from the last run; otherwise the
  // buffers are reused.
  if (plan.workspaces.count != count) {
    plan.workspaces = make_solve_workspaces(plan.n, plan.max_nrow, count);
  }
  const std::uint64_t n_snodes = factor.supernodes.size();
  {
    std::lock_guard<std::mutex> guard(plan.shared_contributions->lock);
    // Clearing before the resize is what empties the slots, as a resize to the same length would
    // keep old vectors.
    plan.shared_contributions->slots.clear();
    plan.shared_contributions->slots.resize(n_snodes);
  }
  for (std::uint64_t s = 0; s < n_snodes; ++s) {
    // Relaxed stores suffice because no task is running yet and the spawns below come after them.
    plan.counters[s].store(plan.pending[s], std::memory_order_relaxed);
  }
  TreeRun run{plan, factor, {}};
  // run_and_wait reaches the wait whatever happens: a stop inside a task is rethrown here only
  // after every running task has ended.
  run.group.run_and_wait([&run] {
    // Only leaf tasks are started here; the others are spawned by the last of their child tasks to
    // finish.
    for (const std::uint64_t r : run.plan.leaf_tasks) spawn<forward_solve_task>(run, r);
  });
  base::sanitizer_acquire(&run);
  // The backward sweep may begin only after the whole forward sweep, and the wait above covers
  // tasks spawned by other tasks too.
  run.group.run_and_wait([&run] {
    for (const std::uint64_t r : run.plan.root_tasks) spawn<backward_solve_task>(run, r);
  });
  base::sanitizer_acquire(&run);
}

}  // namespace

std::optional<std::vector<double>> forward_supernode(std::uint64_t s,
                                                     std::span<const std::uint64_t> children,
                                                     std::span<double> y,
                                                     std::span<std::uint64_t> index_map,
                                                     std::span<double> w, ContributionTable& table,
                                                     std::span<const SupernodeFactor> supernodes) {
  // The lock covers the removal of one vector and not the additions that follow, so tasks seldom
  // wait for each other.
  return forward_step(s, children, y, index_map, w, supernodes, [&table](std::uint64_t c) {
    std::lock_guard<std::mutex> guard(table.lock);
    return std::exchange(table.slots[c], std::nullopt);
  });
}

void backward_supernode(const SupernodeFactor& sn, std::span<double> y, std::span<double> w) {
  const FrontFactor& f = sn.front;
  if (f.nelim == 0) return;
  require_solvable_front(sn, w.size(), "backward_supernode");
  // The rows below the pivots belong to ancestors, whose values in y must be final by now.
  for (std::uint64_t k = 0; k < f.nrow; ++k) {
    const std::uint64_t g = front_row(sn, k);
    KELVO_REQUIRE(g < y.size(), "backward_supernode: a front row lies outside the factor");
    w[k] = y[g];
  }
  solve_front_backward(f, w.data());
  // Only pivot rows are written back, so tasks that run side by side can read the same ancestor
  // rows.
  for (std::uint64_t k = 0; k < f.nelim; ++k) y[front_row(sn, k)] = w[k];
}

void solve_in_place(SolvePlan& plan, const NumericFactor& factor, std::span<const double> b,
                    std::span<double> x, bool in_pool) {
  const std::uint64_t n = plan.n;
  KELVO_REQUIRE(factor.n == n && b.size() >= n && x.size() >= n && factor.perm.size() >= n &&
                    plan.children.size() == factor.supernodes.size(),
                "solve_in_place: the plan, the factor and the vectors disagree in size");
  KELVO_REQUIRE(!plan.apply_scaling || factor.scaling.size() >= n,
                "solve_in_place: the scaling vector is shorter than the factor");
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t p = factor.perm[i];
    KELVO_REQUIRE(p < n, "solve_in_place: the permutation is out of range");
    // Scaling is indexed by p, the original row, and not by i. b is read only in this loop, before
    // anything is written to x.
    plan.y[i] = plan.apply_scaling ? b[p] * factor.scaling[p] : b[p];
  }
  // Either condition failing selects the sequential sweeps, which use the plan's own buffers and
  // need no pool.
  if (in_pool && plan.parallel) {
    solve_parallel(plan, factor);
  } else {
    solve_sequential(plan, factor);
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t p = factor.perm[i];
    // The result is scattered to row p and scaled a second time, the counterpart of the scaling
    // applied to b.
    x[p] = plan.apply_scaling ? plan.y[i] * factor.scaling[p] : plan.y[i];
  }
}

}  // namespace kelvo
