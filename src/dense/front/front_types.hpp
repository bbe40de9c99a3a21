// The records that pass between the multifrontal factorization and the dense frontal kernels: the
// pivoting settings (`FrontParams`), the zero-pivot policy, the result of partially factoring one
// front (`FrontFactor`) and the scratch space one thread lends to every front it factors
// (`FrontWorkspace`, with its packing buffers `PackBuffers`). The frontal matrix itself is
// `DenseMatrix` (dense/matrix.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/line_aligned_allocator.hpp"
#include "base/zeroed_allocator.hpp"
#include "error.hpp"

namespace kelvo {

/// The storage of a front's L panel: sized without a pass of zeros, then written by the
/// factorization (by several threads on large fronts): the multipliers, the unit diagonal and the
/// zeros above it unless the storage came zeroed. A large panel comes zeroed from fresh pages, so
/// that its zeros above the diagonal cost no stores and pages holding nothing else are never
/// touched (on the largest fronts, most of the upper triangle's page faults).
using LPanelValues = std::vector<double, base::LargeZeroedAllocator<double>>;

/// The most pivots one trailing update takes; a panel never holds more, so `panel_width` is
/// bounded by it.
inline constexpr std::uint64_t MAX_N_ELIM = 128;

/// What a pivot of magnitude at most `zero_tol` becomes.
struct ZeroPivotPolicy {
  enum class Kind : std::uint64_t {
    /// The pivot is taken as an exact zero.
    Zero = 0,
    /// The factorization fails.
    Fail = 1,
    /// The pivot is replaced by `value` (with the pivot's sign rule).
    Replace = 2,
  };
  /// Which policy.
  Kind kind = Kind::Zero;
  /// `Replace`: the replacement magnitude; ignored by the other kinds.
  double value = 0.0;

  static constexpr ZeroPivotPolicy zero() noexcept { return {Kind::Zero, 0.0}; }
  static constexpr ZeroPivotPolicy fail() noexcept { return {Kind::Fail, 0.0}; }
  static constexpr ZeroPivotPolicy replace(double magnitude) noexcept {
    return {Kind::Replace, magnitude};
  }
  friend constexpr bool operator==(const ZeroPivotPolicy&, const ZeroPivotPolicy&) = default;
};
static_assert(sizeof(ZeroPivotPolicy) == 16);

/// The settings the pivoting kernels read. The solver's options record begins with exactly these
/// fields in this order, so a reference to it serves as a `FrontParams`.
struct FrontParams {
  /// A front whose order is at least this value runs the fused multiply-add kernels.
  std::optional<std::uint64_t> fused_min_rows;
  /// What a pivot of magnitude at most `zero_tol` becomes.
  ZeroPivotPolicy zero_pivot = ZeroPivotPolicy::zero();
  /// Bunch-Kaufman size ratio, (1 + √17)/8.
  double alpha = 0.6403882032022076;
  /// A pivot of magnitude at most this is a zero pivot (2^-52).
  double zero_tol = 2.220446049250313e-16;
  /// Companion of `zero_tol` (2^-104), copied into every `FrontFactor`.
  double zero_tol_sq = 4.930380657631324e-32;
  /// Floor of the 1×1 threshold test (2^-52); under the `Zero` policy a pivot at or below it
  /// marks the result as needing refinement.
  double small_pivot_tol = 2.220446049250313e-16;
  /// Companion of `small_pivot_tol` (2^-104).
  double small_pivot_tol_sq = 4.930380657631324e-32;
  /// Relative pivot threshold u.
  double pivot_threshold = 1e-8;
  /// Columns per panel of the blocked front factorization; at most `MAX_N_ELIM`.
  std::uint64_t panel_width = 64;
  /// Absolute static pivot magnitude; 0.0 switches static pivoting off.
  double static_pivot = 0.0;
  /// Run the fused multiply-add kernel family.
  bool fused_kernels = false;
  /// Set by nothing; every operation runs with it false.
  bool cached_colmax_accept = false;
  /// Let the front factorization split a large trailing update into parallel column chunks.
  bool intra_front = false;
};

/// Checks the settings where they are built: `panel_width` above `MAX_N_ELIM` would hand one
/// trailing update more pivots than it takes, so it is refused with an `InvalidInput` error
/// ("panel_width must be at most 128, got 129").
Result<void> check_front_params(const FrontParams& params);

/// The result of partially factoring one front of order `nrow` with `ncol` fully summed columns,
/// of which `nelim` were eliminated. Local order: eliminated pivots first, then the delayed
/// columns, then the rows that were never fully summed.
struct FrontFactor {
  /// Column-major `nrow` × `nelim` panel of L in local order: column c is zero above row c, 1.0 at
  /// row c, the multipliers below; for a 2×2 block at (c, c+1), (c+1, c) is 0 and (c+1, c+1) 1.0.
  LPanelValues l;
  /// Diagonal of D in elimination order (`nelim` entries; both diagonals of a 2×2 block).
  std::vector<double> d_diag;
  /// `nelim` entries: entry e is the off-diagonal of a 2×2 block at (e, e+1), otherwise 0.
  std::vector<double> d_subdiag;
  /// Local order (`nrow` entries): position → index of the row/column in the front as assembled.
  std::vector<std::uint64_t> perm;
  /// Inverse of `perm`.
  std::vector<std::uint64_t> perm_inv;
  /// Column-major `ncb` × `ncb` contribution block: lower triangle holds the Schur complement,
  /// the strict upper triangle is 0.
  std::vector<double> contrib;
  /// Order of the front.
  std::uint64_t nrow = 0;
  /// Fully summed columns offered.
  std::uint64_t ncol = 0;
  /// Pivots eliminated: local positions 0 … nelim−1.
  std::uint64_t nelim = 0;
  /// `nrow` − `nelim`.
  std::uint64_t ncb = 0;
  /// `ncol` − `nelim`: delayed columns, at local positions nelim … ncol−1.
  std::uint64_t n_del_out = 0;
  /// Eliminated pivots counted as positive eigenvalues.
  std::uint64_t pos = 0;
  /// Eliminated pivots counted as negative eigenvalues.
  std::uint64_t neg = 0;
  /// Eliminated pivots counted as zero eigenvalues.
  std::uint64_t zero = 0;
  /// 1×1 threshold failures rescued by the rook search.
  std::uint64_t rook_rescues = 0;
  /// Pivots perturbed or taken although tiny: 1×1 pivots raised to the static pivot or by the
  /// `Replace` zero-pivot policy, 2×2 blocks whose diagonal the static pivot shifted, and 1×1
  /// pivots at or below `small_pivot_tol` accepted after a rook rescue.
  std::uint64_t n_tiny = 0;
  /// 1×1 pivots accepted although they failed the threshold test.
  std::uint64_t n_threshold_fail_accepts = 0;
  /// The `zero_tol` of the settings used.
  double zero_tol = 0.0;
  /// The `zero_tol_sq` of the settings used.
  double zero_tol_sq = 0.0;
  /// A pivot was perturbed or flagged, or some entry of `l` exceeds 1e6 in magnitude.
  bool needs_refinement = false;
};

/// Packed L rows on whole cache lines: each tile's 8 rows of one pivot then fill one line, and the
/// 512-bit tile kernel loads them without spanning two lines (such loads cost it up to a fifth of
/// a random front's time, depending on where the heap put the buffer).
using PackedRows = std::vector<double, base::LineAlignedAllocator<double>>;

/// The three packing buffers of the packed Schur update; each keeps its allocation from call to
/// call, and every update that packs rebuilds their contents.
struct PackBuffers {
  /// The panel's L rows, tile by tile.
  PackedRows apack;
  /// The D-scaled L rows of the updated columns (first column of a 2×2 block, or the 1×1 pivot).
  std::vector<double> bpack0;
  /// The same for the second column of each 2×2 block; empty when the panel has none.
  std::vector<double> bpack1;
};

/// Scratch one thread lends, by exclusive reference, to every front it factors. Only the
/// allocations survive from one front to the next, never data.
struct FrontWorkspace {
  /// `nrow` entries, zeroed per front: entry c holds the off-diagonal of a 2×2 pivot starting at
  /// local position c.
  std::vector<double> subdiag;
  /// min(`ncol`, `panel_width`) entries on the blocked path: D's diagonal per panel position
  /// (0 for a zero pivot).
  std::vector<double> panel_d;
  /// The packing buffers lent to the sequential trailing updates.
  PackBuffers pack;
  /// A spent buffer whose allocation the next contribution block reuses.
  std::optional<std::vector<double>> spare_contrib;
};

}  // namespace kelvo
