// What the solve phase costs against the factorization it follows, what many right-hand sides
// save, and how the tree-parallel solve of the refinement scales.
//
// Prints one table row per matrix and the lines
//   solve-cost: lap3d-k50=X kkt-geomean=Y
//   multi-rhs-64: lap3d-k30=Z
//   tree-solve-speedup: threads=T lap3d-k50=W ceiling=C
// X, Y: one plain solve over the sequential factorization of the same matrix (AMD ordering), on
// the 3D 7-point Laplacian of a 50×50×50 grid and, as a geometric mean, the KKT matrices of the
// matrix folder. Z: the time per column of a 64-column solve over one single solve, on the 30-grid
// Laplacian. W: the tree solve at T threads over the same plan at one thread, on the 50-grid
// Laplacian; C: the plan's critical-path bound, its total work over the heaviest chain of tasks.
// Every time is the best of a few rounds in which the compared runs take turns.
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "bench_matrices.hpp"
#include "bench_random.hpp"
#include "numeric/factorize.hpp"
#include "numeric/solve.hpp"
#include "numeric/solve_multi.hpp"
#include "numeric/solve_plan.hpp"
#include "numeric/solve_tree.hpp"
#include "numeric/thread_pool.hpp"
#include "symbolic/pipeline.hpp"

namespace {

using namespace kelvo;

constexpr std::uint64_t kLargeGrid = 50;
constexpr std::uint64_t kMultiGrid = 30;
constexpr std::uint64_t kColumns = 64;
int g_repeats = 5;

CscMatrix laplacian_3d(std::uint64_t k) {
  std::vector<std::uint64_t> rows, cols;
  std::vector<double> vals;
  const std::uint64_t n = k * k * k;
  for (std::uint64_t p = 0; p < n; ++p) {
    rows.push_back(p), cols.push_back(p), vals.push_back(6.0);
    if (p % k + 1 < k) rows.push_back(p + 1), cols.push_back(p), vals.push_back(-1.0);
    if (p / k % k + 1 < k) rows.push_back(p + k), cols.push_back(p), vals.push_back(-1.0);
    if (p + k * k < n) rows.push_back(p + k * k), cols.push_back(p), vals.push_back(-1.0);
  }
  return CscMatrix::from_triplet(n, rows, cols, vals).value();
}

double seconds_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return d.count();
}

/// Best times of runs that take turns round after round, so that a slow spell of the host falls
/// on every side of a ratio.
std::vector<double> best_alternating(const std::vector<std::function<void()>>& runs, int rounds) {
  std::vector<double> best(runs.size(), INFINITY);
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < runs.size(); ++i) best[i] = std::min(best[i], seconds_of(runs[i]));
  }
  return best;
}

NumericFactor factor_timed(const CscMatrix& a, double& seconds) {
  const SymbolicAnalysis symbolic =
      symbolic_factorize_with_method(a, SymbolicOptions{}, OrderingKind::Amd).value();
  NumericWorkspace ws;
  std::optional<NumericFactor> f;
  seconds = INFINITY;
  // A factorization is long against the host's noise; two rounds suffice.
  for (int r = 0; r < 2; ++r) {
    f.reset();
    seconds = std::min(seconds, seconds_of([&] {
                         f.emplace(factorize_sequential(a, symbolic, SolverOptions{}, ws).value());
                       }));
  }
  return std::move(*f);
}

/// One plain solve over the factorization of the same matrix.
double solve_cost(const std::string& name, const CscMatrix& a) {
  double factor_s = 0.0;
  const NumericFactor f = factor_timed(a, factor_s);
  const std::vector<double> b = bench::random_values(a.n, 1);
  SolveWorkspace ws = SolveWorkspace::make(f);
  std::vector<double> x(a.n);
  const double solve_s = best_alternating({[&] { (void)solve_scaled(f, b, x, ws); }}, g_repeats)[0];
  std::printf("%-16s %9llu %10.4f %10.5f %9.4f\n", name.c_str(),
              static_cast<unsigned long long>(a.n), factor_s, solve_s, solve_s / factor_s);
  return solve_s / factor_s;
}

/// Time per column of a 64-column solve over one single solve.
double multi_rhs_ratio(const CscMatrix& a) {
  double factor_s = 0.0;
  const NumericFactor f = factor_timed(a, factor_s);
  const std::vector<double> b = bench::random_values(a.n * kColumns, 2);
  SolveWorkspace ws = SolveWorkspace::make(f);
  MultiSolveWorkspace mws = MultiSolveWorkspace::make(f, kColumns);
  std::vector<double> x(a.n), xs(a.n * kColumns);
  const std::span<const double> b0 = std::span(b).first(a.n);
  const auto t = best_alternating({[&] { (void)solve_scaled(f, b0, x, ws); },
                                   [&] { (void)solve_blocked_rhs(f, b, kColumns, xs, mws); }},
                                  g_repeats);
  return t[1] / static_cast<double>(kColumns) / t[0];
}

/// Total work over the heaviest chain of tasks from a leaf task to a root: the speed-up no
/// number of threads can pass.
double critical_path_bound(const NumericFactor& f, const SolvePlan& plan) {
  const SolveTreeWork work = solve_tree_work(f);
  std::vector<double> chain(work.sub.size(), 0.0);
  double longest = 0.0;
  for (std::uint64_t r = 0; r < work.sub.size(); ++r) {  // children before parents
    if (!plan.is_root[r]) continue;
    double below = 0.0, heaviest_child = 0.0;
    for (std::uint64_t c : plan.task_children[r]) {
      below += static_cast<double>(work.sub[c]);
      heaviest_child = std::max(heaviest_child, chain[c]);
    }
    chain[r] = std::max(static_cast<double>(work.sub[r]) - below, 0.0) + heaviest_child;
    longest = std::max(longest, chain[r]);
  }
  return longest > 0.0 ? static_cast<double>(work.total) / longest : 1.0;
}

struct TreeSpeedup {
  double ratio = 0.0;
  double ceiling = 0.0;
};

TreeSpeedup tree_speedup(const NumericFactor& f, std::size_t threads) {
  ThreadPool one(1);
  ThreadPool many(threads);
  // One cut-off for both plans: that of the refinement on the many-thread pool.
  const std::uint64_t cutoff =
      std::max<std::uint64_t>(solve_tree_work(f).total / (16 * threads), 1);
  SolvePlan plan_one = build_solve_plan(f, cutoff);
  SolvePlan plan_many = build_solve_plan(f, cutoff);
  const std::vector<double> b = bench::random_values(f.n, 3);
  std::vector<double> x(f.n);
  auto on = [&](ThreadPool& pool, SolvePlan& plan) {
    return [&] { pool.execute([&] { solve_in_place(plan, f, b, x, true); }); };
  };
  // The first solve of each plan builds its per-thread workspaces, as in a refinement.
  on(one, plan_one)();
  on(many, plan_many)();
  const auto t = best_alternating({on(one, plan_one), on(many, plan_many)}, g_repeats);
  return {t[0] / t[1], critical_path_bound(f, plan_many)};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t threads = 1;
  std::filesystem::path matrices;
  std::uint64_t grid = kLargeGrid;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--threads") {
      threads = std::max<std::size_t>(std::strtoull(argv[i + 1], nullptr, 10), 1);
    }
    if (key == "--matrices") matrices = argv[i + 1];
    if (key == "--repeats") g_repeats = std::max(std::atoi(argv[i + 1]), 1);
    if (key == "--grid") grid = std::max<std::uint64_t>(std::strtoull(argv[i + 1], nullptr, 10), 2);
  }
  // oneTBB starts at most cores − 1 workers by default; allow the pool its full count.
  tbb::global_control allow(tbb::global_control::max_allowed_parallelism, threads + 1);
  const std::string lap_name = base::cat("lap3d-k", grid);

  std::printf("%-16s %9s %10s %10s %9s\n", "matrix", "n", "factor_s", "solve_s", "ratio");
  const CscMatrix lap = laplacian_3d(grid);
  const double lap_cost = solve_cost(lap_name, lap);
  double log_sum = 0.0;
  int n_kkt = 0;
  if (!matrices.empty()) {
    for (const bench::KktCase& c : bench::kkt_cases(matrices)) {
      log_sum += std::log(solve_cost(c.name, c.matrix));
      ++n_kkt;
    }
  }
  const double kkt_geomean = n_kkt > 0 ? std::exp(log_sum / n_kkt) : 0.0;
  const double multi = multi_rhs_ratio(laplacian_3d(kMultiGrid));

  double factor_s = 0.0;
  const NumericFactor f = factor_timed(lap, factor_s);
  const TreeSpeedup tree = tree_speedup(f, threads);

  std::printf("%s",
              base::cat("solve-cost: ", lap_name, "=", base::fixed(lap_cost, 4),
                        " kkt-geomean=", base::fixed(kkt_geomean, 4), "\n", "multi-rhs-64: lap3d-k",
                        kMultiGrid, "=", base::fixed(multi, 3), "\n",
                        "tree-solve-speedup: threads=", threads, " ", lap_name, "=",
                        base::fixed(tree.ratio, 2), " ceiling=", base::fixed(tree.ceiling, 2), "\n")
                  .c_str());
  return 0;
}
