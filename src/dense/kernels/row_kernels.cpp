// The checked entry points of the row kernels and their portable bodies.
#include "dense/kernels/row_kernels.hpp"

#include <cmath>
#include <cstddef>

#include "dense/kernels/kernel_stop.hpp"
#include "dense/kernels/row_kernels_avx2.hpp"
#include "processor/cpu_probe.hpp"

namespace kelvo {

namespace {

// Runs when the processor test fails. The product l0[i]·d is rounded before a0 enters; regrouping
// it as l0[i]·(d·a0) could change the last bit and break the match with the AVX2 body.
void single_portable(double* v, const double* l0, std::size_t len, double d, double a0,
                     bool fused) {
  for (std::size_t i = 0; i < len; ++i) {
    const double b0 = l0[i] * d;
    v[i] = fused ? std::fma(-b0, a0, v[i]) : v[i] - b0 * a0;
  }
}

void pair_portable(double* v, const double* l0, const double* l1, std::size_t len, double d11,
                   double d21, double d22, double a0, double a1, bool fused) {
  for (std::size_t i = 0; i < len; ++i) {
    // With l0 = 1, l1 = 2, d11 = 3, d21 = 1 and d22 = 4, b0 is 5 and b1 is 9; a0 = 1 and a1 = 0.5
    // then take 4.5 + 5 from v, so 10 becomes 0.5.
    const double b0 = d11 * l0[i] + d21 * l1[i];
    const double b1 = l0[i] * d21 + l1[i] * d22;
    v[i] = fused ? std::fma(-b1, a1, std::fma(-b0, a0, v[i])) : v[i] - (b1 * a1 + b0 * a0);
  }
}

}  // namespace

void row_single_minus(std::span<double> v, std::span<const double> l0, double d, double a0,
                      bool fused) {
  // Both bodies receive raw pointers and v's length alone, so this check is what keeps their reads
  // inside l0. Equal empty spans pass and leave the loops with nothing to do.
  require_equal(v.size(), l0.size(), "row_single_minus: v and l0 length mismatch");
  if (has_x86_v3()) {
    row_kernels_avx2::single_minus(v.data(), l0.data(), v.size(), d, a0, fused);
  } else {
    single_portable(v.data(), l0.data(), v.size(), d, a0, fused);
  }
}

void row_pair_minus(std::span<double> v, std::span<const double> l0, std::span<const double> l1,
                    double d11, double d21, double d22, double a0, double a1, bool fused) {
  require_equal(v.size(), l0.size(), "row_pair_minus: v and l0 length mismatch");
  require_equal(v.size(), l1.size(), "row_pair_minus: v and l1 length mismatch");
  if (has_x86_v3()) {
    row_kernels_avx2::pair_minus(v.data(), l0.data(), l1.data(), v.size(), d11, d21, d22, a0, a1,
                                 fused);
  } else {
    pair_portable(v.data(), l0.data(), l1.data(), v.size(), d11, d21, d22, a0, a1, fused);
  }
}

}  // namespace kelvo
