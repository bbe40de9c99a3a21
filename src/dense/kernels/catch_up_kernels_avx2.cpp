// AVX2 bodies of the multi-pivot catch-ups. Columns: a tile of 4·RV rows × C columns stays in
// registers while every pivot passes over it, with the update kernels' vector operations in the
// same order per entry; the last rows (fewer than four) run the same operations as scalars. A row
// on packed weights: four panels of four entries at a time, with the row kernels' vector
// operations; the last entries through the tail table.
//
// Everything here has internal linkage except the exported body, and no standard-library template
// is instantiated, so no code compiled for AVX2 can stand in for a baseline copy at link time.
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "dense/kernels/catch_up_kernels.hpp"
#include "processor/tail_table.hpp"

namespace kelvo::catch_up_avx2 {

namespace {

constexpr std::size_t kLanes = 4;
/// Rows ahead of the tile whose L entries are asked for from the cache (prefetches never fault).
constexpr std::size_t kPrefetchAhead = 64;

/// Rows i … i + 4·RV − 1 of C columns.
template <bool Fused, int C, int RV>
inline void tile(const CatchUpBlock& b, std::size_t i) {
  __m256d v[C][RV];
  double* col[C];
#pragma GCC unroll 8
  for (int j = 0; j < C; ++j) {
    col[j] = b.a + b.stride * (b.c0 + static_cast<std::size_t>(j)) + i;
#pragma GCC unroll 4
    for (int r = 0; r < RV; ++r) v[j][r] = _mm256_loadu_pd(col[j] + kLanes * r);
  }
  const double* const lt = b.l + i;
  for (std::size_t s = 0; s < b.nsteps; ++s) {
    const std::size_t t = b.steps[s].t;
    const double* const x0p = lt + b.stride * t;
    // The pivots' columns are many streams at once, too many for the hardware to follow.
    _mm_prefetch(reinterpret_cast<const char*>(x0p + kPrefetchAhead), _MM_HINT_T0);
    if constexpr (RV > 2) {
      _mm_prefetch(reinterpret_cast<const char*>(x0p + kPrefetchAhead + 8), _MM_HINT_T0);
    }
    __m256d x0[RV];
#pragma GCC unroll 4
    for (int r = 0; r < RV; ++r) x0[r] = _mm256_loadu_pd(x0p + kLanes * r);
    if (b.steps[s].pair != 0) {
      _mm_prefetch(reinterpret_cast<const char*>(x0p + b.stride + kPrefetchAhead), _MM_HINT_T0);
      if constexpr (RV > 2) {
        _mm_prefetch(reinterpret_cast<const char*>(x0p + b.stride + kPrefetchAhead + 8),
                     _MM_HINT_T0);
      }
      __m256d x1[RV];
#pragma GCC unroll 4
      for (int r = 0; r < RV; ++r) x1[r] = _mm256_loadu_pd(x0p + b.stride + kLanes * r);
#pragma GCC unroll 8
      for (int j = 0; j < C; ++j) {
        const __m256d w0 = _mm256_broadcast_sd(b.w0 + j * b.wstride + t);
        const __m256d w1 = _mm256_broadcast_sd(b.w1 + j * b.wstride + t);
#pragma GCC unroll 4
        for (int r = 0; r < RV; ++r) {
          if constexpr (Fused) {
            v[j][r] = _mm256_fnmadd_pd(w1, x1[r], _mm256_fnmadd_pd(w0, x0[r], v[j][r]));
          } else {
            v[j][r] = _mm256_sub_pd(
                v[j][r], _mm256_add_pd(_mm256_mul_pd(w0, x0[r]), _mm256_mul_pd(w1, x1[r])));
          }
        }
      }
    } else {
#pragma GCC unroll 8
      for (int j = 0; j < C; ++j) {
        const __m256d w0 = _mm256_broadcast_sd(b.w0 + j * b.wstride + t);
#pragma GCC unroll 4
        for (int r = 0; r < RV; ++r) {
          if constexpr (Fused) {
            v[j][r] = _mm256_fnmadd_pd(w0, x0[r], v[j][r]);
          } else {
            v[j][r] = _mm256_sub_pd(v[j][r], _mm256_mul_pd(x0[r], w0));
          }
        }
      }
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < C; ++j) {
#pragma GCC unroll 4
    for (int r = 0; r < RV; ++r) _mm256_storeu_pd(col[j] + kLanes * r, v[j][r]);
  }
}

/// Row i of every column as scalars, with the vector lanes' operations.
template <bool Fused>
inline void scalar_row(const CatchUpBlock& b, std::size_t i) {
  for (std::size_t j = 0; j < b.ncols; ++j) {
    double* const e = b.a + b.stride * (b.c0 + j) + i;
    const double* const w0 = b.w0 + j * b.wstride;
    const double* const w1 = b.w1 + j * b.wstride;
    double v = *e;
    for (std::size_t s = 0; s < b.nsteps; ++s) {
      const std::size_t t = b.steps[s].t;
      const double x0 = b.l[b.stride * t + i];
      if (b.steps[s].pair != 0) {
        const double x1 = b.l[b.stride * (t + 1) + i];
        v = Fused ? std::fma(-w1[t], x1, std::fma(-w0[t], x0, v)) : v - (w0[t] * x0 + w1[t] * x1);
      } else {
        v = Fused ? std::fma(-w0[t], x0, v) : v - x0 * w0[t];
      }
    }
    *e = v;
  }
}

/// Vectors per tile for C columns: about eight accumulators, at most four vectors of rows.
constexpr int rows_vectors(int c) { return c == 1 ? 4 : c == 2 ? 3 : c <= 4 ? 2 : 1; }

template <bool Fused, int C>
void run(const CatchUpBlock& b) {
  constexpr int kRV = rows_vectors(C);
  constexpr std::size_t kRows = kLanes * kRV;
  std::size_t i = b.row_begin;
  for (; i + kRows <= b.row_end; i += kRows) tile<Fused, C, kRV>(b, i);
  if constexpr (kRV > 1) {
    for (; i + kLanes <= b.row_end; i += kLanes) tile<Fused, C, 1>(b, i);
  }
  for (; i < b.row_end; ++i) scalar_row<Fused>(b, i);
}

template <bool Fused>
void columns(const CatchUpBlock& b) {
  switch (b.ncols) {
    case 1: run<Fused, 1>(b); break;
    case 2: run<Fused, 2>(b); break;
    case 3: run<Fused, 3>(b); break;
    case 4: run<Fused, 4>(b); break;
    case 5: run<Fused, 5>(b); break;
    case 6: run<Fused, 6>(b); break;
    case 7: run<Fused, 7>(b); break;
    default: run<Fused, 8>(b); break;
  }
}

/// Panels p … p+P−1 (four entries each, the last `tail` entries short when tail < 4) of a packed
/// row: P independent chains of updates, so that each step's latency overlaps the others'.
template <bool Fused, int P>
inline void row_panels(const PackedRowCatchUp& r, std::size_t p, std::size_t tail) {
  __m256d v[P];
#pragma GCC unroll 4
  for (int q = 0; q < P; ++q) {
    double* const at = r.v + kLanes * (p + static_cast<std::size_t>(q));
    v[q] = (q + 1 == P && tail < kLanes) ? tail_entry(tail).load(at) : _mm256_loadu_pd(at);
  }
  const std::size_t panel_stride = r.ne * kLanes;
  const double* const b0p = r.bpack0 + p * panel_stride;
  for (std::size_t s = 0; s < r.nsteps; ++s) {
    const std::size_t t = r.steps[s].t;
    const __m256d a0 = _mm256_set1_pd(r.arow[r.stride * t]);
    if (r.steps[s].pair != 0) {
      const __m256d a1 = _mm256_set1_pd(r.arow[r.stride * (t + 1)]);
      const double* const b1p = r.bpack1 + p * panel_stride;
#pragma GCC unroll 4
      for (int q = 0; q < P; ++q) {
        const std::size_t at = static_cast<std::size_t>(q) * panel_stride + t * kLanes;
        const __m256d b0 = _mm256_loadu_pd(b0p + at);
        const __m256d b1 = _mm256_loadu_pd(b1p + at);
        if constexpr (Fused) {
          v[q] = _mm256_fnmadd_pd(b1, a1, _mm256_fnmadd_pd(b0, a0, v[q]));
        } else {
          v[q] = _mm256_sub_pd(v[q], _mm256_add_pd(_mm256_mul_pd(b1, a1), _mm256_mul_pd(b0, a0)));
        }
      }
    } else {
#pragma GCC unroll 4
      for (int q = 0; q < P; ++q) {
        const __m256d b0 =
            _mm256_loadu_pd(b0p + static_cast<std::size_t>(q) * panel_stride + t * kLanes);
        if constexpr (Fused) {
          v[q] = _mm256_fnmadd_pd(b0, a0, v[q]);
        } else {
          v[q] = _mm256_sub_pd(v[q], _mm256_mul_pd(b0, a0));
        }
      }
    }
  }
#pragma GCC unroll 4
  for (int q = 0; q < P; ++q) {
    double* const at = r.v + kLanes * (p + static_cast<std::size_t>(q));
    if (q + 1 == P && tail < kLanes) {
      tail_entry(tail).store(at, v[q]);
    } else {
      _mm256_storeu_pd(at, v[q]);
    }
  }
}

template <bool Fused>
void packed_row(const PackedRowCatchUp& r) {
  constexpr std::size_t kPanels = 4;
  const std::size_t full = r.len / kLanes;
  const std::size_t tail = r.len % kLanes;
  std::size_t p = 0;
  for (; p + kPanels <= full; p += kPanels) row_panels<Fused, kPanels>(r, p, kLanes);
  for (; p < full; ++p) row_panels<Fused, 1>(r, p, kLanes);
  if (tail != 0) row_panels<Fused, 1>(r, p, tail);
}

}  // namespace

KELVO_DEFINE_CATCH_UP_BODIES

}  // namespace kelvo::catch_up_avx2
