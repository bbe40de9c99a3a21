// Throughput of the dense front factorization.
//
// 1. A full random indefinite front (every column fully summed, default settings: the unfused
//    family) against OpenBLAS dsytrf on the same matrix, as a GFLOP/s ratio ours/theirs at
//    n = 1000, 2000, 4000 (n³/3 flops for both).
// 2. The packed Schur update of 64 eliminated columns into an m × m trailing block (fused
//    family) against dsyrk of an m × 64 panel, at m = 1000 and 4000 (m²·64 flops for both).
// 3. A KKT front [[H, Bᵀ], [B, 0]] with a zero (2,2) block against dsytrf at n = 2000.
// 4. The speed-up of intra-front chunks at n = 4000 on 2 and 8 threads over one thread.
// Random fronts take 2×2 pivots at about half of their columns, most of which stop a panel and go
// through the column-by-column pivot step, whose right-looking update streams the whole trailing
// matrix; items 1 and 4 are repeated (lines ending "-1x1") on fronts with a strong diagonal, where
// every pivot is taken inside a panel, to show the blocked path itself.
// Timings are the best of a few trials after an untimed one, ours and OpenBLAS's (one thread)
// timed in alternation.
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "bench_random.hpp"
#include "dense/front/factor_front.hpp"
#include "dense/kernels/panel_update.hpp"

extern "C" {
// LAPACK and BLAS as OpenBLAS exports them (Fortran calling convention), declared here so that no
// other header can stand in.
void dsytrf_(const char* uplo, const int* n, double* a, const int* lda, int* ipiv, double* work,
             const int* lwork, int* info);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc);
void openblas_set_num_threads(int n);
}

namespace {

using Clock = std::chrono::steady_clock;
using kelvo::DenseMatrix;
using kelvo::FrontFactor;
using kelvo::FrontParams;
using kelvo::FrontWorkspace;

using kelvo::bench::random_values;

/// A random symmetric n × n matrix, both triangles stored.
std::vector<double> random_symmetric(std::size_t n, std::uint64_t seed) {
  std::vector<double> a = random_values(n * n, seed);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = j + 1; i < n; ++i) a[j + n * i] = a[i + n * j];
  }
  return a;
}

/// A random symmetric matrix with a strong diagonal of alternating sign: indefinite, but every
/// pivot is a 1×1 pivot taken inside a panel.
std::vector<double> strong_diagonal(std::size_t n, std::uint64_t seed) {
  std::vector<double> a = random_symmetric(n, seed);
  for (std::size_t j = 0; j < n; ++j) a[j + n * j] = (j % 2 == 0 ? 1.0 : -1.0) * (2.0 + 0.05 * n);
  return a;
}

/// [[H, Bᵀ], [B, 0]] with H (n − m square, dominant diagonal) and B random.
std::vector<double> kkt(std::size_t n, std::size_t m, std::uint64_t seed) {
  std::vector<double> a = random_symmetric(n, seed);
  const std::size_t h = n - m;
  for (std::size_t j = h; j < n; ++j) {
    for (std::size_t i = h; i < n; ++i) a[i + n * j] = 0.0;
  }
  for (std::size_t j = 0; j < h; ++j) a[j + n * j] += 4.0;
  return a;
}

/// Small cases take tens of milliseconds: enough trials that the best is not a noisy one.
int trials_for(std::size_t n) { return n >= 4000 ? 2 : n >= 2000 ? 4 : 8; }

/// Rounds of a comparison with dsytrf: each round runs both sides once.
int rounds_for(std::size_t n) { return n >= 4000 ? 3 : n >= 2000 ? 6 : 16; }

/// One side of a comparison: `setup` restores its input, `run` is timed.
struct Timed {
  std::function<void()> setup;
  std::function<void()> run;
};

/// The best seconds of each case over `rounds` rounds in which every case runs once, in turn,
/// after one untimed run of each (the first run of a case pays for a core still clocking up and
/// for buffers growing to size). On a shared host a slow spell then falls on both sides of a
/// ratio instead of on whichever side happened to be running (timed one after the other, the
/// ratio at n = 1000 swung from 0.68 to 0.84 between runs).
std::vector<double> best_seconds_interleaved(int rounds, const std::vector<Timed>& cases) {
  std::vector<double> best(cases.size(), 1e300);
  for (const Timed& c : cases) {
    c.setup();
    c.run();
  }
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      cases[i].setup();
      const auto start = Clock::now();
      cases[i].run();
      best[i] = std::min(best[i], std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  return best;
}

/// The result of a timed factorization, kept until the next untimed setup: the factorization is
/// timed, not the release of the previous result's memory (on a large front, unmapping its L
/// panel takes longer than a tenth of what eight threads take to factor it), as dsytrf, which
/// overwrites its input, releases nothing either.
using Held = std::optional<kelvo::Result<FrontFactor>>;

/// Pending-pivot limit of the `--ours` runs (0: the factorization's own).
std::uint64_t g_max_pending = 0;

/// Seconds of factor_front on a copy of `a` (best of the trials) and of dsytrf on the same
/// matrix, timed in alternation.
std::pair<double, double> time_front_and_dsytrf(const std::vector<double>& a, std::size_t n) {
  DenseMatrix front;
  FrontWorkspace ws;
  bool ok = true;
  const int ni = static_cast<int>(n);
  std::vector<double> work_a;
  std::vector<int> ipiv(n);
  int lwork = -1;
  int info = 0;
  double query = 0.0;
  dsytrf_("L", &ni, work_a.data(), &ni, ipiv.data(), &query, &lwork, &info);
  lwork = std::max(1, static_cast<int>(query));
  std::vector<double> work(static_cast<std::size_t>(lwork));
  Held held;
  const std::vector<double> best = best_seconds_interleaved(
      rounds_for(n), {Timed{[&] {
                              held.reset();
                              front = DenseMatrix{a, n};
                            },
                            [&] {
                              held.emplace(factor_front(front, n, false, FrontParams{}, ws));
                              ok = held->has_value() && ok;
                            }},
                      Timed{[&] { work_a = a; },
                            [&] {
                              dsytrf_("L", &ni, work_a.data(), &ni, ipiv.data(), work.data(),
                                      &lwork, &info);
                            }}});
  if (!ok) std::fprintf(stderr, "front factorization failed at n=%zu\n", n);
  return {best[0], best[1]};
}

/// Seconds of factor_front alone on a copy of `a` (best of the trials), for the `--ours` runs.
double time_front(const std::vector<double>& a, std::size_t n) {
  DenseMatrix front;
  FrontWorkspace ws;
  bool ok = true;
  Held held;
  const double s = best_seconds_interleaved(
      trials_for(n),
      {Timed{[&] {
               held.reset();
               front = DenseMatrix{a, n};
             },
             [&] {
               held.emplace(g_max_pending > 0
                                ? kelvo::factor_front_deferral(front, n, false, FrontParams{}, ws,
                                                               g_max_pending)
                                : factor_front(front, n, false, FrontParams{}, ws));
               ok = held->has_value() && ok;
             }}})[0];
  if (!ok) std::fprintf(stderr, "front factorization failed at n=%zu\n", n);
  return s;
}

std::string ratio(double ours_s, double theirs_s) {
  return kelvo::base::fixed(theirs_s / ours_s, 2);
}

std::string processor_name() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown";
}

void print_row(const char* what, std::size_t n, double flops, double ours, double theirs) {
  std::printf("%-12s n=%-5zu ours %8.2f GFLOP/s  peer %8.2f GFLOP/s  ratio %s\n", what, n,
              flops / ours * 1e-9, flops / theirs * 1e-9, ratio(ours, theirs).c_str());
}

/// ours/dsytrf on random indefinite fronts (uniform entries), or on fronts with a strong diagonal.
std::string front_vs_dsytrf(bool diagonal) {
  std::string line = diagonal ? "front-vs-dsytrf-1x1:" : "front-vs-dsytrf:";
  for (std::size_t n : {1000, 2000, 4000}) {
    const std::vector<double> a = diagonal ? strong_diagonal(n, n) : random_symmetric(n, n);
    const auto [ours, theirs] = time_front_and_dsytrf(a, n);
    const double nn = static_cast<double>(n);
    print_row(diagonal ? "front-1x1" : "front", n, nn * nn * nn / 3.0, ours, theirs);
    line += kelvo::base::cat(" n", n, "=", ratio(ours, theirs));
  }
  return line;
}

/// The packed update of a 64-pivot panel, fused family, against dsyrk of the same panel.
std::string schur_vs_dsyrk() {
  constexpr std::size_t kPivots = 64;
  std::string line = "schur-vs-dsyrk:";
  for (std::size_t m : {1000, 4000}) {
    const std::size_t nrow = kPivots + m;
    const std::vector<double> a0 = random_values(nrow * nrow, m);
    std::vector<double> d(kPivots);
    for (std::size_t t = 0; t < kPivots; ++t) d[t] = (t % 2 == 0 ? 1.0 : -1.0) * (1.0 + a0[t]);
    const std::vector<double> sub(nrow, 0.0);
    std::vector<double> a;
    kelvo::PackBuffers pack;
    std::vector<double> b;
    // dsyrk: C (m × m, lower) −= P·Pᵀ with P the panel's trailing m rows, leading dimension nrow.
    const int mi = static_cast<int>(m);
    const int ki = static_cast<int>(kPivots);
    const int ld = static_cast<int>(nrow);
    const double alpha = -1.0;
    const double beta = 1.0;
    const std::vector<double> best = best_seconds_interleaved(
        8, {Timed{[&] { a = a0; },
                  [&] {
                    kelvo::apply_schur_panel_range(std::span<const double>(a).first(kPivots * nrow),
                                                   std::span<double>(a).subspan(kPivots * nrow),
                                                   kPivots, nrow, 0, kPivots, d, sub, true, &pack);
                  }},
            Timed{[&] { b = a0; },
                  [&] {
                    dsyrk_("L", "N", &mi, &ki, &alpha, b.data() + kPivots, &ld, &beta,
                           b.data() + kPivots * nrow + kPivots, &ld);
                  }}});
    const double ours = best[0];
    const double theirs = best[1];
    const double mm = static_cast<double>(m);
    print_row("schur", m, mm * mm * kPivots, ours, theirs);
    line += kelvo::base::cat(" m", m, "=", ratio(ours, theirs));
  }
  return line;
}

std::string kkt_vs_dsytrf() {
  constexpr std::size_t n = 2000;
  const std::vector<double> a = kkt(n, n / 3, 7);
  const auto [ours, theirs] = time_front_and_dsytrf(a, n);
  const double nn = static_cast<double>(n);
  print_row("kkt-front", n, nn * nn * nn / 3.0, ours, theirs);
  return kelvo::base::cat("kkt-front-vs-dsytrf: n2000=", ratio(ours, theirs));
}

/// Trials of each thread count of the speed-up: a ratio of two best times is noisier than either,
/// and two trials of a large front left it swinging by a tenth from run to run.
constexpr int kSpeedupTrials = 5;

std::string intra_front_speedup(bool diagonal) {
  constexpr std::size_t n = 4000;
  tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 8);
  const std::vector<double> a = diagonal ? strong_diagonal(n, 11) : random_symmetric(n, 11);
  FrontParams params;
  params.intra_front = true;
  constexpr int kCounts = 3;
  const int threads[kCounts] = {1, 2, 8};
  std::vector<tbb::task_arena> arenas;
  arenas.reserve(kCounts);
  for (int t : threads) arenas.emplace_back(t);
  DenseMatrix fronts[kCounts];
  FrontWorkspace workspaces[kCounts];
  Held held[kCounts];
  bool ok = true;
  std::vector<Timed> cases;
  for (int i = 0; i < kCounts; ++i) {
    cases.push_back(Timed{[&, i] {
                            held[i].reset();
                            fronts[i] = DenseMatrix{a, n};
                          },
                          [&, i] {
                            arenas[i].execute([&] {
                              held[i].emplace(
                                  factor_front(fronts[i], n, false, params, workspaces[i]));
                              ok = held[i]->has_value() && ok;
                            });
                          }});
  }
  // The thread counts take turns, so that a busy spell of the host slows all of them.
  const std::vector<double> seconds = best_seconds_interleaved(kSpeedupTrials, cases);
  if (!ok) std::fprintf(stderr, "front factorization failed at n=%zu\n", n);
  for (int i = 0; i < kCounts; ++i) {
    std::printf("%-12s n=%-5zu threads %d: %.3f s\n", diagonal ? "intra-1x1" : "intra-front", n,
                threads[i], seconds[i]);
  }
  return kelvo::base::cat(diagonal ? "intra-front-speedup-1x1: t2=" : "intra-front-speedup: t2=",
                          kelvo::base::fixed(seconds[0] / seconds[1], 2),
                          " t8=", kelvo::base::fixed(seconds[0] / seconds[2], 2));
}

}  // namespace

int main(int argc, char** argv) {
  openblas_set_num_threads(1);
  if (argc > 1 && std::string(argv[1]) == "--intra-only") {
    // Run by `run` a second time with KELVO_INTRAFRONT_MIN_AREA lowered (the knob is read once
    // per process): random fronts' trailing updates carry a few pivots each and are split only
    // below the default area.
    const std::string line = intra_front_speedup(false);
    std::printf("%s\n", line.c_str());
    return 0;
  }
  if (argc > 3 && std::string(argv[1]) == "--ours") {
    // One side only, for profiling: `--ours random|diagonal N [repeats [max_pending]]` factors
    // the same front of order N repeatedly with the default settings on one thread, optionally
    // with another limit of pending pivots.
    const std::size_t n = std::stoul(argv[3]);
    const bool diagonal = std::string(argv[2]) == "diagonal";
    const int repeats = argc > 4 ? std::stoi(argv[4]) : 5;
    if (argc > 5) g_max_pending = std::stoul(argv[5]);
    const std::vector<double> a = diagonal ? strong_diagonal(n, n) : random_symmetric(n, n);
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) best = std::min(best, time_front(a, n));
    const double nn = static_cast<double>(n);
    std::printf("%s n=%zu ours %.2f GFLOP/s\n", diagonal ? "front-1x1" : "front", n,
                nn * nn * nn / 3.0 / best * 1e-9);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--fronts") {
    // Only the front comparisons (random and strong diagonal).
    const std::string a = front_vs_dsytrf(false);
    const std::string a1 = front_vs_dsytrf(true);
    std::printf("%s\n%s\n", a.c_str(), a1.c_str());
    return 0;
  }
  std::printf("processor: %s\n", processor_name().c_str());
  const std::string a = front_vs_dsytrf(false);
  const std::string a1 = front_vs_dsytrf(true);
  const std::string b = schur_vs_dsyrk();
  const std::string c = kkt_vs_dsytrf();
  const std::string d = intra_front_speedup(false);
  const std::string d1 = intra_front_speedup(true);
  for (const std::string* line : {&a, &b, &c, &d, &a1, &d1}) std::printf("%s\n", line->c_str());
  return 0;
}
