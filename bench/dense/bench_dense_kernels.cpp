// Throughput of the dense update kernels.
//
// 1. axpy_minus_unroll4 (fused family, AVX2 path) against OpenBLAS daxpy on one thread, at 256,
//    4096 and 10^6 values (both vectors in L1, in L2, and beyond L2), as ours/theirs throughput.
// 2. The strided four-column panel kernel at 64 pivots: the trailing update of a 1024-row front
//    after a 64-column panel, four columns per call, in GFLOP/s for both rounding families.
// 3. The packed Schur tiles at 64 pivots into a 1000-row block, both families, 512-bit variant
//    against AVX2 (where the processor has AVX-512).
// 4. The processor's 256-bit ceiling for both families (register-only updates, ceiling_avx2.cpp),
//    and the strided kernel's share of it.
// Each timing is the best of several interleaved trials, so that frequency changes and other load
// hit both sides alike.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/stderr.hpp"
#include "bench_random.hpp"
#include "ceiling.hpp"
#include "dense/front/front_types.hpp"
#include "dense/kernels/packed_tiles.hpp"
#include "dense/kernels/panel_kernels.hpp"
#include "dense/kernels/update_kernels.hpp"
#include "processor/cpu_probe.hpp"

extern "C" {
// OpenBLAS's public interface, declared here so that no other BLAS header can stand in.
void cblas_daxpy(int n, double alpha, const double* x, int incx, double* y, int incy);
void openblas_set_num_threads(int n);
char* openblas_get_corename(void);
char* openblas_get_config(void);
}

namespace {

using Clock = std::chrono::steady_clock;

// Many short trials: on a busy machine the best of them is the one no other process interrupted.
constexpr int kTrials = 40;
constexpr double kTrialSeconds = 0.002;

using kelvo::bench::random_values;

// Seconds per call of `f`, the best of the trials; `reps` calls per trial.
template <typename F>
double best_seconds(F f, std::size_t reps) {
  double best = 1e300;
  for (int t = 0; t < kTrials; ++t) {
    const auto start = Clock::now();
    for (std::size_t r = 0; r < reps; ++r) f();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::min(best, s / static_cast<double>(reps));
  }
  return best;
}

// Calls per trial so that one trial takes about kTrialSeconds.
template <typename F>
std::size_t calibrate(F f) {
  std::size_t reps = 1;
  for (;;) {
    const auto start = Clock::now();
    for (std::size_t r = 0; r < reps; ++r) f();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (s >= kTrialSeconds / 4)
      return std::max<std::size_t>(1, static_cast<std::size_t>(reps * kTrialSeconds / s));
    reps *= 4;
  }
}

/// Values per cache line: the vectors of the axpy comparison start on a line boundary.
constexpr std::size_t kLineValues = 8;

/// n values of `v` (n + kLineValues long) from its first 64-byte boundary on. Without this, the
/// vectors' alignment, and both kernels' speed with it, would follow whatever the heap held before.
std::span<double> line_aligned(std::vector<double>& v, std::size_t n) {
  std::size_t skip = 0;
  while (reinterpret_cast<std::uintptr_t>(v.data() + skip) % (kLineValues * sizeof(double)) != 0) {
    ++skip;
  }
  return std::span<double>(v).subspan(skip, n);
}

// Ours over theirs, in values per second, for vectors of n values.
double axpy_ratio(std::size_t n, double* ours_gbs, double* theirs_gbs) {
  std::vector<double> x_store = random_values(n + kLineValues, 1);
  std::vector<double> y_store = random_values(n + kLineValues, 2);
  const std::span<const double> x = line_aligned(x_store, n);
  const std::span<double> y = line_aligned(y_store, n);
  // A tiny multiplier keeps y finite and normal however often it is updated.
  const double a = 1e-12;
  auto ours = [&] { kelvo::axpy_minus_unroll4(y, x, a); };
  auto theirs = [&] { cblas_daxpy(static_cast<int>(n), -a, x.data(), 1, y.data(), 1); };
  const std::size_t reps = calibrate(ours);
  double t_ours = 1e300, t_theirs = 1e300;
  for (int round = 0; round < 8; ++round) {
    t_ours = std::min(t_ours, best_seconds(ours, reps));
    t_theirs = std::min(t_theirs, best_seconds(theirs, reps));
  }
  const double bytes = 24.0 * static_cast<double>(n);  // two loads and one store per value
  *ours_gbs = bytes / t_ours * 1e-9;
  *theirs_gbs = bytes / t_theirs * 1e-9;
  return t_theirs / t_ours;
}

// The trailing update of an nrow-row front by a 64-pivot panel with the four-column kernel.
double quad_gflops(bool fused) {
  constexpr std::uint64_t kNrow = 1000, kNelim = 64;
  std::vector<double> front = random_values(kNrow * kNrow, 3);
  const std::vector<double> panel = random_values(kNrow * kNelim, 4);
  std::vector<std::vector<double>> alphas;
  for (int j = 0; j < 4; ++j) alphas.push_back(random_values(kNelim, 10 + j));
  for (auto& a : alphas) {
    for (double& m : a) m *= 1e-9;  // keeps the front finite over many repetitions
  }
  double flops = 0.0;
  auto update = [&] {
    for (std::uint64_t c = kNelim; c + 4 <= kNrow; c += 4) {
      double* col = front.data() + c * kNrow;
      auto dst = [&](std::uint64_t j) {
        return std::span<double>(col + j * kNrow + c + j, kNrow - c - j);
      };
      (fused ? kelvo::schur_panel_minus_fma_strided_quad
             : kelvo::schur_panel_minus_nofma_strided_quad)(dst(0), dst(1), dst(2), dst(3), panel,
                                                            0, kNelim, kNrow, c, alphas[0],
                                                            alphas[1], alphas[2], alphas[3]);
    }
  };
  for (std::uint64_t c = kNelim; c + 4 <= kNrow; c += 4) {
    flops += 2.0 * kNelim * static_cast<double>(4 * (kNrow - c) - 6);
  }
  const std::size_t reps = calibrate(update);
  return flops / best_seconds(update, reps) * 1e-9;
}

// The packed update of a 64-pivot panel of 1×1 pivots into the lower triangle of a 1000-row
// block, in GFLOP/s, through the dispatch: the 512-bit variant where the processor has it, or
// with `wide` off the AVX2 one (the 512-bit paths turned off by the probe's hook).
double packed_gflops(bool fused, bool wide) {
  constexpr std::uint64_t kNrow = 1000, kNelim = 64;
  const std::uint64_t tiles = (kNrow + kelvo::PACKED_TILE_ROWS - 1) / kelvo::PACKED_TILE_ROWS;
  const std::uint64_t panels = (kNrow + kelvo::PACKED_TILE_COLS - 1) / kelvo::PACKED_TILE_COLS;
  std::vector<double> block = random_values(kNrow * kNrow, 5);
  const std::vector<double> rows = random_values(kNelim * kelvo::PACKED_TILE_ROWS * tiles, 6);
  const kelvo::PackedRows apack(rows.begin(), rows.end());  // line-aligned, as the library packs
  std::vector<double> bpack0 = random_values(kNelim * kelvo::PACKED_TILE_COLS * panels, 7);
  for (double& b : bpack0) b *= 1e-9;  // keeps the block finite over many repetitions
  const std::vector<double> d(kNelim, 1.0), sub(kNelim, 0.0);
  auto update = [&] {
    (fused ? kelvo::packed_schur_tiles_fma : kelvo::packed_schur_tiles_nofma)(block, apack, bpack0,
                                                                              {}, d, sub, kNrow, 0);
  };
  kelvo::disable_x86_avx512_for_testing(!wide);
  const std::size_t reps = calibrate(update);
  const double seconds = best_seconds(update, reps);
  kelvo::disable_x86_avx512_for_testing(false);
  const double entries = static_cast<double>(kNrow) * (kNrow + 1) / 2.0;
  return 2.0 * kNelim * entries / seconds * 1e-9;
}

}  // namespace

int main() {
  openblas_set_num_threads(1);
  const char* coretype = std::getenv("OPENBLAS_CORETYPE");
  std::string out = kelvo::base::cat(
      "dense kernels: AVX2 path ", kelvo::has_x86_v3() ? "on" : "off (portable kernels measured)",
      ", 512-bit path ",
      kelvo::has_x86_avx512()
          ? (kelvo::unfused_in_256bit_halves() ? "on (unfused updates in 256-bit halves)" : "on")
          : "off",
      "; OpenBLAS core ", openblas_get_corename(), " (", openblas_get_config(), ")",
      coretype != nullptr ? kelvo::base::cat(", OPENBLAS_CORETYPE=", coretype) : std::string(),
      ", one thread\n");
  out +=
      kelvo::base::cat("openblas: core=", openblas_get_corename(),
                       " coretype-env=", coretype != nullptr ? coretype : "unset", " threads=1\n");
  out += "  size      ours GB/s  OpenBLAS GB/s  ratio\n";
  const std::size_t sizes[] = {256, 4096, 1000000};
  double ratios[3];
  for (int i = 0; i < 3; ++i) {
    double ours = 0.0, theirs = 0.0;
    ratios[i] = axpy_ratio(sizes[i], &ours, &theirs);
    out += kelvo::base::cat("  ", sizes[i], std::string(10 - std::to_string(sizes[i]).size(), ' '),
                            kelvo::base::fixed(ours, 1), "       ", kelvo::base::fixed(theirs, 1),
                            "          ", kelvo::base::fixed(ratios[i], 3), "\n");
  }
  out += kelvo::base::cat("axpy-vs-openblas: ratio-l1=", kelvo::base::fixed(ratios[0], 3),
                          " ratio-l2=", kelvo::base::fixed(ratios[1], 3),
                          " ratio-dram=", kelvo::base::fixed(ratios[2], 3), "\n");
  const double fma = quad_gflops(true), nofma = quad_gflops(false);
  out += kelvo::base::cat("strided-quad: n_elim=64 gflops-fma=", kelvo::base::fixed(fma, 2),
                          " gflops-nofma=", kelvo::base::fixed(nofma, 2), "\n");
  if (kelvo::has_x86_avx512()) {
    double wide[2] = {}, avx2[2] = {};
    for (int round = 0; round < 3; ++round) {
      for (int fused = 0; fused < 2; ++fused) {
        wide[fused] = std::max(wide[fused], packed_gflops(fused == 1, true));
        avx2[fused] = std::max(avx2[fused], packed_gflops(fused == 1, false));
      }
    }
    out += kelvo::base::cat("packed-tiles: n_elim=64 gflops-fma=", kelvo::base::fixed(wide[1], 2),
                            " gflops-nofma=", kelvo::base::fixed(wide[0], 2),
                            " gflops-fma-avx2=", kelvo::base::fixed(avx2[1], 2),
                            " gflops-nofma-avx2=", kelvo::base::fixed(avx2[0], 2), "\n");
  }
  if (kelvo::has_x86_v3()) {
    const ArithmeticCeiling c = arithmetic_ceiling();
    out += kelvo::base::cat("arithmetic-ceiling: gflops-fma=", kelvo::base::fixed(c.fused, 2),
                            " gflops-nofma=", kelvo::base::fixed(c.unfused, 2),
                            " strided-quad-share-fma=", kelvo::base::fixed(fma / c.fused, 2),
                            " strided-quad-share-nofma=", kelvo::base::fixed(nofma / c.unfused, 2),
                            "\n");
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}
