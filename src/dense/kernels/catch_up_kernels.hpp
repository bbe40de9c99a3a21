// The kernel that brings a few columns of a front up to date with several pivots at once: for
// every entry (i, c) of the block, in pivot order, the terms of the elimination update kernels
// (update_kernels.hpp) with the column's weights,
//   1×1 pivot t:          v ← v − L(i, t)·w0[c][t]                 (fused: fma(−w0, L(i, t), v))
//   2×2 pair t, t+1:      v ← v − (w0[c][t]·L(i, t) + w1[c][t]·L(i, t+1))
//                                               (fused: fma(−w1, L(i, t+1), fma(−w0, L(i, t), v)))
// so each entry ends with the bits that one `axpy_minus_unroll4` / `axpy2_minus_unroll4` call per
// pivot and column would leave. The entries stay in registers while the pivots stream past them,
// instead of being loaded and stored once per pivot.
//
// The entry point checks its arguments, then runs the AVX2 body when the processor allows, else
// the portable one; both give the same bits. No allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo {

/// One update of a catch-up: pivot t alone, or the pair t, t+1 when `pair` is set.
struct CatchUpStep {
  std::uint32_t t = 0;
  std::uint32_t pair = 0;
};

/// The rows row_begin … row_end−1 of the `ncols` front columns c0, c0+1, … (leading dimension
/// `stride`, data `a`); every column is present in every row of the range, so row_begin ≥
/// c0 + ncols − 1. Pivot t's L column is `l` + stride·t; column j's weights for pivot t are
/// w0[j·wstride + t] (and w1[j·wstride + t] for the second column of a pair).
struct CatchUpBlock {
  double* a = nullptr;
  std::size_t stride = 0;
  std::size_t c0 = 0;
  std::size_t ncols = 0;
  std::size_t row_begin = 0;
  std::size_t row_end = 0;
  const double* l = nullptr;
  const CatchUpStep* steps = nullptr;
  std::size_t nsteps = 0;
  const double* w0 = nullptr;
  const double* w1 = nullptr;
  std::size_t wstride = 0;
};

/// The most columns one call takes.
inline constexpr std::size_t CATCH_UP_MAX_COLUMNS = 8;

/// Applies every step of `b`, in order, to every entry of its block. Stops with
/// "catch_up_columns: …" when the block has no column, more than CATCH_UP_MAX_COLUMNS, or a row
/// range that starts above its last column.
void catch_up_columns(const CatchUpBlock& b, bool fused);

/// Entries v[0 … len) of one row r in consecutive columns c0, c0+1, …, whose weights the packed
/// Schur update has packed (`bpack0`/`bpack1` of `PackBuffers`, 4-column panels from column c0,
/// `ne` pivots): column c0 + 4p + j's weights for pivot t lie at (p·ne + t)·4 + j. The row's own
/// L entry for pivot t is arow[stride·t].
struct PackedRowCatchUp {
  double* v = nullptr;
  std::size_t len = 0;
  const double* bpack0 = nullptr;
  const double* bpack1 = nullptr;
  std::size_t ne = 0;
  const double* arow = nullptr;
  std::size_t stride = 0;
  const CatchUpStep* steps = nullptr;
  std::size_t nsteps = 0;
};

/// Applies every step of `r`, in order, to each of its entries with the row kernels' arithmetic
/// (row_kernels.hpp), the weights read from the packing instead of formed again per entry:
///   1×1 pivot t:     v ← v − b0·a0                    (fused: fma(−b0, a0, v))
///   2×2 pair t, t+1: v ← v − (b1·a1 + b0·a0)          (fused: fma(−b1, a1, fma(−b0, a0, v)))
/// with a0 = arow[stride·t], a1 = arow[stride·(t+1)]; the packing forms b0 and b1 exactly as the
/// row kernels do, so the bits are theirs.
void catch_up_packed_row(const PackedRowCatchUp& r, bool fused);

// Defines the exported bodies in a variant unit from its own templates columns<Fused> and
// packed_row<Fused>.
#define KELVO_DEFINE_CATCH_UP_BODIES                                      \
  void columns_minus(const CatchUpBlock& b, bool fused) noexcept {        \
    if (fused) {                                                          \
      columns<true>(b);                                                   \
    } else {                                                              \
      columns<false>(b);                                                  \
    }                                                                     \
  }                                                                       \
  void packed_row_minus(const PackedRowCatchUp& r, bool fused) noexcept { \
    if (fused) {                                                          \
      packed_row<true>(r);                                                \
    } else {                                                              \
      packed_row<false>(r);                                               \
    }                                                                     \
  }

namespace catch_up_portable {
void columns_minus(const CatchUpBlock& b, bool fused) noexcept;
void packed_row_minus(const PackedRowCatchUp& r, bool fused) noexcept;
}  // namespace catch_up_portable

namespace catch_up_avx2 {
void columns_minus(const CatchUpBlock& b, bool fused) noexcept;
void packed_row_minus(const PackedRowCatchUp& r, bool fused) noexcept;
}  // namespace catch_up_avx2

}  // namespace kelvo
