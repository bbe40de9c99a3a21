// The kernels that bring a run of entries of one front row up to date with one pending pivot, the
// entries lying in consecutive columns: entry c holds v[c], its column's L entries for the pivot
// are x1 = l0[c] (and x2 = l1[c] for a 2×2 pair), and a0 (a1) are the row's own L entries.
//
// Per entry, the packed Schur update's arithmetic (the weights rounded as it rounds them):
//   1×1 pivot d:        b0 = x1·d;                                 v ← v − b0·a0
//   2×2 pair (d11, d21, d22): b0 = d11·x1 + d21·x2, b1 = x1·d21 + x2·d22;
//                                                                  v ← v − (b1·a1 + b0·a0)
// and with `fused` the differences as fma(−b0, a0, v) and fma(−b1, a1, fma(−b0, a0, v)).
// Each entry point checks its lengths (a mismatch stops with "<kernel>: v and l0 length mismatch"),
// then runs its AVX2 body when the processor allows, else its portable one; both give the same
// bits. No allocation.
#pragma once

#include <span>

namespace kelvo {

void row_single_minus(std::span<double> v, std::span<const double> l0, double d, double a0,
                      bool fused);
void row_pair_minus(std::span<double> v, std::span<const double> l0, std::span<const double> l1,
                    double d11, double d21, double d22, double a0, double a1, bool fused);

}  // namespace kelvo
