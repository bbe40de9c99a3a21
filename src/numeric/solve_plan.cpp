/*
 * Measures the work in each supernode's subtree, decides from it whether a tree solve pays, and
 * cuts the tree into tasks. solve_tree_work comes first on either path, because it checks the
 * parent links and yields the sums that both decisions rest on. A parent's sum is at least that of
 * its child, so the supernodes above a cut-off form the top of each tree and the light subtrees
 * hang below them. build_solve_plan turns this into task lists, dependency counts and reusable
 * buffers.
 */
#include "numeric/solve_plan.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/require.hpp"
#include "base/saturate.hpp"
#include "knobs.hpp"
#include "numeric/solve.hpp"

namespace kelvo {

namespace {

/// Tasks per thread the default cut-off aims at.
constexpr std::uint64_t kTasksPerThread = 16;
/// The share of the work above which a single heavy supernode counts as holding it.
constexpr std::uint64_t kHeavyDivisor = 64;

using base::saturating_add;
using base::saturating_mul;
using base::saturating_sub;

// With a total of 1,000,000 a largest piece of 600,000 passes and one of 750,000 fails. A total of
// 0 fails, as the comparison is strict.
bool passes_share(std::uint64_t total, std::uint64_t largest) {
  return kTreeSolveMaxShare * static_cast<double>(total) > static_cast<double>(largest);
}

/// The cut-off: the knob when set and accepted (0 included), else about `kTasksPerThread` tasks
/// per thread of the current arena.
std::uint64_t default_cutoff(std::uint64_t total) {
  if (const auto knob = env_count(kCbThreshKnob, kKnobCountMax)) {
    return static_cast<std::uint64_t>(knob->value);
  }
  const std::uint64_t threads = arena_threads();
  // A total of 3,200,000 on 8 threads gives 3,200,000 / 128 = 25,000. The floor of 1 takes over
  // when the division yields 0.
  return std::max<std::uint64_t>(total / saturating_mul(kTasksPerThread, threads), 1);
}

}  // namespace

SolveTreeWork solve_tree_work(const NumericFactor& factor) {
  const std::uint64_t count = factor.supernodes.size();
  KELVO_REQUIRE(factor.parents.size() == count,
                "build_solve_plan: the factor has not one parent entry per supernode");
  SolveTreeWork work;
  work.own.resize(count);
  work.parent.assign(count, kNoFrontPosition);
  for (std::uint64_t s = 0; s < count; ++s) {
    const FrontFactor& f = factor.supernodes[s].front;
    // A front with nrow = 10 and nelim = 4 counts 10·5 = 50. The added 1 gives a front without
    // pivots a cost for its rows.
    work.own[s] = saturating_mul(f.nrow, saturating_add(f.nelim, std::uint64_t{1}));
    work.total = saturating_add(work.total, work.own[s]);
    if (const auto& p = factor.parents[s]) {
      // Parents strictly after children rule out cycles and let the passes over the tree be plain
      // index loops.
      KELVO_REQUIRE(*p<count&& * p> s, base::cat("build_solve_plan: supernode ", s, " has parent ",
                                                 *p, ", which is not a later supernode"));
      work.parent[s] = *p;
    }
  }
  work.sub = work.own;
  // The descendants of s have smaller indices, so sub[s] is final before it is added to its
  // parent. With own = 10, 20, 5 and supernode 2 as parent of the other two, sub becomes 10, 20,
  // 35.
  for (std::uint64_t s = 0; s < count; ++s) {
    if (work.parent[s] != kNoFrontPosition) {
      work.sub[work.parent[s]] = saturating_add(work.sub[work.parent[s]], work.sub[s]);
    }
  }
  return work;
}

bool use_tree_solve(const NumericFactor& factor) {
  const SolveTreeWork work = solve_tree_work(factor);
  const std::uint64_t count = work.own.size();
  // A total of 6,400,000 makes a subtree heavy from 100,000 on. Neither the knob nor the thread
  // count enters, so the answer depends on the factor alone.
  const std::uint64_t thr = std::max<std::uint64_t>(work.total / kHeavyDivisor, 1);
  std::vector<std::uint64_t> rem = work.sub;
  std::vector<std::uint8_t> heavy_child(count, 0);
  for (std::uint64_t s = 0; s < count; ++s) {
    const std::uint64_t p = work.parent[s];
    if (p == kNoFrontPosition || work.sub[s] < thr) continue;
    heavy_child[p] = 1;
    // What remains in rem[p] is p's own work plus its light subtrees, the piece this threshold
    // does not split.
    rem[p] = saturating_sub(rem[p], work.sub[s]);
  }
  std::uint64_t leaves = 0;
  std::uint64_t largest = 0;
  for (std::uint64_t s = 0; s < count; ++s) {
    // A tree root is kept even when it is light, since there is no parent whose remainder could
    // include it.
    if (work.parent[s] != kNoFrontPosition && work.sub[s] < thr) continue;
    if (heavy_child[s] == 0) ++leaves;
    largest = std::max(largest, rem[s]);
  }
  return work.total >= kTreeSolveMinWork && leaves >= 2 && passes_share(work.total, largest);
}

SolveThreadBuffers& SolveThreadWorkspaces::buffers(SolveThreadWorkspace& slot) const {
  // The fill with kNoFrontPosition sets up the state that forward_supernode expects on entry and
  // restores before it returns.
  if (!slot.workspace) {
    slot.workspace.emplace(SolveThreadBuffers{std::vector<std::uint64_t>(n, kNoFrontPosition),
                                              std::vector<double>(max_nrow, 0.0)});
  }
  return *slot.workspace;
}

SolveThreadWorkspaces make_solve_workspaces(std::uint64_t n, std::uint64_t max_nrow,
                                            std::size_t count) {
  return SolveThreadWorkspaces{std::make_unique<SolveThreadWorkspace[]>(count), count, n, max_nrow};
}

SolvePlan build_solve_plan(const NumericFactor& factor) {
  const SolveTreeWork work = solve_tree_work(factor);
  return build_solve_plan(factor, default_cutoff(work.total));
}

SolvePlan build_solve_plan(const NumericFactor& factor, std::uint64_t cutoff) {
  SolveTreeWork work = solve_tree_work(factor);
  const std::uint64_t count = work.own.size();
  SolvePlan plan;
  plan.children.resize(count);
  for (std::uint64_t s = 0; s < count; ++s) {
    if (work.parent[s] != kNoFrontPosition) plan.children[work.parent[s]].push_back(s);
  }
  plan.is_root.resize(count);
  for (std::uint64_t s = 0; s < count; ++s) {
    // The parent of a task root is itself a task root, because its sum is no smaller; the child
    // lists and the counters rely on this. With sums 10, 20, 35 and a cut-off of 30, only the last
    // is a task root and its task takes in the other two.
    plan.is_root[s] = work.parent[s] == kNoFrontPosition || work.sub[s] >= cutoff;
  }
  // Parents come after their children, so a walk downwards finds each parent's task first.
  std::vector<std::uint64_t> task_of(count);
  for (std::uint64_t s = count; s-- > 0;) {
    // A supernode that is no task root has a parent, so this lookup stays in range.
    task_of[s] = plan.is_root[s] ? s : task_of[work.parent[s]];
  }
  plan.members.resize(count);
  for (std::uint64_t s = 0; s < count; ++s) plan.members[task_of[s]].push_back(s);
  plan.task_children.resize(count);
  plan.pending.assign(count, 0);
  std::uint64_t largest_task = 0;
  for (std::uint64_t r = 0; r < count; ++r) {
    if (!plan.is_root[r]) continue;
    std::uint64_t below = 0;
    for (std::uint64_t c : plan.children[r]) {
      if (!plan.is_root[c]) continue;
      plan.task_children[r].push_back(c);
      below = saturating_add(below, work.sub[c]);
    }
    plan.pending[r] = plan.task_children[r].size();
    if (plan.pending[r] == 0) plan.leaf_tasks.push_back(r);
    if (work.parent[r] == kNoFrontPosition) plan.root_tasks.push_back(r);
    // Taking off the child tasks leaves the work of this task's own members: a sum of 35 over a
    // child task of 20 leaves 15.
    largest_task = std::max(largest_task, saturating_sub(work.sub[r], below));
  }
  // The last condition rules out trees of tiny fronts: 100,000 supernodes need a total of at least
  // 6,400,000.
  plan.parallel = work.total >= kTreeSolveMinWork && plan.leaf_tasks.size() >= 2 &&
                  passes_share(work.total, largest_task) &&
                  work.total >= saturating_mul(kTreeSolveMinWorkPerSupernode, count);
  plan.n = factor.n;
  plan.max_nrow = max_front_rows(factor);
  plan.y.assign(plan.n, 0.0);
  plan.index_map.assign(plan.n, kNoFrontPosition);
  plan.w.assign(plan.max_nrow, 0.0);
  plan.contributions.resize(count);
  plan.shared_contributions = std::make_unique<ContributionTable>();
  plan.apply_scaling = solve_applies_scaling(factor);
  // The parents are moved out only here, after the loops above have read them for the last time.
  plan.parent = std::move(work.parent);
  plan.counters = std::make_unique<std::atomic<std::uint64_t>[]>(count);
  return plan;
}

}  // namespace kelvo
