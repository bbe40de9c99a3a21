// The checked entry points of the elimination update kernels: lengths first, then the AVX2 body
// when the processor allows, else the portable one.
#include "dense/kernels/update_kernels.hpp"

#include "dense/kernels/kernel_stop.hpp"
#include "dense/kernels/kernel_variants.hpp"
#include "processor/cpu_probe.hpp"

namespace kelvo {

// The flavour called here must stay the fused one in both branches: swapping in a `_nofma` body on
// one side would make results depend on the processor.
void axpy_minus_unroll4(std::span<double> dst, std::span<const double> src, double a) {
  // The length handed on is dst's, so a shorter src would be read past its end without this check.
  require_equal(dst.size(), src.size(), "axpy_minus_unroll4: dst and src length mismatch");
  if (has_x86_v3()) {
    kernels_avx2::axpy_minus_fma(dst.data(), src.data(), dst.size(), a);
  } else {
    kernels_portable::axpy_minus_fma(dst.data(), src.data(), dst.size(), a);
  }
}

// Takes the same route with the product rounded before the subtraction. With a = 0.5, src = 4 and
// dst = 3 both families give 1; they can differ once src·a is inexact.
void axpy_minus_unroll4_nofma(std::span<double> dst, std::span<const double> src, double a) {
  require_equal(dst.size(), src.size(), "axpy_minus_unroll4_nofma: dst and src length mismatch");
  if (has_x86_v3()) {
    kernels_avx2::axpy_minus_nofma(dst.data(), src.data(), dst.size(), a);
  } else {
    kernels_portable::axpy_minus_nofma(dst.data(), src.data(), dst.size(), a);
  }
}

// Applies both columns of a 2×2 pivot in one pass. The pairing matters: a0 belongs to src0 and a1
// to src1, and src0's term is rounded in first, so exchanging the two pairs may alter the last
// bit.
void axpy2_minus_unroll4(std::span<double> dst, std::span<const double> src0,
                         std::span<const double> src1, double a0, double a1) {
  require_equal(dst.size(), src0.size(), "axpy2_minus_unroll4: dst and src0 length mismatch");
  require_equal(dst.size(), src1.size(), "axpy2_minus_unroll4: dst and src1 length mismatch");
  if (has_x86_v3()) {
    kernels_avx2::axpy2_minus_fma(dst.data(), src0.data(), src1.data(), dst.size(), a0, a1);
  } else {
    kernels_portable::axpy2_minus_fma(dst.data(), src0.data(), src1.data(), dst.size(), a0, a1);
  }
}

void axpy2_minus_unroll4_nofma(std::span<double> dst, std::span<const double> src0,
                               std::span<const double> src1, double a0, double a1) {
  // Each source is compared with dst separately, so the stop names the column that is wrong.
  require_equal(dst.size(), src0.size(), "axpy2_minus_unroll4_nofma: dst and src0 length mismatch");
  require_equal(dst.size(), src1.size(), "axpy2_minus_unroll4_nofma: dst and src1 length mismatch");
  if (has_x86_v3()) {
    kernels_avx2::axpy2_minus_nofma(dst.data(), src0.data(), src1.data(), dst.size(), a0, a1);
  } else {
    kernels_portable::axpy2_minus_nofma(dst.data(), src0.data(), src1.data(), dst.size(), a0, a1);
  }
}

}  // namespace kelvo
