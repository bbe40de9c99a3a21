// The AVX2 bodies of the update and strided panel kernels: four doubles per 256-bit vector.
//
// Compiled with exactly the eleven features the processor probe tests. Everything here except the
// exported bodies of kernel_variants.hpp has internal linkage, and the only standard headers are
// the two that define types, so no inline or template code compiled for AVX2 can stand in for a
// baseline copy at link time. Each destination element sees the same operations in the same order
// as in the portable bodies; the fused family uses the fused multiply-add instructions, the unfused
// family separate multiply, add and subtract instructions. Tails of one to three values run the
// same vector arithmetic on a partial vector from the tail table, whose lanes beyond the tail are
// zero and are never stored.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dense/kernels/kernel_variants.hpp"
#include "dense/kernels/strided_head_rows.hpp"
#include "processor/tail_table.hpp"

namespace kelvo::kernels_avx2 {
namespace {

constexpr std::size_t kLanes = 4;

// x − m·s per lane: fnmadd computes −(m·s) + x exactly and rounds once, which is fma(−m, s, x).
template <bool Fused>
inline __m256d minus_term(__m256d x, __m256d m, __m256d s) {
  if constexpr (Fused) {
    return _mm256_fnmadd_pd(m, s, x);
  } else {
    return _mm256_sub_pd(x, _mm256_mul_pd(s, m));
  }
}

// fma(−a1, s1, fma(−a0, s0, d)), or d − (a0·s0 + a1·s1).
template <bool Fused>
inline __m256d minus_two_terms(__m256d d, __m256d a0, __m256d s0, __m256d a1, __m256d s1) {
  if constexpr (Fused) {
    return _mm256_fnmadd_pd(a1, s1, _mm256_fnmadd_pd(a0, s0, d));
  } else {
    return _mm256_sub_pd(d, _mm256_add_pd(_mm256_mul_pd(a0, s0), _mm256_mul_pd(a1, s1)));
  }
}

// Values before dst reaches a 32-byte boundary (0 … 3, never more than len). Starting the whole
// vectors there keeps every store within one cache line, which matters once the data leaves L1;
// each value still sees exactly the same operations.
inline std::size_t values_to_alignment(const double* dst, std::size_t len) {
  const std::size_t misaligned = (reinterpret_cast<std::uintptr_t>(dst) / sizeof(double)) % kLanes;
  const std::size_t head = (kLanes - misaligned) % kLanes;
  return head < len ? head : len;
}

// dst[i] − a·src[i] over one partial vector of n values through the tail table.
template <bool Fused>
inline void axpy_partial(double* dst, const double* src, std::size_t n, __m256d va) {
  const TailLoadStore& part = tail_entry(n);
  const __m256d d = part.load(dst);
  const __m256d s = part.load(src);
  part.store(dst, minus_term<Fused>(d, va, s));
}

// Software prefetch distance of the update kernels, in values (1 KiB): once the slices live in L2
// the hardware prefetchers alone leave the loads waiting. A prefetch never faults, so running
// past the end of a slice is harmless.
constexpr std::size_t kPrefetchAhead = 128;
constexpr std::size_t kValuesPerLine = 8;

inline void prefetch_block(const double* p) {
  _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchAhead), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchAhead + kValuesPerLine), _MM_HINT_T0);
}

template <bool Fused>
void axpy_minus(double* dst, const double* src, std::size_t len, double a) {
  const __m256d va = _mm256_set1_pd(a);
  std::size_t i = values_to_alignment(dst, len);
  if (i != 0) axpy_partial<Fused>(dst, src, i, va);
  for (; i + 4 * kLanes <= len; i += 4 * kLanes) {
    prefetch_block(src + i);
    prefetch_block(dst + i);
    const __m256d d0 = _mm256_load_pd(dst + i);
    const __m256d d1 = _mm256_load_pd(dst + i + 4);
    const __m256d d2 = _mm256_load_pd(dst + i + 8);
    const __m256d d3 = _mm256_load_pd(dst + i + 12);
    _mm256_store_pd(dst + i, minus_term<Fused>(d0, va, _mm256_loadu_pd(src + i)));
    _mm256_store_pd(dst + i + 4, minus_term<Fused>(d1, va, _mm256_loadu_pd(src + i + 4)));
    _mm256_store_pd(dst + i + 8, minus_term<Fused>(d2, va, _mm256_loadu_pd(src + i + 8)));
    _mm256_store_pd(dst + i + 12, minus_term<Fused>(d3, va, _mm256_loadu_pd(src + i + 12)));
  }
  for (; i + kLanes <= len; i += kLanes) {
    const __m256d d = _mm256_load_pd(dst + i);
    _mm256_store_pd(dst + i, minus_term<Fused>(d, va, _mm256_loadu_pd(src + i)));
  }
  if (i < len) axpy_partial<Fused>(dst + i, src + i, len - i, va);
}

// dst[i] − (a0·src0[i] + a1·src1[i]) over one partial vector of n values through the tail table.
template <bool Fused>
inline void axpy2_partial(double* dst, const double* s0, const double* s1, std::size_t n,
                          __m256d va0, __m256d va1) {
  const TailLoadStore& part = tail_entry(n);
  const __m256d d = part.load(dst);
  const __m256d x0 = part.load(s0);
  const __m256d x1 = part.load(s1);
  part.store(dst, minus_two_terms<Fused>(d, va0, x0, va1, x1));
}

template <bool Fused>
void axpy2_minus(double* dst, const double* s0, const double* s1, std::size_t len, double a0,
                 double a1) {
  const __m256d va0 = _mm256_set1_pd(a0);
  const __m256d va1 = _mm256_set1_pd(a1);
  std::size_t i = values_to_alignment(dst, len);
  if (i != 0) axpy2_partial<Fused>(dst, s0, s1, i, va0, va1);
  for (; i + 4 * kLanes <= len; i += 4 * kLanes) {
    prefetch_block(s0 + i);
    prefetch_block(s1 + i);
    prefetch_block(dst + i);
#pragma GCC unroll 4
    for (std::size_t v = 0; v < 4; ++v) {
      const std::size_t j = i + v * kLanes;
      const __m256d d = _mm256_load_pd(dst + j);
      _mm256_store_pd(dst + j, minus_two_terms<Fused>(d, va0, _mm256_loadu_pd(s0 + j), va1,
                                                      _mm256_loadu_pd(s1 + j)));
    }
  }
  for (; i + kLanes <= len; i += kLanes) {
    const __m256d d = _mm256_load_pd(dst + i);
    _mm256_store_pd(dst + i, minus_two_terms<Fused>(d, va0, _mm256_loadu_pd(s0 + i), va1,
                                                    _mm256_loadu_pd(s1 + i)));
  }
  if (i < len) axpy2_partial<Fused>(dst + i, s0 + i, s1 + i, len - i, va0, va1);
}

// Which of the `Cols` multipliers of pivot k are non-zero (bit c for destination c). NaN counts as
// non-zero.
template <std::size_t Cols>
inline unsigned nonzero_multipliers(const double* const alphas[], std::size_t k) {
  unsigned mask = 0;
#pragma GCC unroll 4
  for (std::size_t c = 0; c < Cols; ++c) mask |= static_cast<unsigned>(alphas[c][k] != 0.0) << c;
  return mask;
}

// `V` whole vectors of each of `Cols` destinations from body row i, held in registers while every
// pivot runs; each source vector loaded for a pivot feeds every destination that takes it. The
// common case, every multiplier non-zero, runs without a branch per destination.
template <bool Fused, std::size_t Cols, std::size_t V>
void strided_vectors(double* const dst[], std::size_t i, const StridedSource& g,
                     const double* const alphas[], const unsigned char* masks) {
  constexpr unsigned kAll = (1u << Cols) - 1;
  __m256d x[Cols][V];
#pragma GCC unroll 4
  for (std::size_t c = 0; c < Cols; ++c) {
#pragma GCC unroll 4
    for (std::size_t v = 0; v < V; ++v) x[c][v] = _mm256_loadu_pd(dst[c] + i + v * kLanes);
  }
  const double* s = g.src + g.base + i;
  for (std::size_t k = 0; k < g.n_elim; ++k, s += g.stride) {
    const unsigned mask = masks[k];
    if (mask == 0) continue;
    __m256d sv[V];
#pragma GCC unroll 4
    for (std::size_t v = 0; v < V; ++v) sv[v] = _mm256_loadu_pd(s + v * kLanes);
#pragma GCC unroll 4
    for (std::size_t c = 0; c < Cols; ++c) {
      if (mask != kAll && (mask & (1u << c)) == 0) continue;
      const __m256d vm = _mm256_broadcast_sd(alphas[c] + k);
#pragma GCC unroll 4
      for (std::size_t v = 0; v < V; ++v) x[c][v] = minus_term<Fused>(x[c][v], vm, sv[v]);
    }
  }
#pragma GCC unroll 4
  for (std::size_t c = 0; c < Cols; ++c) {
#pragma GCC unroll 4
    for (std::size_t v = 0; v < V; ++v) _mm256_storeu_pd(dst[c] + i + v * kLanes, x[c][v]);
  }
}

// The last t = 1 … 3 body rows as one partial vector per destination. A source tail is loaded with
// as many values as src_block still holds (up to four); the lanes beyond t feed only lanes that
// are never stored.
template <bool Fused, std::size_t Cols>
void strided_tail(double* const dst[], std::size_t i, std::size_t t, const StridedSource& g,
                  const double* const alphas[], const unsigned char* masks) {
  const TailLoadStore& dst_tail = tail_entry(t);
  __m256d x[Cols];
  for (std::size_t c = 0; c < Cols; ++c) x[c] = dst_tail.load(dst[c] + i);
  std::size_t offset = g.base + i;
  for (std::size_t k = 0; k < g.n_elim; ++k, offset += g.stride) {
    const unsigned mask = masks[k];
    if (mask == 0) continue;
    const std::size_t remaining = g.src_len - offset;
    const __m256d s = remaining >= kLanes ? _mm256_loadu_pd(g.src + offset)
                                          : tail_entry(remaining).load(g.src + offset);
    for (std::size_t c = 0; c < Cols; ++c) {
      if ((mask & (1u << c)) != 0) {
        x[c] = minus_term<Fused>(x[c], _mm256_broadcast_sd(alphas[c] + k), s);
      }
    }
  }
  for (std::size_t c = 0; c < Cols; ++c) dst_tail.store(dst[c] + i, x[c]);
}

// Pivots per chunk of the body: the multipliers' zero pattern of a chunk is worked out once, not
// once per group of rows.
constexpr std::size_t kPivotChunk = 128;

// `len` body rows of `Cols` destinations: `V` vectors per pass, then single vectors, then the tail.
// More pivots than a chunk holds are applied chunk after chunk; each element still receives them
// in increasing order.
template <bool Fused, std::size_t Cols, std::size_t V>
void strided_group(double* const dst[], std::size_t len, const StridedSource& g,
                   const double* const alphas[]) {
  unsigned char masks[kPivotChunk];
  for (std::size_t first = 0; first < g.n_elim; first += kPivotChunk) {
    const std::size_t n = g.n_elim - first < kPivotChunk ? g.n_elim - first : kPivotChunk;
    const double* chunk_alphas[Cols];
    for (std::size_t c = 0; c < Cols; ++c) chunk_alphas[c] = alphas[c] + first;
    for (std::size_t k = 0; k < n; ++k) {
      masks[k] = static_cast<unsigned char>(nonzero_multipliers<Cols>(chunk_alphas, k));
    }
    const StridedSource chunk{g.src, g.src_len, g.base + g.stride * first, g.stride, n};
    std::size_t i = 0;
    for (; i + V * kLanes <= len; i += V * kLanes) {
      strided_vectors<Fused, Cols, V>(dst, i, chunk, chunk_alphas, masks);
    }
    for (; i + kLanes <= len; i += kLanes) {
      strided_vectors<Fused, Cols, 1>(dst, i, chunk, chunk_alphas, masks);
    }
    if (i < len) strided_tail<Fused, Cols>(dst, i, len - i, chunk, chunk_alphas, masks);
  }
}

// `Cols` destinations from front row row0: the head rows as scalars, then the body rows.
template <bool Fused, std::size_t Cols, std::size_t Group>
void strided_columns(double* const dst[], std::size_t len0, const StridedSource& g,
                     const double* const alphas[]) {
  strided_head_then_body<Fused, Cols>(
      dst, len0, g, alphas, [](double a, double b, double c) { return __builtin_fma(a, b, c); },
      strided_group<Fused, Cols, Group>);
}

}  // namespace

KELVO_DEFINE_DENSE_KERNEL_BODIES

}  // namespace kelvo::kernels_avx2
