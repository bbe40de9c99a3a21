// Clearing the upper halves of the 256-bit registers after a front's kernels.
//
// The front factorization can return with the upper halves of the YMM registers still marked in
// use. Until they are cleared, every SSE instruction the library's baseline code runs afterwards
// (assembly, scaling, the next supernode's set-up) carries a false dependency on them: measured on
// the supernode loop, the scaling after a factorization ran 1.7 times slower. Clearing them
// costs one instruction and changes no value.
#pragma once

#include "processor/cpu_probe.hpp"

namespace kelvo {

/// VZEROUPPER; only on a CPU with AVX2 (compiled with the AVX2 flags).
void clear_upper_state_avx2() noexcept;

/// Clears the upper register halves when the AVX2 kernels may have run.
inline void clear_upper_state() noexcept {
  if (has_x86_v3()) clear_upper_state_avx2();
}

}  // namespace kelvo
