// The Solver as users get it, against MUMPS, and what the Solver adds to a re-factorization.
//
// solver-vs-mumps: analysis plus factorization through a new Solver (default options, `parallel`
// off) against MUMPS with its own AMD ordering (ICNTL(7) = 0) on one BLAS thread, both timed as
// the best of a few runs taken in alternation; our inertia is checked against the folder's
// index.csv (rows without one are not checked). A failure is a matrix the Solver could not factor
// or factored with the wrong inertia.
// refactor-overhead: the second factorization of an unchanged pattern through the Solver over
// `numeric_factorize` on the Solver's cached analysis with the working settings that call uses,
// in the same pool; medians of alternating runs. On the generated 3D Laplacian of a 30³ grid and
// the KKT systems (the folder's and generated ones).
//   bench_solver [--matrices DIR]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.hpp"
#include "bench_common.hpp"
#include "numeric/factorize.hpp"
#include "numeric/solver.hpp"

namespace {

using kelvo::base::cat;
using kelvo::base::fixed;
using namespace kelvo::bench;

/// Runs of each side in the re-factorization comparison (the median is reported): enough for a
/// median that a busy spell of the host does not move.
constexpr int kRefactorRounds = 11;

std::string padded(std::string s, std::size_t width) {
  s.resize(std::max(s.size() + 1, width), ' ');
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// ---- solver-vs-mumps ---------------------------------------------------------------------------

struct SolverRun {
  double seconds = 0.0;
  kelvo::FactorStatus status = kelvo::FactorStatus::success();
  std::optional<kelvo::Inertia> inertia;
};

SolverRun run_solver(const Case& c) {
  const auto t0 = std::chrono::steady_clock::now();
  kelvo::Solver solver(kelvo::SolverOptions::defaults(), kelvo::SymbolicOptions{});
  solver.set_parallel(false);
  SolverRun out;
  out.status = solver.factor(c.a);
  out.seconds = seconds_since(t0);
  out.inertia = solver.inertia();
  return out;
}

struct Totals {
  double log_sum = 0.0;
  double worst = 0.0;
  std::uint64_t ratios = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t failures = 0;
};

void compare_with_mumps(const Case& c, Totals& totals) {
  const int repeats = c.a.nnz() < kRepeatBelowNnz ? kRepeats : 1;
  SolverRun ours;
  Peer peer;
  for (int k = 0; k < repeats; ++k) {
    SolverRun o = run_solver(c);
    if (k == 0 || o.seconds < ours.seconds) ours = std::move(o);
    Peer p = run_mumps(c, std::nullopt, true);
    if (k == 0 || (p.ok && (!peer.ok || p.seconds < peer.seconds))) peer = std::move(p);
  }
  const bool factored = ours.status.kind() == kelvo::FactorStatus::Kind::Success && ours.inertia;
  const bool wrong = factored && c.expected && *ours.inertia != *c.expected;
  totals.mismatches += wrong ? 1 : 0;
  totals.failures += !factored || wrong ? 1 : 0;
  std::string ratio = "-";
  if (factored && peer.ok && peer.seconds > 0.0) {
    const double r = ours.seconds / peer.seconds;
    totals.log_sum += std::log(r);
    totals.worst = std::max(totals.worst, r);
    ++totals.ratios;
    ratio = fixed(r, 2);
  }
  std::string line =
      padded(c.name, 24) + cat(padded(cat(c.a.n), 8), padded(fixed(ours.seconds, 4), 9),
                               padded(peer.ok ? fixed(peer.seconds, 4) : std::string("-"), 9),
                               padded(ratio, 7));
  line += factored ? inertia_text(*ours.inertia) : ours.status.debug();
  if (c.expected) line += wrong ? "  WRONG, expected " + inertia_text(*c.expected) : "  ok";
  if (peer.ok && c.expected && peer.negative != c.expected->negative)
    line += "  (mumps neg differs)";
  if (!peer.note.empty()) line += cat("  mumps: ", peer.note);
  print(line + "\n");
}

// ---- refactor-overhead -------------------------------------------------------------------------

/// The settings the Solver's re-factorization of an unchanged pattern hands to the factorization:
/// its options with the remembered automatic scaling, or the cached MC64 vector when one is kept.
kelvo::SolverOptions refactor_settings(const kelvo::Solver& solver) {
  kelvo::SolverOptions work = solver.options();
  if (work.scaling.kind == kelvo::ScalingStrategy::Kind::Auto && solver.auto_scaling_decision()) {
    work.scaling = *solver.auto_scaling_decision();
  }
  if (solver.mc64_cache())
    work.scaling = kelvo::ScalingStrategy::from_vector(solver.mc64_cache()->scaling);
  work.symbolic_reused = true;
  return work;
}

/// The bare factorization the Solver runs, on the same pool or, without one, by the same choice.
kelvo::Result<kelvo::NumericFactor> bare_factor(kelvo::Solver& solver, const kelvo::CscMatrix& a,
                                                const kelvo::SolverOptions& work,
                                                kelvo::NumericWorkspace& ws) {
  const kelvo::SymbolicAnalysis& analysis = *solver.symbolic();
  if (kelvo::ThreadPool* pool = solver.pool()) {
    return pool->execute([&] { return kelvo::numeric_factorize(a, analysis, work, ws); });
  }
  if (kelvo::takes_dense_path(a.n, a.nnz())) return kelvo::dense_fast_factor(a, work, ws);
  return kelvo::factorize_sequential(a, analysis, work, ws);
}

/// Median Solver re-factorization time over the median bare one; none when a run fails.
std::optional<double> refactor_overhead(const Case& c) {
  kelvo::Solver solver(kelvo::SolverOptions::defaults(), kelvo::SymbolicOptions{});
  if (!solver.factor(c.a).is_success()) return std::nullopt;
  const kelvo::SolverOptions work = refactor_settings(solver);
  kelvo::NumericWorkspace ws;
  if (!bare_factor(solver, c.a, work, ws)) return std::nullopt;  // warms the bare workspace
  std::vector<double> through_solver, bare;
  for (int round = 0; round < kRefactorRounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    if (!solver.factor(c.a).is_success()) return std::nullopt;
    through_solver.push_back(seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    if (!bare_factor(solver, c.a, work, ws)) return std::nullopt;
    bare.push_back(seconds_since(t0));
  }
  const double ratio = median(through_solver) / median(bare);
  print(cat(padded(c.name, 24), padded(fixed(median(through_solver), 4), 9),
            padded(fixed(median(bare), 4), 9), fixed(ratio, 3), "\n"));
  return ratio;
}

bool is_kkt(const Case& c) { return c.name.find("kkt") != std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--matrices") dir = argv[++i];
  }
  std::vector<Case> cases = folder_cases(dir);
  cases.push_back(laplacian_case(30, 3));
  cases.push_back(kkt_case(120));
  cases.push_back(kkt_case(300));  // a large generated KKT system: n = 112500

  print("matrix                  n       solver_s mumps_s  ratio  inertia\n");
  Totals totals;
  for (const Case& c : cases) compare_with_mumps(c, totals);
  const double geomean =
      totals.ratios > 0 ? std::exp(totals.log_sum / static_cast<double>(totals.ratios)) : 0.0;

  print("matrix                  refactor bare     ratio\n");
  std::optional<double> lap3d;
  double kkt_log_sum = 0.0;
  std::uint64_t kkt_count = 0;
  for (const Case& c : cases) {
    const bool lap = c.name == "gen-laplace3d-30";
    if (!lap && !is_kkt(c)) continue;
    const std::optional<double> r = refactor_overhead(c);
    if (!r) {
      print(cat(c.name, ": a factorization failed\n"));
      continue;
    }
    if (lap) lap3d = r;
    if (is_kkt(c)) kkt_log_sum += std::log(*r), ++kkt_count;
  }
  const double kkt_geomean =
      kkt_count > 0 ? std::exp(kkt_log_sum / static_cast<double>(kkt_count)) : 0.0;

  print(cat("solver-vs-mumps: time-ratio-geomean=", fixed(geomean, 3),
            " worst=", fixed(totals.worst, 3), " inertia-mismatches=", totals.mismatches,
            " failures=", totals.failures, "\n"));
  print(cat("refactor-overhead: lap3d-k30=", lap3d ? fixed(*lap3d, 3) : std::string("-"),
            " kkt-geomean=", fixed(kkt_geomean, 3), "\n"));
  return 0;
}
