// The tree-parallel solve: the same bits from the sequential and the parallel execution at every
// thread count and cut-off, agreement with the plain solve within rounding, and plan reuse.
#include "numeric/solve_tree.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "numeric/solve.hpp"
#include "numeric/thread_pool.hpp"
#include "solve_support.hpp"

namespace kelvo {
namespace {

// A thread count of 0 stands for the sequential execution on the calling thread. Otherwise the
// solve is started from inside a pool of that size. The plan is passed by mutable reference
// because a solve works in the plan's own buffers.
std::vector<double> tree_solve(SolvePlan& plan, const NumericFactor& f,
                               const std::vector<double>& b, std::size_t threads) {
  std::vector<double> x(f.n, 0.0);
  if (threads == 0) {
    solve_in_place(plan, f, b, x, false);
  } else {
    ThreadPool pool(threads);
    pool.execute([&] { solve_in_place(plan, f, b, x, true); });
  }
  return x;
}

struct TreeCase {
  std::string name;
  CscMatrix a;
  SolverOptions options;
};

std::vector<TreeCase> tree_cases() {
  SolverOptions identity;
  identity.scaling = ScalingStrategy::of(ScalingStrategy::Kind::Identity);
  return {{"laplace3d_12", test::laplacian_3d(12), SolverOptions{}},
          {"kkt", test::well_conditioned_kkt(150, 80, 15), identity},
          {"congruence", test::congruence_fixture(300, 90, 8).a, SolverOptions{}}};
}

TEST(TreeSolve, SameBitsForEveryExecutionAndCloseToThePlainSolve) {
  for (const TreeCase& c : tree_cases()) {
    const NumericFactor f = test::factor_sequential(c.a, c.options);
    const std::vector<double> b = test::random_vector(f.n, 5);
    const auto plain = solve_new(f, b);
    ASSERT_TRUE(plain.has_value());
    // The cut-offs include both extremes, 0 and the largest 64-bit value, so the split into tasks
    // varies as widely as it can.
    for (std::uint64_t cutoff :
         {std::uint64_t{0}, std::uint64_t{200}, std::uint64_t{5000}, ~std::uint64_t{0}}) {
      SolvePlan plan = build_solve_plan(f, cutoff);
      plan.parallel = true;  // run the task tree whatever the work
      // This run is the reference for its own cut-off only. It is compared with the plain solve
      // within a tolerance, since updates may be summed in another order there, but the threaded
      // runs of the same plan must match it in every bit.
      const std::vector<double> sequential = tree_solve(plan, f, b, 0);
      EXPECT_LE(test::relative_difference(sequential, *plain), 1e-12) << c.name;
      EXPECT_LE(test::backward_error(c.a, sequential, b), 1e-12) << c.name;
      for (std::size_t threads : {1, 2, 4, 8}) {
        EXPECT_TRUE(test::same_bits(tree_solve(plan, f, b, threads), sequential))
            << c.name << " cutoff " << cutoff << " threads " << threads;
      }
    }
  }
}

TEST(TreeSolve, PlanServesLaterSolvesAndKeepsItsWorkspaces) {
  const NumericFactor f = test::factor_sequential(test::laplacian_3d(10));
  SolvePlan plan = build_solve_plan(f, 100);
  plan.parallel = true;
  const std::vector<double> b1 = test::random_vector(f.n, 1);
  const std::vector<double> b2 = test::random_vector(f.n, 2);
  ThreadPool pool(3);
  std::vector<double> first(f.n), second(f.n), again(f.n);
  pool.execute([&] {
    // The first right-hand side is solved again after a different one, so anything left over in
    // the plan's buffers would show up as a difference between first and again.
    solve_in_place(plan, f, b1, first, true);
    solve_in_place(plan, f, b2, second, true);
    solve_in_place(plan, f, b1, again, true);
  });
  // One workspace more than the pool has threads: 4 for three threads here, 2 for one thread
  // below.
  EXPECT_EQ(plan.workspaces.count, 4u);
  EXPECT_TRUE(test::same_bits(first, again));
  SolvePlan fresh = build_solve_plan(f, 100);
  EXPECT_TRUE(test::same_bits(tree_solve(fresh, f, b2, 0), second));
  // Each solve must put the index map back to its empty marker, because the next solve with this
  // plan starts from it.
  EXPECT_EQ(plan.index_map, std::vector<std::uint64_t>(f.n, kNoFrontPosition));

  ThreadPool one(1);
  SolvePlan single = build_solve_plan(f, 100);
  single.parallel = true;
  one.execute([&] { solve_in_place(single, f, b1, first, true); });
  EXPECT_EQ(single.workspaces.count, 2u);
}

TEST(TreeSolve, SequentialWhenTheFlagIsOffOrOutsideThePool) {
  const NumericFactor f = test::factor_sequential(test::laplacian_3d(8));
  const std::vector<double> b = test::random_vector(f.n, 3);
  SolvePlan off = build_solve_plan(f, 10);
  // The plan leaves its flag off here, which the next step relies on: the call below asks for
  // parallel execution inside a pool of four and must still run sequentially.
  ASSERT_FALSE(off.parallel);
  const std::vector<double> x = tree_solve(off, f, b, 4);
  EXPECT_EQ(off.workspaces.count, 0u);  // no parallel sweep ran
  SolvePlan outside = build_solve_plan(f, 10);
  // The reverse case: the plan allows tasks but the caller passes false, so again no workspaces
  // are made.
  outside.parallel = true;
  EXPECT_TRUE(test::same_bits(tree_solve(outside, f, b, 0), x));
  EXPECT_EQ(outside.workspaces.count, 0u);
}

TEST(TreeSolve, SupernodeWithoutPivotsForwardsItsWholeFront) {
  // 0: pivot at position 0 updating position 2; 1: no pivots, rows {1, 2}; 2: pivots {1, 2}.
  NumericFactor f;
  f.n = 3;
  f.perm = f.perm_inv = {0, 1, 2};
  f.scaling_outcome = ScalingOutcome::not_applied();
  // Builds one supernode with an identity front order; l is column-major with rows.size() rows and
  // nelim columns, and D has 1×1 pivots only.
  auto front = [](std::vector<std::uint64_t> rows, std::uint64_t nelim, std::vector<double> l,
                  std::vector<double> d) {
    SupernodeFactor sn;
    sn.front.nrow = sn.nrow = rows.size();
    sn.front.nelim = sn.nelim = nelim;
    for (std::uint64_t k = 0; k < rows.size(); ++k) sn.front.perm.push_back(k);
    // The rows are moved out last, after their count has been read above.
    sn.rows = std::move(rows);
    sn.front.l.assign(l.begin(), l.end());
    sn.front.d_subdiag.assign(nelim, 0.0);
    sn.front.d_diag = std::move(d);
    return sn;
  };
  f.supernodes.push_back(front({0, 2}, 1, {1.0, 0.5}, {2.0}));
  // The update of position 2 from supernode 0 reaches its pivot in supernode 2 only if this
  // supernode passes it on.
  f.supernodes.push_back(front({1, 2}, 0, {}, {}));
  f.supernodes.push_back(front({1, 2}, 2, {1.0, 0.25, 0.0, 1.0}, {4.0, 8.0}));
  f.parents = {1, 2, std::nullopt};
  const std::vector<double> b = {2.0, 3.0, 5.0};
  // Forward gives (2, 3, 5 − 1 − 0.75 = 3.25), D gives (1, 0.75, 0.40625), and backward gives x =
  // (0.796875, 0.6484375, 0.40625). These values are exact in binary, so the tree solve can be
  // held to plain equality below.
  const auto plain = solve_new(f, b);
  ASSERT_TRUE(plain.has_value());
  for (std::uint64_t cutoff : {0, 1000}) {
    SolvePlan plan = build_solve_plan(f, cutoff);
    plan.parallel = true;
    EXPECT_EQ(tree_solve(plan, f, b, 0), *plain);
    EXPECT_EQ(tree_solve(plan, f, b, 2), *plain);
  }
}

TEST(TreeSolve, LargeGridIsPlannedAndRunsInParallel) {
  const CscMatrix a = test::laplacian_3d(22);
  const NumericFactor f = test::factor_sequential(a);
  // The grid has 22³ = 10648 unknowns and must pass the library's own test for a tree solve;
  // unlike the tests above, this one does not force the plan's parallel flag.
  ASSERT_TRUE(use_tree_solve(f));
  ThreadPool pool(4);
  SolvePlan plan;
  // The plan is built inside the pool with the default cut-off, and is declared outside so that it
  // outlives this call and serves the solve below.
  pool.execute([&] { plan = build_solve_plan(f); });
  EXPECT_TRUE(plan.parallel);
  const std::vector<double> b = test::random_vector(f.n, 9);
  std::vector<double> x(f.n);
  pool.execute([&] { solve_in_place(plan, f, b, x, true); });
  EXPECT_EQ(plan.workspaces.count, 5u);
  EXPECT_LE(test::backward_error(a, x, b), 1e-13);
}

}  // namespace
}  // namespace kelvo
