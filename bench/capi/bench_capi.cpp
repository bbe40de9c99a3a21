// Overhead of the C interface: one factorization and one refined solve (at most 10 corrections)
// through a C handle, against the same two calls on a Solver built with the options a handle
// builds from an empty environment (the C handle defaults, β 0.05 for the automatic cascade
// break, refinement on). Both sides first factor once untimed, so that the timed rounds re-use
// the symbolic analysis as a host's loop does; then the rounds alternate the side that goes first.
// Both sides check the inertia against the folder's expected count of negative eigenvalues.
// Per matrix: n, nnz, the summed times of both sides and their ratio; at the end the ratio of the
// totals as `capi-overhead: ratio=X` (the C side's time over the Solver's).
//   bench_capi [MATRIX_DIR]   the KKT matrices listed in the folder's index.csv
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "bench_matrices.hpp"
#include "capi/handle.hpp"
#include "kelvo/kelvo.h"
#include "numeric/solver.hpp"

namespace {

using kelvo::base::cat;
using kelvo::base::fixed;
namespace fs = std::filesystem;

constexpr int kRounds = 6;
constexpr std::size_t kRefineSteps = 10;

void print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/// The handle's side: the values are in the handle's buffer already; x is refilled (untimed).
struct CSide {
  kelvo_handle* h = nullptr;
  int negative = 0;
  std::vector<double> x;
  bool run(const std::vector<double>& b, double& seconds) {
    x = b;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = kelvo_factor(h, 1, negative) == 0 && kelvo_solve(h, 1, x.data()) == 0;
    seconds += seconds_since(t0);
    return ok;
  }
};

/// The Solver's side, with the options of a handle built from an empty environment.
struct SolverSide {
  kelvo::Solver solver = kelvo::capi::solver_from_environment();
  std::uint64_t negative = 0;
  bool run(const kelvo::CscMatrix& a, const std::vector<double>& b, double& seconds) {
    const auto t0 = std::chrono::steady_clock::now();
    const kelvo::FactorStatus st = solver.factor_inner(a, std::nullopt, std::nullopt);
    bool ok = st.is_success() && solver.inertia()->negative == negative;
    if (ok) ok = kelvo::solve_refined_into(solver, a, b, 1, kRefineSteps).has_value();
    seconds += seconds_since(t0);
    return ok;
  }
};

struct Totals {
  double c = 0.0;
  double solver = 0.0;
};

/// One matrix: both sides set up, warmed up once, then timed in alternating rounds.
bool bench_matrix(const kelvo::bench::KktCase& kkt, Totals& totals) {
  const kelvo::CscMatrix& a = kkt.matrix;
  if (a.n >= INT_MAX || a.nnz() >= INT_MAX) return false;
  const std::vector<int> col_ptr(a.col_ptr.begin(), a.col_ptr.end());
  const std::vector<int> row_idx(a.row_idx.begin(), a.row_idx.end());
  std::vector<double> b(a.n);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::sin(static_cast<double>(i) + 1.0);

  CSide c;
  c.negative = static_cast<int>(kkt.negative);
  c.h = kelvo_new();
  if (c.h == nullptr || kelvo_set_structure(c.h, static_cast<int>(a.n), static_cast<int>(a.nnz()),
                                            col_ptr.data(), row_idx.data()) != 0) {
    kelvo_free(c.h);
    return false;
  }
  std::copy(a.values.begin(), a.values.end(), kelvo_values_ptr(c.h));
  SolverSide s;
  s.negative = kkt.negative;
  double warm_c = 0.0, warm_s = 0.0;
  bool ok = c.run(b, warm_c) && s.run(a, b, warm_s);
  double tc = 0.0, ts = 0.0;
  for (int r = 0; ok && r < kRounds; ++r) {
    ok = r % 2 == 0 ? c.run(b, tc) && s.run(a, b, ts) : s.run(a, b, ts) && c.run(b, tc);
  }
  kelvo_free(c.h);
  if (!ok) {
    print(cat(kkt.name, ": a factorization, inertia check or solve failed\n"));
    return false;
  }
  totals.c += tc;
  totals.solver += ts;
  print(cat(kkt.name, "  n=", a.n, " nnz=", a.nnz(), "  C ", fixed(tc * 1e3, 2), " ms  Solver ",
            fixed(ts * 1e3, 2), " ms  ratio ", fixed(tc / ts, 3), "\n"));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 && argv[1][0] != '\0' ? fs::path(argv[1]) : fs::path();
  const std::vector<kelvo::bench::KktCase> cases =
      dir.empty() ? std::vector<kelvo::bench::KktCase>{} : kelvo::bench::kkt_cases(dir);
  if (cases.empty()) {
    print("capi-overhead: no KKT matrices listed in the folder's index.csv\n");
    return 0;
  }
  print(cat("factor + refined solve, ", kRounds, " interleaved rounds per matrix\n"));
  Totals totals;
  for (const auto& kkt : cases) bench_matrix(kkt, totals);
  if (totals.solver > 0.0) {
    print(cat("capi-overhead: ratio=", fixed(totals.c / totals.solver, 3), "\n"));
  }
  return 0;
}
