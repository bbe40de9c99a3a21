// Bit identity of the front factorization across its variants: portable against AVX2 kernels, AVX2
// against 512-bit ones, sequential against intra-front chunks on 1, 2 and 8 threads, and
// KELVO_PACKED_SIMD on against off (the knob is read once per process, so each setting runs in a
// child process of this test binary).
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "dense/front/factor_front.hpp"
#include "front_fixtures.hpp"
#include "processor/cpu_probe.hpp"
#include "support/front_compare.hpp"

namespace kelvo {
namespace {

struct Fixture {
  test::FullMatrix a;
  std::uint64_t ncol;
};

std::vector<Fixture> variant_fronts() {
  return {{test::random_indefinite(150, 21), 150},
          {test::random_indefinite(150, 22), 97},
          {test::reversed(test::kkt_matrix(120, 40, 23)), 90},
          {test::random_indefinite(32, 24), 32},
          {test::random_indefinite(20, 25), 12},
          {test::well_separated(90, 30, 26), 90}};
}

FrontFactor run(const test::FullMatrix& a, std::uint64_t ncol, const FrontParams& p) {
  DenseMatrix front = test::front_of(a);
  FrontWorkspace ws;
  auto f = factor_front(front, ncol, true, p, ws);
  EXPECT_TRUE(f.has_value());
  return f.has_value() ? std::move(*f) : FrontFactor{};
}

FrontParams with_fused(bool fused) {
  FrontParams p;
  p.fused_kernels = fused;
  return p;
}

/// The kernels a front runs with: whatever the processor offers, its AVX2 kernels with the 512-bit
/// ones off, the portable ones, or the 512-bit kernels with their unfused updates forced into
/// whole 512-bit groups or into 256-bit halves.
enum class Kernels { Best, Avx2, Portable, Avx512Whole, Avx512Halves };

/// One way of factoring a front: its kernels, the limit on pending pivots (none: the one
/// `factor_front` picks; 0: every update at once) and, with `threads` > 0, the trailing updates
/// split into intra-front chunks in an arena of that many threads.
struct Way {
  Kernels kernels = Kernels::Best;
  std::optional<std::uint64_t> pending;
  int threads = 0;
};

Way with_kernels(Kernels kernels) {
  Way way;
  way.kernels = kernels;
  return way;
}

Way with_pending(std::uint64_t limit, int threads = 0) {
  Way way;
  way.pending = limit;
  way.threads = threads;
  return way;
}

Way on_threads(int threads) {
  Way way;
  way.threads = threads;
  return way;
}

Result<FrontFactor> factor_way(const test::FullMatrix& a, std::uint64_t ncol, bool may_delay,
                               FrontParams p, const Way& way) {
  p.intra_front = p.intra_front || way.threads > 0;
  switch (way.kernels) {
    case Kernels::Best: break;
    case Kernels::Avx2: disable_x86_avx512_for_testing(true); break;
    case Kernels::Portable: disable_x86_v3_for_testing(true); break;
    case Kernels::Avx512Whole: force_unfused_halves_for_testing(false); break;
    case Kernels::Avx512Halves: force_unfused_halves_for_testing(true); break;
  }
  std::optional<Result<FrontFactor>> out;
  const auto factor = [&] {
    DenseMatrix front = test::front_of(a);
    FrontWorkspace ws;
    out = way.pending ? factor_front_deferral(front, ncol, may_delay, p, ws, *way.pending)
                      : factor_front(front, ncol, may_delay, p, ws);
  };
  if (way.threads > 0) {
    tbb::task_arena arena(way.threads);
    arena.execute(factor);
  } else {
    factor();
  }
  disable_x86_avx512_for_testing(false);
  disable_x86_v3_for_testing(false);
  force_unfused_halves_for_testing(std::nullopt);
  return std::move(*out);
}

/// Every comparison of this file: the front of `a` factored one way and the other must succeed or
/// fail alike, and when both succeed give the same bits. Returns the first way's factor when both
/// succeeded (the cases that must factor expect one, the others count them), none otherwise.
std::optional<FrontFactor> same_bits(const test::FullMatrix& a, std::uint64_t ncol, bool may_delay,
                                     const FrontParams& p, const Way& one, const Way& other,
                                     const std::string& what) {
  Result<FrontFactor> x = factor_way(a, ncol, may_delay, p, one);
  const Result<FrontFactor> y = factor_way(a, ncol, may_delay, p, other);
  EXPECT_EQ(x.has_value(), y.has_value()) << what;
  if (!x.has_value() || !y.has_value()) return std::nullopt;
  EXPECT_EQ(test::front_difference(*x, *y), "") << what;
  return std::move(*x);
}

std::string described(const Fixture& fx, bool fused) {
  return "n=" + std::to_string(fx.a.n) + " ncol=" + std::to_string(fx.ncol) +
         " fused=" + std::to_string(fused);
}

TEST(FrontVariants, PortableAndAvx2GiveTheSameBits) {
  if (!has_x86_v3()) GTEST_SKIP() << "no AVX2 on this processor";
  for (bool fused : {false, true}) {
    for (const Fixture& fx : variant_fronts()) {
      EXPECT_TRUE(same_bits(fx.a, fx.ncol, true, with_fused(fused), with_kernels(Kernels::Avx2),
                            with_kernels(Kernels::Portable), described(fx, fused))
                      .has_value());
    }
  }
}

// Whole fronts with the 512-bit paths on and off: the same bits. The fronts are large enough for
// several register groups of the packed update below each panel.
TEST(FrontVariants, Avx512PathsGiveTheSameBits) {
  if (!has_x86_avx512()) GTEST_SKIP() << "no AVX-512 on this processor";
  std::vector<Fixture> fronts = variant_fronts();
  fronts.push_back({test::random_indefinite(301, 27), 301});
  fronts.push_back({test::random_indefinite(301, 28), 203});
  fronts.push_back({test::reversed(test::kkt_matrix(260, 90, 29)), 260});
  for (bool fused : {false, true}) {
    for (const Fixture& fx : fronts) {
      // Whole 512-bit groups and groups of 256-bit halves.
      for (Kernels wide : {Kernels::Avx512Whole, Kernels::Avx512Halves}) {
        EXPECT_TRUE(same_bits(fx.a, fx.ncol, true, with_fused(fused), with_kernels(wide),
                              with_kernels(Kernels::Avx2),
                              described(fx, fused) +
                                  " halves=" + std::to_string(wide == Kernels::Avx512Halves))
                        .has_value());
      }
    }
  }
}

TEST(FrontVariants, DeferredPivotStepUpdatesGiveTheSameBits) {
  FrontParams stat;
  stat.static_pivot = 1e-3;
  FrontParams replace;
  replace.zero_pivot = ZeroPivotPolicy::replace(1e-6);
  FrontParams strict;
  strict.pivot_threshold = 0.5;
  FrontParams narrow;
  narrow.panel_width = 9;
  test::FullMatrix tiny = test::random_indefinite(80, 51);
  for (std::uint64_t i = 0; i < 80; ++i) tiny.at(i, i) = i % 3 == 0 ? 0.0 : 1e-14;
  std::vector<Fixture> fronts = variant_fronts();
  fronts.push_back({tiny, 80});
  fronts.push_back({tiny, 50});
  fronts.push_back({test::reversed(test::kkt_matrix(100, 45, 52)), 100});
  int compared = 0;
  for (bool fused : {false, true}) {
    for (const FrontParams* base : {&stat, &replace, &strict, &narrow}) {
      FrontParams p = *base;
      p.fused_kernels = fused;
      for (const Fixture& fx : fronts) {
        for (bool may_delay : {false, true}) {
          compared += same_bits(fx.a, fx.ncol, may_delay, p, with_pending(48), with_pending(0),
                                described(fx, fused))
                          .has_value();
        }
      }
    }
  }
  EXPECT_GT(compared, 100);
}

/// A front whose diagonal is tiny or zero at every third position, so that rook rescues, zero
/// pivots and threshold failures mix with ordinary pivots.
test::FullMatrix tiny_diagonal(std::uint64_t n, std::uint64_t seed) {
  test::FullMatrix m = test::random_indefinite(n, seed);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % 3 == 0) m.at(i, i) = i % 2 == 0 ? 0.0 : 1e-14;
  }
  return m;
}

/// Random cases: front kind and order, fully summed columns (panels ending at the front's end or
/// before a contribution block), panel width, the limit on pending pivots (from one pivot to a
/// full 128-pivot update), delays, both kernel families and the pivoting settings that take the
/// unusual paths (strict threshold: delays and failed 2×2 blocks; static pivots; zero-pivot
/// replacement; tiny diagonals: rook rescues and zero pivots with pivots pending). With `chunked`,
/// the pending updates run as column chunks on eight threads, behind the panels and steps after
/// them.
void compare_random_pending_cases(bool chunked) {
  const std::uint64_t orders[] = {24, 61, 130, 257};
  const std::uint64_t widths[] = {8, 13, 32, 64};
  const std::uint64_t limits[] = {1, 2, 5, 17, 48, 128};
  test::Draws draw(2024);
  int compared = 0;
  int delayed = 0;
  for (int c = 0; c < 240; ++c) {
    const std::uint64_t n = orders[draw.below(4)];
    const std::uint64_t kind = draw.below(4);
    const std::uint64_t seed = 100 + static_cast<std::uint64_t>(c);
    test::FullMatrix a = kind == 0   ? test::random_indefinite(n, seed)
                         : kind == 1 ? test::reversed(test::kkt_matrix(n, n / 3, seed))
                         : kind == 2 ? tiny_diagonal(n, seed)
                                     : test::well_separated(n, n / 2, seed);
    const std::uint64_t ncol = draw.below(3) == 0 ? n / 2 + draw.below(n / 2) : n;
    FrontParams p;
    p.panel_width = widths[draw.below(4)];
    p.fused_kernels = draw.below(2) == 1;
    switch (draw.below(4)) {
      case 0: p.pivot_threshold = 0.5; break;
      case 1: p.static_pivot = 1e-3; break;
      case 2: p.zero_pivot = ZeroPivotPolicy::replace(1e-6); break;
      default: break;
    }
    const bool may_delay = draw.below(2) == 1;
    const std::uint64_t limit = limits[draw.below(6)];
    const Way pending = with_pending(limit, chunked ? 8 : 0);
    const std::string what =
        "case " + std::to_string(c) + ": n=" + std::to_string(n) + " kind=" + std::to_string(kind) +
        " ncol=" + std::to_string(ncol) + " width=" + std::to_string(p.panel_width) +
        " limit=" + std::to_string(limit) + " fused=" + std::to_string(p.fused_kernels);
    const std::optional<FrontFactor> f =
        same_bits(a, ncol, may_delay, p, pending, with_pending(0), what);
    if (!f) continue;
    ++compared;
    delayed += f->n_del_out > 0 ? 1 : 0;
  }
  EXPECT_GT(compared, 200);
  EXPECT_GT(delayed, 10);
}

TEST(FrontVariants, ManyPendingPivotsGiveTheSameBitsAsImmediateUpdates) {
  compare_random_pending_cases(false);
}

TEST(FrontVariants, ManyPendingPivotsInChunksBehindThePanelsGiveTheSameBits) {
  // Small updates split too, so that these small fronts run their pending updates behind the
  // panels (the knob is read once per process; ctest runs each test in its own).
  setenv("KELVO_INTRAFRONT_MIN_AREA", "64", 0);
  tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 8);
  compare_random_pending_cases(true);
}

TEST(FrontVariants, SparseFrontsWithSignedZerosGiveTheSameBitsPendingOrImmediate) {
  // Mostly 1×1 fronts with many entries exactly zero, half of them −0: many multipliers are zero,
  // which the column-by-column updates inside a panel skip and the packed updates apply (turning
  // a −0 entry into +0 when the product is −0). A full panel's pivots that reach its later
  // columns ahead of them must keep the former.
  int compared = 0;
  for (const std::uint64_t n : {std::uint64_t{130}, std::uint64_t{257}}) {
    // Blocks of 24 coupled columns; every entry between two blocks is +0 or −0 and stays so,
    // as do the multipliers between blocks.
    test::FullMatrix a = test::well_separated(n, n / 2, 70 + n);
    test::Draws draw(n);
    for (std::uint64_t j = 0; j < n; ++j) {
      for (std::uint64_t i = j + 1; i < n; ++i) {
        if (i / 24 != j / 24) a.at(i, j) = a.at(j, i) = draw.below(2) == 0 ? -0.0 : 0.0;
      }
    }
    for (const std::uint64_t ncol : {n, n / 2 + 7}) {
      for (bool fused : {false, true}) {
        ASSERT_TRUE(same_bits(a, ncol, false, with_fused(fused), with_pending(48), with_pending(0),
                              described({a, ncol}, fused))
                        .has_value());
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 8);
}

TEST(FrontVariants, PendingPivotsInChunkedUpdatesGiveTheSameBits) {
  tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 8);
  const test::FullMatrix a = test::random_indefinite(640, 33);
  const test::FullMatrix tiny = tiny_diagonal(600, 34);
  // Mostly 1×1 pivots: whole panels run while the pending update behind them is still running.
  const test::FullMatrix separated = test::well_separated(640, 320, 35);
  for (bool fused : {false, true}) {
    for (const Fixture& fx :
         std::vector<Fixture>{{a, 640}, {a, 400}, {tiny, 600}, {separated, 640}}) {
      for (std::uint64_t limit : {std::uint64_t{7}, std::uint64_t{128}}) {
        ASSERT_TRUE(same_bits(fx.a, fx.ncol, false, with_fused(fused), with_pending(limit, 8),
                              with_pending(0),
                              described(fx, fused) + " limit=" + std::to_string(limit))
                        .has_value());
      }
    }
  }
}

TEST(FrontVariants, IntraFrontChunksGiveTheSameBitsOnAnyThreadCount) {
  // Allow eight threads even on a smaller machine: the chunk list depends on the arena's size,
  // the results must not.
  tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 8);
  const test::FullMatrix a = test::random_indefinite(700, 31);
  for (bool fused : {false, true}) {
    for (int threads : {1, 2, 8}) {
      EXPECT_TRUE(
          same_bits(a, 520, true, with_fused(fused), Way{}, on_threads(threads),
                    "threads=" + std::to_string(threads) + " fused=" + std::to_string(fused))
              .has_value());
    }
  }
}

/// FNV-1a over the bytes of every result vector.
struct Digest {
  std::uint64_t h = 1469598103934665603ULL;
  template <typename T, typename A>
  void add(const std::vector<T, A>& v) {
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    for (std::size_t i = 0; i < v.size() * sizeof(T); ++i) h = (h ^ p[i]) * 1099511628211ULL;
  }
};

std::string digest_of_fronts() {
  Digest d;
  for (bool fused : {false, true}) {
    for (const Fixture& fx : variant_fronts()) {
      const FrontFactor f = run(fx.a, fx.ncol, with_fused(fused));
      d.add(f.l);
      d.add(f.d_diag);
      d.add(f.d_subdiag);
      d.add(f.contrib);
      d.add(f.perm);
    }
  }
  return std::to_string(d.h);
}

/// Runs in a child process only: writes the digest to the file the parent names.
TEST(FrontVariantsChild, WriteDigest) {
  const char* out = std::getenv("KELVO_FRONT_DIGEST_FILE");
  if (out == nullptr) GTEST_SKIP() << "runs in the child processes of PackedSimdSwitch";
  std::ofstream(out) << digest_of_fronts();
}

/// Runs in a child process with KELVO_PACKED_SCHUR=0: the strided and column-by-column trailing
/// updates must factor as accurately as the packed one (and agree with it on these fronts, which
/// hold no signed zeros for the two to treat differently).
TEST(FrontVariantsChild, ReconstructWithoutPacking) {
  if (std::getenv("KELVO_FRONT_CHECK_UNPACKED") == nullptr) {
    GTEST_SKIP() << "runs in the child process of PackedSchurOff";
  }
  test::FullMatrix strong = test::random_indefinite(120, 41);
  for (std::uint64_t i = 0; i < 120; ++i) strong.at(i, i) = (i % 2 == 0 ? 20.0 : -20.0);
  std::vector<Fixture> fronts = variant_fronts();
  fronts.push_back({strong, 100});
  for (bool fused : {false, true}) {
    for (const Fixture& fx : fronts) {
      const FrontFactor f = run(fx.a, fx.ncol, with_fused(fused));
      EXPECT_LE(test::reconstruction_error(fx.a, f), 1e-12) << "n=" << fx.a.n;
    }
  }
}

std::string digest_in_child(const std::string& env) {
  char exe[4096];
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return "no-exe";
  exe[len] = '\0';
  const std::string file = testing::TempDir() + "front_digest_" + std::to_string(getpid()) + "_" +
                           std::to_string(std::hash<std::string>{}(env));
  const std::string cmd =
      "env -u KELVO_PACKED_SIMD -u KELVO_PACKED_SIMD_MIN_WORK -u KELVO_PACKED_SCHUR " + env +
      " KELVO_FRONT_DIGEST_FILE=" + file + " " + exe +
      " --gtest_filter=FrontVariantsChild.WriteDigest > /dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return "child-failed";
  std::string digest;
  std::ifstream(file) >> digest;
  std::remove(file.c_str());
  return digest;
}

TEST(FrontVariants, PackedSchurOffInAChildProcessReconstructs) {
  char exe[4096];
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(len, 0);
  exe[len] = '\0';
  const std::string cmd =
      std::string("KELVO_PACKED_SCHUR=0 KELVO_FRONT_CHECK_UNPACKED=1 ") + exe +
      " --gtest_filter=FrontVariantsChild.ReconstructWithoutPacking > /dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  const std::string off = digest_in_child("KELVO_PACKED_SCHUR=0");
  EXPECT_EQ(off, digest_of_fronts());
}

TEST(FrontVariants, PackedSimdSwitchInSeparateProcessesGivesTheSameBits) {
  const std::string on = digest_in_child("KELVO_PACKED_SIMD=1");
  const std::string off = digest_in_child("KELVO_PACKED_SIMD=0");
  const std::string always = digest_in_child("KELVO_PACKED_SIMD_MIN_WORK=0");
  EXPECT_FALSE(on.empty());
  EXPECT_NE(on, "child-failed");
  EXPECT_EQ(on, off);
  EXPECT_EQ(on, always);
  EXPECT_EQ(on, digest_of_fronts());
}

}  // namespace
}  // namespace kelvo
