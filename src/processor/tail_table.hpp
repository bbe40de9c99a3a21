// Partial vector loads and stores for the last one to four 64-bit values of a slice, for the AVX2
// kernels only (include it from *_avx2.cpp files, never from baseline code).
//
// Indexed by end lane e (a lane is 32 bits, a double two lanes) from start lane 0: load(p) fills
// lanes 0 … e−1 from the 4e bytes at p and zeroes the others; store(p, v) writes lanes 0 … e−1 of
// v to p and nothing else. Entry e touches exactly the bytes p … p + 4e − 1, so a tail that ends
// at the end of an allocation or of a memory page is safe. Only the even end lanes 0, 2, 4, 6, 8
// (zero to four doubles) are used; the odd rows are empty.
#pragma once

#if !defined(__AVX2__) || !defined(__FMA__)
#error "tail_table.hpp belongs to the AVX2 translation units"
#endif

#include <immintrin.h>

#include <cstddef>

namespace kelvo {

/// One entry: the partial load and the matching partial store.
struct TailLoadStore {
  __m256d (*load)(const double* p);
  void (*store)(double* p, __m256d v);
};

/// Rows by end lane 0 … 8, start lane 0.
extern const TailLoadStore TAIL_LOAD_STORE_TABLE[9];

/// The entry that moves `n_doubles` (0 … 4) values. Internal linkage, so that no copy of it can
/// leave an AVX2 unit.
static inline const TailLoadStore& tail_entry(std::size_t n_doubles) noexcept {
  return TAIL_LOAD_STORE_TABLE[2 * n_doubles];
}

}  // namespace kelvo
