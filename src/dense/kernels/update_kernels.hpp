// The elimination update kernels: subtract one or two scaled columns from a destination column,
// dst[i] −= a·src[i] after a 1×1 pivot and dst[i] −= a0·src0[i] + a1·src1[i] after a 2×2 pivot.
//
// Two rounding families with the same arguments. Fused members round each term once:
//   axpy_minus_unroll4:   dst[i] ← fma(−a, src[i], dst[i])
//   axpy2_minus_unroll4:  dst[i] ← fma(−a1, src1[i], fma(−a0, src0[i], dst[i]))
// Unfused members (`_nofma`) round each product, the sum and the difference separately:
//   axpy_minus_unroll4_nofma:   dst[i] ← dst[i] − (src[i]·a)
//   axpy2_minus_unroll4_nofma:  dst[i] ← dst[i] − (a0·src0[i] + a1·src1[i])
// The caller picks the family with its `fused` flag. Each member checks its lengths first (a
// mismatch stops with "<kernel>: dst and src length mismatch"), then runs its AVX2 variant when
// the processor allows, else its portable one; both give the same bits. A zero multiplier is never
// skipped, so a non-finite source entry still turns its destination NaN. No allocation.
#pragma once

#include <span>

namespace kelvo {

void axpy_minus_unroll4(std::span<double> dst, std::span<const double> src, double a);
void axpy_minus_unroll4_nofma(std::span<double> dst, std::span<const double> src, double a);
void axpy2_minus_unroll4(std::span<double> dst, std::span<const double> src0,
                         std::span<const double> src1, double a0, double a1);
void axpy2_minus_unroll4_nofma(std::span<double> dst, std::span<const double> src0,
                               std::span<const double> src1, double a0, double a1);

}  // namespace kelvo
