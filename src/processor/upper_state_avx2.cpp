/*
 * Keeps the AVX instruction out of line from its inline caller.
 */
#include <immintrin.h>

#include "processor/upper_state.hpp"

namespace kelvo {

// The low 128 bits of every register survive.
void clear_upper_state_avx2() noexcept { _mm256_zeroupper(); }

}  // namespace kelvo
