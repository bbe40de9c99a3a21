// The AVX2 bodies of the row kernels (row_kernels.hpp), unchecked, on raw pointers. Plain
// non-inline functions only, so that no code compiled with AVX2 flags reaches baseline callers.
#pragma once

#include <cstddef>

namespace kelvo::row_kernels_avx2 {

void single_minus(double* v, const double* l0, std::size_t len, double d, double a0,
                  bool fused) noexcept;
void pair_minus(double* v, const double* l0, const double* l1, std::size_t len, double d11,
                double d21, double d22, double a0, double a1, bool fused) noexcept;

/// The largest |x[i]| over i < len, NaN entries skipped (0 when there is none above zero), and in
/// `first`, unless it is null, the first i where it occurs (len when the largest is 0).
double abs_max(const double* x, std::size_t len, std::size_t* first) noexcept;

}  // namespace kelvo::row_kernels_avx2
