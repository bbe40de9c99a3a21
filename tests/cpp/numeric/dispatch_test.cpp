#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "numeric/factorize.hpp"
#include "numeric/thread_pool.hpp"
#include "symbolic/pipeline.hpp"

namespace kelvo {
namespace {

/// An analysis with `count` supernodes of the given shape; `branching` gives the last one two
/// children, otherwise the supernodes form a chain.
SymbolicAnalysis tree(std::uint64_t count, bool branching, std::uint64_t nrow, std::uint64_t ncol) {
  SymbolicAnalysis a;
  for (std::uint64_t s = 0; s < count; ++s) {
    SymbolicSupernode sn;
    sn.nrow = nrow;
    sn.ncol = ncol;
    if (s > 0) sn.children.push_back(s - 1);
    a.supernodes.push_back(sn);
  }
  if (branching && count >= 3) a.supernodes.back().children = {count - 3, count - 2};
  return a;
}

TEST(NumericDispatch, DenseThresholds) {
  EXPECT_FALSE(takes_dense_path(0, 0));
  EXPECT_TRUE(takes_dense_path(16, 16));
  EXPECT_FALSE(takes_dense_path(17, 17));
  EXPECT_TRUE(takes_dense_path(128, 2064));  // 4·2064 = 8256 = 128·129/2
  EXPECT_FALSE(takes_dense_path(128, 2063));
  EXPECT_FALSE(takes_dense_path(129, 129 * 130 / 2));
}

TEST(NumericDispatch, DriverChoice) {
  const SolverOptions o = SolverOptions::python_defaults();
  const std::uint64_t n = 1000, nnz = 3000;
  // Work per supernode 100²·1000 = 10^7: plenty.
  EXPECT_EQ(choose_numeric_driver(n, nnz, tree(31, true, 100, 1000), o), NumericDriver::Sequential);
  EXPECT_EQ(choose_numeric_driver(n, nnz, tree(32, true, 100, 1000), o), NumericDriver::Parallel);
  EXPECT_EQ(choose_numeric_driver(n, nnz, tree(100, false, 100, 1000), o),
            NumericDriver::Sequential);
  EXPECT_EQ(choose_numeric_driver(16, 16, tree(32, true, 100, 1000), o), NumericDriver::Dense);
  EXPECT_EQ(choose_numeric_driver(0, 0, SymbolicAnalysis{}, o), NumericDriver::Sequential);

  // Total work exactly 10^7 (40 supernodes of 50²·100 = 250000) reaches the default threshold;
  // one unit less does not.
  SymbolicAnalysis exact = tree(40, true, 50, 100);
  EXPECT_EQ(choose_numeric_driver(n, nnz, exact, o), NumericDriver::Parallel);
  exact.supernodes[0].nrow = 1;
  exact.supernodes[0].ncol = 250000 - 1;
  EXPECT_EQ(choose_numeric_driver(n, nnz, exact, o), NumericDriver::Sequential);

  // A work term that overflows saturates and reaches any threshold by itself.
  SymbolicAnalysis huge = tree(32, true, 1, 1);
  huge.supernodes[5].nrow = 1ull << 40;
  huge.supernodes[5].ncol = 1ull << 40;
  SolverOptions strict = o;
  strict.par_min_flops = UINT64_MAX;
  EXPECT_EQ(choose_numeric_driver(n, nnz, huge, strict), NumericDriver::Parallel);
  EXPECT_EQ(choose_numeric_driver(n, nnz, tree(32, true, 1, 1), strict), NumericDriver::Sequential);
}

/// A k×k grid Laplacian with its AMD analysis and settings that send it to the task-tree driver.
struct TaskTreeCase {
  test::Fixture fx;
  SymbolicAnalysis analysis;
  SolverOptions o = SolverOptions::python_defaults();

  explicit TaskTreeCase(std::uint64_t k)
      : fx(test::laplacian_2d(k)),
        analysis(symbolic_factorize_with_method(fx.a, SymbolicOptions{},
                                                OrderingMethod(OrderingKind::Amd))
                     .value()) {
    o.par_min_flops = 0;
  }
};

/// A tree the dispatch sends to the task-tree driver gives the same factor as the sequential
/// driver, entry for entry.
TEST(NumericDispatch, ParallelBranchMatchesSequential) {
  const TaskTreeCase c(20);
  const auto& [fx, analysis, o] = c;
  ASSERT_EQ(choose_numeric_driver(fx.a.n, fx.a.nnz(), analysis, o), NumericDriver::Parallel);
  NumericWorkspace ws;
  ThreadPool pool(3);
  auto par = pool.execute([&] { return numeric_factorize(fx.a, analysis, o, ws); });
  auto seq = factorize_sequential(fx.a, analysis, o, ws);
  ASSERT_TRUE(par.has_value() && seq.has_value());
  EXPECT_EQ(par->inertia, fx.inertia);
  const FactorExport a = par->export_factors();
  const FactorExport b = seq->export_factors();
  EXPECT_EQ(a.perm, b.perm);
  EXPECT_EQ(a.l_indices, b.l_indices);
  EXPECT_EQ(a.l_data, b.l_data);
  EXPECT_EQ(a.d_diag, b.d_diag);
}

/// The task-tree driver runs only inside a pool: a bare call, which would otherwise spread its
/// tasks over the global arena, takes the sequential driver (the only one that steps through the
/// caller's workspace, and so the only one its seam sees). The grid is large enough for subtrees
/// that pay as tasks of their own.
TEST(NumericDispatch, TaskTreeOnlyInsideAPool) {
  const TaskTreeCase c(100);
  const auto& [fx, analysis, o] = c;
  ASSERT_EQ(choose_numeric_driver(fx.a.n, fx.a.nnz(), analysis, o), NumericDriver::Parallel);
  NumericWorkspace ws;
  std::uint64_t steps = 0;
  ws.before_supernode = [&steps](std::uint64_t) { ++steps; };
  EXPECT_FALSE(inside_pool());
  ASSERT_TRUE(numeric_factorize(fx.a, analysis, o, ws).has_value());
  EXPECT_EQ(steps, analysis.num_supernodes());
  steps = 0;
  ThreadPool pool(3);
  ASSERT_TRUE(pool.execute([&] { return numeric_factorize(fx.a, analysis, o, ws); }));
  EXPECT_EQ(steps, 0u);
  EXPECT_FALSE(inside_pool());
}

}  // namespace
}  // namespace kelvo
