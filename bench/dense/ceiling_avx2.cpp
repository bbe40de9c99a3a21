// The processor's arithmetic ceiling for the two rounding families of the update kernels: 256-bit
// updates v ← v − b·a on values held in registers, with enough independent accumulators that
// latency never waits, so that only the issue ports limit them. Unfused, each update is a
// multiply and a subtraction (two rounded operations); fused, one multiply-add. The ratio of a
// kernel's speed to this ceiling is its efficiency on this machine.
#include <chrono>

#include "ceiling.hpp"

namespace {

using Clock = std::chrono::steady_clock;

/// Iterations of the timed loop: a few tens of milliseconds.
constexpr long kIterations = 20'000'000;

// Eight accumulators (ymm0-7); the products go to four registers in turn (ymm8-11), so that no
// multiply waits for the subtraction before it to read its register.
#define KELVO_UNFUSED(acc, tmp)         \
  "vmulpd %%ymm14, %%ymm15, %%ymm" #tmp \
  "\n\t"                                \
  "vsubpd %%ymm" #tmp ", %%ymm" #acc ", %%ymm" #acc "\n\t"
// Twelve accumulators (ymm0-11): four cycles of latency at two multiply-adds per cycle.
#define KELVO_FUSED(acc) "vfnmadd231pd %%ymm14, %%ymm15, %%ymm" #acc "\n\t"

double unfused_seconds() {
  const auto start = Clock::now();
  asm volatile("vxorpd %%ymm14, %%ymm14, %%ymm14\n\tvxorpd %%ymm15, %%ymm15, %%ymm15" ::
                   : "xmm14", "xmm15");
  for (long i = 0; i < kIterations; ++i) {
    asm volatile(KELVO_UNFUSED(0, 8) KELVO_UNFUSED(1, 9) KELVO_UNFUSED(2, 10) KELVO_UNFUSED(3, 11)
                     KELVO_UNFUSED(4, 8) KELVO_UNFUSED(5, 9) KELVO_UNFUSED(6, 10)
                         KELVO_UNFUSED(7, 11)::
                             : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
                               "xmm8", "xmm9", "xmm10", "xmm11");
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double fused_seconds() {
  const auto start = Clock::now();
  asm volatile("vxorpd %%ymm14, %%ymm14, %%ymm14\n\tvxorpd %%ymm15, %%ymm15, %%ymm15" ::
                   : "xmm14", "xmm15");
  for (long i = 0; i < kIterations; ++i) {
    asm volatile(KELVO_FUSED(0) KELVO_FUSED(1) KELVO_FUSED(2) KELVO_FUSED(3) KELVO_FUSED(4)
                     KELVO_FUSED(5) KELVO_FUSED(6) KELVO_FUSED(7) KELVO_FUSED(8) KELVO_FUSED(9)
                         KELVO_FUSED(10) KELVO_FUSED(11)::
                             : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
                               "xmm8", "xmm9", "xmm10", "xmm11");
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

ArithmeticCeiling arithmetic_ceiling() {
  double unfused = 1e300, fused = 1e300;
  for (int trial = 0; trial < 5; ++trial) {
    const double u = unfused_seconds(), f = fused_seconds();
    unfused = u < unfused ? u : unfused;
    fused = f < fused ? f : fused;
  }
  // Four lanes, two flops per update; eight updates per unfused iteration, twelve fused.
  const double n = static_cast<double>(kIterations);
  return {8.0 * 8.0 * n / unfused * 1e-9, 12.0 * 8.0 * n / fused * 1e-9};
}
