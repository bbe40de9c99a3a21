// The AVX2 kernels hand the processor back with the upper halves of the YMM registers clear: after
// a factorization the register state shows them not in use, so the baseline code that follows
// pays no false dependency on them. Read through XGETBV with ECX = 1 (XINUSE, bit 2 = upper YMM
// state); skipped where the processor lacks AVX2 or that form of the instruction.
#include <cpuid.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "dense/front/factor_front.hpp"
#include "dense/front/factor_front_sqd.hpp"
#include "front_fixtures.hpp"
#include "processor/cpu_probe.hpp"

namespace kelvo {
namespace {

constexpr std::uint32_t kXsaveLeaf = 0xD;
constexpr std::uint32_t kXgetbvEcx1Bit = 1u << 2;  // CPUID.(0xD, 1):EAX
constexpr std::uint64_t kXinuseUpperYmm = 1u << 2;

bool xinuse_readable() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!has_x86_v3()) return false;
  if (__get_cpuid_max(0, nullptr) < kXsaveLeaf) return false;
  __cpuid_count(kXsaveLeaf, 1, eax, ebx, ecx, edx);
  return (eax & kXgetbvEcx1Bit) != 0;
}

// Kept out of line so that no vector code of the test itself runs between the kernel's return and
// the reading.
__attribute__((noinline)) bool upper_state_in_use() {
  std::uint32_t lo = 0, hi = 0;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
  return (lo & kXinuseUpperYmm) != 0;
}

// Only run where has_x86_v3() holds, so the AVX instructions never fault.
__attribute__((noinline)) void clear_upper_state() { asm volatile("vzeroupper" ::: "memory"); }
__attribute__((noinline)) void dirty_upper_state() {
  asm volatile("vpcmpeqd %%ymm15, %%ymm15, %%ymm15" ::: "xmm15");
}

TEST(UpperState, ClearAfterFactorization) {
#if !defined(__OPTIMIZE__)
  // g++ inserts the clearing vzeroupper only when it optimises; an unoptimised build of the
  // library hands the state back dirty, so there is nothing to check.
  GTEST_SKIP() << "unoptimised build: the compiler inserts no vzeroupper";
#endif
  if (!xinuse_readable()) GTEST_SKIP() << "no AVX2 or no XGETBV with ECX = 1";
  // Guard against a register state that does not report the upper halves (e.g. under a
  // hypervisor that hides it): the reading must see a state dirtied on purpose.
  dirty_upper_state();
  const bool seen_dirty = upper_state_in_use();
  clear_upper_state();
  if (!seen_dirty || upper_state_in_use()) GTEST_SKIP() << "XINUSE does not track the YMM state";

  const struct {
    std::uint64_t n, ncol, panel_width;
    bool fused, intra_front, sqd;
  } cases[] = {
      // Sizes that are not a multiple of four end the kernels on a partial tail store.
      {15, 15, 64, false, false, false},   // column by column
      {13, 13, 64, true, false, false},    //
      {41, 41, 8, false, false, false},    // panels, strided kernels
      {43, 43, 8, true, false, false},     // the fused family
      {40, 40, 8, false, false, false},    // no tails
      {161, 96, 32, false, false, false},  // packed Schur tiles
      {163, 96, 32, true, false, false},   //
      {601, 200, 64, true, true, false},   // parallel column chunks of the trailing update
      {45, 45, 64, false, false, true},    // without pivoting
  };
  for (const auto& c : cases) {
    const std::string shown = "n=" + std::to_string(c.n) + " ncol=" + std::to_string(c.ncol) +
                              " panel=" + std::to_string(c.panel_width) +
                              (c.fused ? " fused" : "") + (c.intra_front ? " intra-front" : "") +
                              (c.sqd ? " sqd" : "");
    // The front without pivoting gets a positive definite matrix, which it factors whole.
    DenseMatrix front = test::front_of(c.sqd ? test::well_separated(c.n, c.n, c.n)
                                             : test::random_indefinite(c.n, c.n + c.ncol));
    FrontParams params;
    params.panel_width = c.panel_width;
    params.fused_kernels = c.fused;
    params.intra_front = c.intra_front;
    FrontWorkspace ws;
    clear_upper_state();
    const auto factor = c.sqd ? factor_front_sqd(front, c.ncol, params)
                              : factor_front(front, c.ncol, true, params, ws);
    const bool dirty = upper_state_in_use();
    clear_upper_state();
    ASSERT_TRUE(factor.has_value()) << shown;
    EXPECT_FALSE(dirty) << shown;
  }
}

}  // namespace
}  // namespace kelvo
