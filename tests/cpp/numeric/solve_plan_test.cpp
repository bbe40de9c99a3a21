// The planning rule and the task structure of the tree-parallel solve, on supernode trees whose
// work is set exactly (a front with no pivots and r rows does r units of work).
#include "numeric/solve_plan.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/require.hpp"

namespace kelvo {
namespace {

/// A factor whose supernode s has `work[s]` rows and no pivots (work = nrow·(0 + 1)), with the
/// given parents. Only the tree and the sizes matter to the plan.
NumericFactor tree_factor(const std::vector<std::uint64_t>& work,
                          const std::vector<std::optional<std::uint64_t>>& parents) {
  NumericFactor f;
  for (std::uint64_t w : work) {
    SupernodeFactor sn;
    sn.front.nrow = sn.nrow = w;
    f.supernodes.push_back(std::move(sn));
  }
  f.parents = parents;
  f.n = 4;
  return f;
}

/// Supernodes 0 … k−1 as leaves below one root k.
NumericFactor star(std::uint64_t root_work, const std::vector<std::uint64_t>& leaf_work) {
  std::vector<std::uint64_t> work = leaf_work;
  work.push_back(root_work);
  std::vector<std::optional<std::uint64_t>> parents(leaf_work.size(), leaf_work.size());
  parents.push_back(std::nullopt);
  return tree_factor(work, parents);
}

TEST(SolvePlanningRule, Cases) {
  struct Case {
    std::string name;
    NumericFactor factor;
    bool planned;
  };
  const std::vector<Case> cases = {
      {"no_supernodes", tree_factor({}, {}), false},
      {"work_999999", star(333'333, {333'333, 333'333}), false},
      {"work_1000000_two_equal_leaves", star(333'334, {333'333, 333'333}), true},
      {"chain", tree_factor({1'000'000, 1'000'000, 1'000'000}, {1, 2, std::nullopt}), false},
      {"forest_of_two", tree_factor({500'000, 500'000}, {std::nullopt, std::nullopt}), true},
      {"forest_of_three", tree_factor({400'000, 300'000, 300'000}, {{}, {}, {}}), true},
      {"forest_one_tree_too_heavy", tree_factor({800'000, 100'000, 100'000}, {{}, {}, {}}), false},
      {"root_holds_too_much", star(700'000, {150'000, 150'000}), false},
      {"one_heavy_leaf", star(10, {2'000'000, 1}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(use_tree_solve(c.factor), c.planned) << c.name;
}

TEST(SolvePlanningRule, WorkSaturatesInsteadOfOverflowing) {
  NumericFactor f = star(1, {1, 1});
  f.supernodes[0].front.nrow = ~std::uint64_t{0};
  f.supernodes[0].front.nelim = 5;
  const SolveTreeWork work = solve_tree_work(f);
  EXPECT_EQ(work.own[0], ~std::uint64_t{0});
  EXPECT_EQ(work.sub[2], ~std::uint64_t{0});
  EXPECT_EQ(work.total, ~std::uint64_t{0});
}

TEST(SolvePlanningRule, StopsOnABrokenTree) {
  // A parent out of range, or not after its child, would lose that child's contribution.
  EXPECT_THROW(use_tree_solve(tree_factor({5, 5}, {7, std::nullopt})), Stop);
  EXPECT_THROW(use_tree_solve(tree_factor({5, 5}, {std::nullopt, 0})), Stop);
  EXPECT_THROW(build_solve_plan(tree_factor({5, 5}, {0, std::nullopt}), 1), Stop);
}

TEST(SolvePlan, TasksOfATwoLevelTree) {
  // 0, 1 → 2; 3, 4 → 5; 2, 5 → 6. Subtrees 2 and 5 reach the cut-off, the leaves do not.
  const NumericFactor f =
      tree_factor({100, 100, 300, 100, 100, 300, 50}, {2, 2, 6, 5, 5, 6, std::nullopt});
  const SolvePlan plan = build_solve_plan(f, 400);
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(plan.children[6], (V{2, 5}));
  EXPECT_EQ(plan.members[2], (V{0, 1, 2}));
  EXPECT_EQ(plan.members[5], (V{3, 4, 5}));
  EXPECT_EQ(plan.members[6], (V{6}));
  EXPECT_TRUE(plan.members[0].empty());
  EXPECT_EQ(plan.task_children[6], (V{2, 5}));
  EXPECT_EQ(plan.pending, (V{0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(plan.leaf_tasks, (V{2, 5}));
  EXPECT_EQ(plan.root_tasks, (V{6}));
  EXPECT_FALSE(plan.parallel);  // far below the work a task tree needs
  EXPECT_EQ(plan.max_nrow, 300u);
  EXPECT_EQ(plan.index_map, std::vector<std::uint64_t>(4, kNoFrontPosition));
  EXPECT_EQ(plan.workspaces.count, 0u);
}

TEST(SolvePlan, CutoffZeroMakesEverySupernodeATask) {
  const NumericFactor f =
      tree_factor({100, 100, 300, 100, 100, 300, 50}, {2, 2, 6, 5, 5, 6, std::nullopt});
  ASSERT_EQ(setenv(kCbThreshKnob, "0", 1), 0);
  const SolvePlan plan = build_solve_plan(f);
  unsetenv(kCbThreshKnob);
  using V = std::vector<std::uint64_t>;
  for (std::uint64_t s = 0; s < 7; ++s) EXPECT_EQ(plan.members[s], V{s});
  EXPECT_EQ(plan.leaf_tasks, (V{0, 1, 3, 4}));
  EXPECT_EQ(plan.pending, (V{0, 0, 2, 0, 0, 2, 2}));
}

TEST(SolvePlan, ParallelFlag) {
  // Two heavy leaves under a light root pass everything.
  EXPECT_TRUE(build_solve_plan(star(1, {500'000, 500'000}), 1000).parallel);
  // The same with 20,000 tiny supernodes under the root passes the planning rule but averages
  // fewer than 64 units of work per supernode.
  std::vector<std::uint64_t> leaves(20'000, 1);
  leaves.push_back(500'000);
  leaves.push_back(500'000);
  const NumericFactor thin = star(1, leaves);
  EXPECT_TRUE(use_tree_solve(thin));
  EXPECT_FALSE(build_solve_plan(thin, 1000).parallel);
  // One leaf task only: the cut-off leaves a single task.
  EXPECT_FALSE(build_solve_plan(star(1, {500'000, 500'000}), 2'000'000).parallel);
}

}  // namespace
}  // namespace kelvo
