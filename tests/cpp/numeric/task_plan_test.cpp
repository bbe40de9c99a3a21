// The task plan as a pure function on synthetic supernode trees, and the knobs that steer it.
#include "numeric/task_plan.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "base/require.hpp"
#include "support/scoped_env.hpp"

namespace kelvo {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kNone = kMax;

// A tree from a parent array (kNone for a root; children listed in increasing index order) and
// each supernode's own work.
SupernodeTree tree_from_parents(const std::vector<std::uint64_t>& parent,
                                const std::vector<std::uint64_t>& work) {
  const std::size_t n = parent.size();
  SupernodeTree t;
  t.work = work;
  t.child_ptr.assign(n + 1, 0);
  for (std::size_t c = 0; c < n; ++c) {
    if (parent[c] != kNone) ++t.child_ptr[parent[c] + 1];
  }
  for (std::size_t s = 0; s < n; ++s) t.child_ptr[s + 1] += t.child_ptr[s];
  t.child_idx.resize(t.child_ptr[n]);
  std::vector<std::uint64_t> next(t.child_ptr.begin(), t.child_ptr.end() - 1);
  for (std::size_t c = 0; c < n; ++c) {
    if (parent[c] != kNone) t.child_idx[next[parent[c]]++] = c;
  }
  return t;
}

using Members = std::vector<std::vector<std::uint64_t>>;
using Parents = std::vector<std::optional<std::uint64_t>>;

TEST(TaskPlan, ChainIsOneTaskAndRunsSequentially) {
  const auto tree = tree_from_parents({1, 2, 3, 4, kNone},
                                      {5'000'000, 5'000'000, 5'000'000, 5'000'000, 5'000'000});
  const TaskPlan plan = build_task_plan(tree, kDefaultParTaskMinFlops);
  EXPECT_EQ(plan.n_tasks, 1u);
  EXPECT_EQ(plan.seeds, std::vector<std::uint64_t>{4});
  EXPECT_EQ(plan.members, (Members{{}, {}, {}, {}, {0, 1, 2, 3}}));
  EXPECT_EQ(plan.task_parent, Parents(5));
  EXPECT_TRUE(plan_runs_sequential(plan, kDefaultParMinSeeds));
  EXPECT_EQ(task_plan_line(5, plan, 1000000, 2),
            "task_plan: n_snodes=5 seeds=1 cutoff=1000000 min_seeds=2 -> sequential\n");
  // KELVO_PAR_MIN_SEEDS=0 takes the parallel path even with a single task.
  EXPECT_FALSE(plan_runs_sequential(plan, 0));
  EXPECT_EQ(task_plan_line(5, plan, 1000000, 0),
            "task_plan: n_snodes=5 n_tasks=1 seeds=1 cutoff=1000000 min_seeds=0\n");
}

// 9 ← 8 ← {3 ← {0,1,2}, 7 ← {4,5,6}}: 3 and 7 are the two heavy children of 8, whose task is the
// root's. The leaves are light at the default cutoff and stay inside their parents' tasks; at
// cutoff 0 every child of a branching supernode is heavy.
TEST(TaskPlan, CutoffDecidesWhichChildrenBecomeTasks) {
  const std::vector<std::uint64_t> parent = {3, 3, 3, 8, 7, 7, 7, 8, 9, kNone};
  const std::vector<std::uint64_t> work = {10, 10, 10, 2'000'000, 10, 10, 10, 2'000'000, 1, 1};
  const auto tree = tree_from_parents(parent, work);

  const TaskPlan plan = build_task_plan(tree, kDefaultParTaskMinFlops);
  EXPECT_EQ(plan.n_tasks, 3u);
  EXPECT_EQ(plan.seeds, (std::vector<std::uint64_t>{3, 7}));
  EXPECT_EQ(plan.members[3], (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(plan.members[7], (std::vector<std::uint64_t>{4, 5, 6}));
  EXPECT_EQ(plan.members[9], (std::vector<std::uint64_t>{8}));
  EXPECT_EQ(plan.task_parent[3], 9u);  // the task holding their parent 8 is rooted at 9
  EXPECT_EQ(plan.task_parent[7], 9u);
  EXPECT_EQ(plan.pending[9], 2u);
  EXPECT_EQ(task_plan_line(10, plan, 1000000, 2),
            "task_plan: n_snodes=10 n_tasks=3 seeds=2 cutoff=1000000 min_seeds=2\n");

  const TaskPlan all = build_task_plan(tree, 0);
  EXPECT_EQ(all.n_tasks, 9u);  // every supernode but 8, the only child of 9
  EXPECT_EQ(all.seeds, (std::vector<std::uint64_t>{0, 1, 2, 4, 5, 6}));
  EXPECT_EQ(all.pending[3], 3u);
  EXPECT_EQ(all.pending[7], 3u);
  EXPECT_EQ(all.pending[9], 2u);
  EXPECT_EQ(all.task_parent[0], 3u);
  EXPECT_EQ(all.members[9], (std::vector<std::uint64_t>{8}));
  for (std::uint64_t s : {0, 1, 2, 3, 4, 5, 6, 7}) EXPECT_TRUE(all.members[s].empty()) << s;
}

TEST(TaskPlan, OneHeavyChildAmongLightOnesMakesNoTask) {
  const auto tree = tree_from_parents({4, 4, 4, 4, kNone}, {3'000'000, 10, 999'999, 10, 1});
  const TaskPlan plan = build_task_plan(tree, kDefaultParTaskMinFlops);
  EXPECT_EQ(plan.n_tasks, 1u);
  EXPECT_EQ(plan.members[4], (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(plan.seeds, std::vector<std::uint64_t>{4});
}

TEST(TaskPlan, SaturatedWorkStillCountsAsHeavy) {
  EXPECT_EQ(supernode_work(1ull << 32, 1), kMax);  // nrow² overflows
  EXPECT_EQ(supernode_work(1ull << 31, 8), kMax);  // the product with ncol overflows
  EXPECT_EQ(supernode_work(1000, 7), 7'000'000u);
  // Two saturated leaves under one root; their parent's subtree sum saturates too.
  const auto tree = tree_from_parents({2, 2, kNone}, {kMax, supernode_work(1ull << 40, 3), kMax});
  const TaskPlan plan = build_task_plan(tree, kMax);
  EXPECT_EQ(plan.n_tasks, 3u);
  EXPECT_EQ(plan.seeds, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(plan.pending[2], 2u);
}

// A task's rank is the work of its own supernodes plus the rank of its parent task; supernodes
// that root no task rank 0.
TEST(TaskPlan, TaskRanksSumTheWorkOnTheWayToTheRoot) {
  const std::vector<std::uint64_t> parent = {3, 3, 3, 8, 7, 7, 7, 8, 9, kNone};
  const std::vector<std::uint64_t> work = {10, 10, 10, 2'000'000, 10, 20, 10, 2'000'000, 1, 1};
  const auto tree = tree_from_parents(parent, work);
  EXPECT_EQ(task_ranks(tree, build_task_plan(tree, kDefaultParTaskMinFlops)),
            (std::vector<std::uint64_t>{0, 0, 0, 2'000'032, 0, 0, 0, 2'000'042, 0, 2}));
  // Cutoff 0: 8, the only child of 9, stays in the root's task.
  EXPECT_EQ(task_ranks(tree, build_task_plan(tree, 0)),
            (std::vector<std::uint64_t>{2'000'012, 2'000'012, 2'000'012, 2'000'002, 2'000'012,
                                        2'000'022, 2'000'012, 2'000'002, 0, 2}));
  const auto saturated = tree_from_parents({2, 2, kNone}, {kMax, 5, kMax - 1});
  EXPECT_EQ(task_ranks(saturated, build_task_plan(saturated, 0)),
            (std::vector<std::uint64_t>{kMax, kMax, kMax - 1}));
}

TEST(TaskPlan, ForestAndOutOfRangeChildren) {
  // Two separate trees; a child index beyond N in a children list is skipped.
  auto tree = tree_from_parents({1, kNone, 3, kNone}, {1, 1, 1, 1});
  tree.child_idx.push_back(99);
  ++tree.child_ptr[4];
  const TaskPlan plan = build_task_plan(tree, kDefaultParTaskMinFlops);
  EXPECT_EQ(forest_roots(tree), (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(plan.seeds, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(plan.members[3], std::vector<std::uint64_t>{2});

  const TaskPlan empty = build_task_plan(tree_from_parents({}, {}), 0);
  EXPECT_EQ(empty.n_tasks, 0u);
  EXPECT_EQ(task_plan_line(0, empty, 0, 2),
            "task_plan: n_snodes=0 seeds=0 cutoff=0 min_seeds=2 -> sequential\n");
}

TEST(TaskPlan, ChildAfterItsParentStops) {
  auto tree = tree_from_parents({kNone, kNone}, {1, 1});
  tree.child_idx = {1};
  tree.child_ptr = {0, 1, 1};
  EXPECT_THROW(build_task_plan(tree, 0), base::Stop);
}

using test::ScopedEnv;

TEST(ParallelKnobs, IntraFrontSwitchTable) {
  struct Case {
    const char* raw;
    bool on;
  };
  const Case cases[] = {
      {nullptr, true}, {"0", false},    {"no", false},  {"off", false},     {"false", false},
      {"1", true},     {"FALSE", true}, {"Off", true},  {" no", true},      {"off ", true},
      {"", true},      {"yes", true},   {"\xff", true}, {"\xc0\xb0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(intra_front_from_raw(c.raw), c.on) << (c.raw ? c.raw : "(unset)");
  }
  ScopedEnv env("KELVO_INTRAFRONT", "false");
  EXPECT_FALSE(read_parallel_knobs().intra_front);
}

TEST(ParallelKnobs, DefaultsAndCounts) {
  {
    ScopedEnv a("KELVO_PAR_MIN_SEEDS", nullptr);
    ScopedEnv b("KELVO_PAR_TASK_MIN_FLOPS", nullptr);
    ScopedEnv c("KELVO_DEBUG_TASK_PLAN", nullptr);
    const ParallelKnobs k = read_parallel_knobs();
    EXPECT_TRUE(k.intra_front);
    EXPECT_EQ(k.min_seeds, 2u);
    EXPECT_EQ(k.cutoff, 1'000'000u);
    EXPECT_FALSE(k.debug_plan);
  }
  {
    ScopedEnv a("KELVO_PAR_MIN_SEEDS", "0");
    ScopedEnv b("KELVO_PAR_TASK_MIN_FLOPS", "2.5e3");
    ScopedEnv c("KELVO_DEBUG_TASK_PLAN", "");  // the empty text switches the line on
    const ParallelKnobs k = read_parallel_knobs();
    EXPECT_EQ(k.min_seeds, 0u);
    EXPECT_EQ(k.cutoff, 2500u);
    EXPECT_TRUE(k.debug_plan);
  }
  {
    ScopedEnv a("KELVO_PAR_MIN_SEEDS", "-1");        // rejected: the default holds
    ScopedEnv b("KELVO_PAR_TASK_MIN_FLOPS", "inf");  // clamped
    ScopedEnv c("KELVO_DEBUG_TASK_PLAN", "\xff");    // not UTF-8: as if unset
    const ParallelKnobs k = read_parallel_knobs();
    EXPECT_EQ(k.min_seeds, 2u);
    EXPECT_EQ(k.cutoff, kMax);
    EXPECT_FALSE(k.debug_plan);
  }
}

}  // namespace
}  // namespace kelvo
