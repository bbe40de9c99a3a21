// The partial vector loads and stores of the AVX2 kernels' tails.
//
// Built from plain unaligned accesses of 8, 16 and 32 bytes, so that entry e touches exactly the
// bytes p … p + 4e − 1 and never the memory after a tail, even at the end of a page. Lanes a load
// does not fill are zero, never stale register contents.
#include "processor/tail_table.hpp"

namespace kelvo {
namespace {

__m256d load0(const double*) { return _mm256_setzero_pd(); }
__m256d load2(const double* p) { return _mm256_zextpd128_pd256(_mm_load_sd(p)); }
__m256d load4(const double* p) { return _mm256_zextpd128_pd256(_mm_loadu_pd(p)); }
__m256d load6(const double* p) {
  // Lanes 0-3 from the first 16 bytes, lanes 4-5 from the next 8 into the upper half.
  return _mm256_insertf128_pd(_mm256_zextpd128_pd256(_mm_loadu_pd(p)), _mm_load_sd(p + 2), 1);
}
__m256d load8(const double* p) { return _mm256_loadu_pd(p); }

// The stores are called through the table and return nothing, so every caller's compiler takes
// it that they hand back the upper halves of the YMM registers clear (it inserts VZEROUPPER only
// where it saw them dirtied itself). Their argument arrives in a YMM register, and the compiler
// adds no VZEROUPPER at their exit on its own: a kernel ending on a tail store would return to
// baseline code with the upper state in use, and every SSE instruction after it would carry a
// false dependency on it. Each store therefore clears the upper halves itself; every YMM register
// is caller-saved, so no caller loses a value to it.
void store0(double*, __m256d) { _mm256_zeroupper(); }
void store2(double* p, __m256d v) {
  _mm_store_sd(p, _mm256_castpd256_pd128(v));
  _mm256_zeroupper();
}
void store4(double* p, __m256d v) {
  _mm_storeu_pd(p, _mm256_castpd256_pd128(v));
  _mm256_zeroupper();
}
void store6(double* p, __m256d v) {
  _mm_storeu_pd(p, _mm256_castpd256_pd128(v));
  _mm_store_sd(p + 2, _mm256_extractf128_pd(v, 1));
  _mm256_zeroupper();
}
void store8(double* p, __m256d v) {
  _mm256_storeu_pd(p, v);
  _mm256_zeroupper();
}

}  // namespace

const TailLoadStore TAIL_LOAD_STORE_TABLE[9] = {
    {load0, store0},    {nullptr, nullptr}, {load2, store2},    {nullptr, nullptr}, {load4, store4},
    {nullptr, nullptr}, {load6, store6},    {nullptr, nullptr}, {load8, store8},
};

}  // namespace kelvo
