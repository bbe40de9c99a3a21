// Speed-up of the parallel task-tree factorization over its own single-thread run, and its
// single-thread overhead over the sequential driver.
//
// Matrices: a generated 3D 7-point Laplacian of a k×k×k grid (k = 50, n = 125,000) shifted by σ so
// that about a tenth of its eigenvalues are negative (the inertia follows from the analytic
// eigenvalues), and the "kkt" matrices listed in the matrix folder's index.csv. Every matrix is
// ordered by AMD once; each factorization is timed as the best of a few rounds in which the
// three runs take turns.
//
// Prints one table row per matrix and the line
//   parallel-speedup: threads=T lap3d-k50=X kkt-geomean=Y t1-overhead=Z
// X and Y: time at 1 thread over time at T threads, both through the parallel driver and its plan;
// Z: the parallel driver on a 1-thread pool over the sequential driver, on the Laplacian.
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "bench_matrices.hpp"
#include "io/matrix_market.hpp"
#include "numeric/factorize_parallel.hpp"
#include "numeric/thread_pool.hpp"
#include "symbolic/pipeline.hpp"

namespace {

using namespace kelvo;

constexpr std::uint64_t kGrid = 50;
constexpr double kNegativeShare = 0.1;

struct Shifted {
  CscMatrix matrix;
  std::uint64_t negative = 0;
};

// The shift sits in the middle of the widest gap between consecutive eigenvalues near the wanted
// share, so no eigenvalue of the shifted matrix is close to zero.
Shifted shifted_laplacian(std::uint64_t k) {
  std::vector<double> c(k);
  for (std::uint64_t m = 0; m < k; ++m) {
    c[m] = 2.0 - 2.0 * std::cos(static_cast<double>(m + 1) * std::numbers::pi /
                                static_cast<double>(k + 1));
  }
  std::vector<double> eig;
  eig.reserve(k * k * k);
  for (double a : c) {
    for (double b : c) {
      for (double d : c) eig.push_back(a + b + d);
    }
  }
  std::sort(eig.begin(), eig.end());
  const std::uint64_t n = eig.size();
  const std::uint64_t target = static_cast<std::uint64_t>(kNegativeShare * static_cast<double>(n));
  std::uint64_t best = target;
  for (std::uint64_t i = target - n / 100; i < target + n / 100; ++i) {
    if (eig[i + 1] - eig[i] > eig[best + 1] - eig[best]) best = i;
  }
  const double sigma = 0.5 * (eig[best] + eig[best + 1]);

  std::vector<std::uint64_t> rows, cols;
  std::vector<double> vals;
  auto id = [k](std::uint64_t i, std::uint64_t j, std::uint64_t l) { return i + k * (j + k * l); };
  for (std::uint64_t l = 0; l < k; ++l) {
    for (std::uint64_t j = 0; j < k; ++j) {
      for (std::uint64_t i = 0; i < k; ++i) {
        const std::uint64_t p = id(i, j, l);
        rows.push_back(p), cols.push_back(p), vals.push_back(6.0 - sigma);
        if (i + 1 < k) rows.push_back(id(i + 1, j, l)), cols.push_back(p), vals.push_back(-1.0);
        if (j + 1 < k) rows.push_back(id(i, j + 1, l)), cols.push_back(p), vals.push_back(-1.0);
        if (l + 1 < k) rows.push_back(id(i, j, l + 1)), cols.push_back(p), vals.push_back(-1.0);
      }
    }
  }
  Shifted out{CscMatrix::from_triplet(n, rows, cols, vals).value(), best + 1};
  return out;
}

struct Case {
  std::string name;
  CscMatrix matrix;
  std::uint64_t negative = 0;
};

std::vector<Case> kkt_cases(const std::filesystem::path& folder) {
  std::vector<Case> cases;
  for (bench::KktCase& c : bench::kkt_cases(folder)) {
    cases.push_back({std::move(c.name), std::move(c.matrix), c.negative});
  }
  return cases;
}

int g_repeats = 3;
// A case this long is timed in two rounds only: its noise is small against its length.
constexpr double kLongRunSeconds = 5.0;

double seconds_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return d.count();
}

struct Timing {
  double t1 = INFINITY;
  double tn = INFINITY;
  double sequential = INFINITY;
  bool inertia_ok = false;
};

// The three runs of a case take turns, round after round, and each keeps its best time: on a
// shared machine the load drifts, and timing one variant's rounds before the next one's would
// charge the drift to the ratio.
Timing time_case(const Case& c, std::size_t threads) {
  const SymbolicAnalysis symbolic =
      symbolic_factorize_with_method(c.matrix, SymbolicOptions{}, OrderingKind::Amd).value();
  const SolverOptions options;
  NumericWorkspace ws;
  Timing t;
  ThreadPool one(1);
  ThreadPool many(threads);
  bool ok = true;
  auto parallel_on = [&](ThreadPool& pool) {
    return [&] {
      auto f = pool.execute([&] { return factorize_parallel(c.matrix, symbolic, options, ws); });
      ok = ok && f && f->inertia.negative == c.negative;
    };
  };
  const auto sequential = [&] {
    auto f = factorize_sequential(c.matrix, symbolic, options, ws);
    ok = ok && f && f->inertia.negative == c.negative;
  };
  for (int r = 0; r < g_repeats; ++r) {
    t.t1 = std::min(t.t1, seconds_of(parallel_on(one)));
    t.tn = std::min(t.tn, seconds_of(parallel_on(many)));
    t.sequential = std::min(t.sequential, seconds_of(sequential));
    if (r >= 1 && t.t1 > kLongRunSeconds) break;
  }
  t.inertia_ok = ok;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t threads = 1;
  std::filesystem::path matrices;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--threads")
      threads = std::max<std::size_t>(std::strtoull(argv[i + 1], nullptr, 10), 1);
    if (key == "--matrices") matrices = argv[i + 1];
    if (key == "--repeats") g_repeats = std::max(std::atoi(argv[i + 1]), 1);
  }
  // oneTBB starts at most cores − 1 workers by default; allow the pool its full count.
  tbb::global_control allow(tbb::global_control::max_allowed_parallelism, threads + 1);

  std::vector<Case> cases;
  Shifted lap = shifted_laplacian(kGrid);
  cases.push_back({"lap3d-k50", std::move(lap.matrix), lap.negative});
  if (!matrices.empty()) {
    for (Case& c : kkt_cases(matrices)) cases.push_back(std::move(c));
  }

  std::printf("%-16s %9s %9s %9s %9s %8s %8s %7s\n", "matrix", "n", "seq_s", "t1_s", "tN_s",
              "speedup", "t1/seq", "inertia");
  double lap_speedup = 0.0;
  double overhead = 0.0;
  double log_sum = 0.0;
  int n_kkt = 0;
  for (const Case& c : cases) {
    const Timing t = time_case(c, threads);
    const double speedup = t.t1 / t.tn;
    std::printf("%-16s %9llu %9.3f %9.3f %9.3f %8.2f %8.3f %7s\n", c.name.c_str(),
                static_cast<unsigned long long>(c.matrix.n), t.sequential, t.t1, t.tn, speedup,
                t.t1 / t.sequential, t.inertia_ok ? "ok" : "WRONG");
    if (c.name == "lap3d-k50") {
      lap_speedup = speedup;
      overhead = t.t1 / t.sequential;
    } else {
      log_sum += std::log(speedup);
      ++n_kkt;
    }
  }
  const double geomean = n_kkt > 0 ? std::exp(log_sum / n_kkt) : 0.0;
  std::printf("%s", base::cat("parallel-speedup: threads=", threads, " lap3d-k50=",
                              base::fixed(lap_speedup, 2), " kkt-geomean=", base::fixed(geomean, 2),
                              " t1-overhead=", base::fixed(overhead, 3), "\n")
                        .c_str());
  return 0;
}
