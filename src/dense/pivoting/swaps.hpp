// The elementary operations of pivoting on one lower-stored frontal matrix: the symmetric
// interchange of two rows and columns, the elimination of an accepted 1×1 or 2×2 pivot with an
// immediate right-looking update of the trailing lower triangle, the left-looking catch-up of one
// panel column with the panel's earlier pivots, and the copy of a lower triangle into a fresh
// square array.
//
// The front is a column-major array of order n (leading dimension n); entry (i, j), i ≥ j, lies at
// i + n·j. Only the lower triangle is read or written. `fused` selects the fused multiply-add
// kernel family for every update. The caller guarantees positions inside 0 … n−1 and an array of
// at least n·n entries; a broken contract stops with the operation's name.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kelvo {

class DeferredRowSwaps;

/// Interchanges rows and columns i and j symmetrically (the already eliminated columns to their
/// left included, so L stays in the order of `perm`) and the `perm` entries i and j.
///
/// With `deferred` given and deferring the interchanges of this front (a, n), the row interchange
/// in the columns left of its boundary is recorded there instead of done. Nothing but this
/// argument decides it: without it every interchange is eager.
void sym_swap(std::span<double> a, std::uint64_t n, std::uint64_t i, std::uint64_t j,
              std::span<std::uint64_t> perm, DeferredRowSwaps* deferred = nullptr);

/// sym_swap(i, j) on a front whose row max(i, j) has newer values for columns from … max(i, j)−1
/// (from ≤ min(i, j)) in `row` (column c at row[c − from]) than the front holds: the row's entries
/// land where the interchange puts them, taken from `row`, in one pass along it instead of a
/// store into the row and a swap that reads it again.
///
/// With `counts` given (one entry per column), the entries of column min(i, j) between the two
/// lines move into row max(i, j) only in the columns m whose count is nonzero; the others are left
/// as they were, for a caller that keeps them elsewhere. `deferred` as for `sym_swap`.
void sym_swap_with_row(std::span<double> a, std::uint64_t n, std::uint64_t i, std::uint64_t j,
                       std::span<std::uint64_t> perm, std::uint64_t from,
                       std::span<const double> row, const std::uint8_t* counts = nullptr,
                       DeferredRowSwaps* deferred = nullptr);

/// Defers the row interchanges of sym_swap in the finished L columns 0 … first_col−1 of one front.
/// Done eagerly, each interchange touches two entries in every one of those columns, n·8 bytes
/// apart, so a pass costs a cache line and a page-table walk per column; applied in batches,
/// column by column, the same moves cost far less, and applied to a copy of each column as it is
/// made, nearly nothing. Each recorded interchange keeps the boundary it skipped, so the boundary
/// may move right without applying the record. The front factorization makes one for its front,
/// passes it to every interchange it makes (`sym_swap`'s `deferred`), and reads none of those
/// columns before `flush` or its copies. Interchanges on any other array stay eager, and so does
/// every interchange made without it.
class DeferredRowSwaps {
 public:
  DeferredRowSwaps(std::span<double> a, std::uint64_t n);
  DeferredRowSwaps(const DeferredRowSwaps&) = delete;
  DeferredRowSwaps& operator=(const DeferredRowSwaps&) = delete;

  /// Applies the recorded interchanges, in order, to the columns they skipped.
  void flush();
  /// Moves the deferral boundary to column c (flushing first when interchanges are recorded).
  void defer_left_of(std::uint64_t c);
  /// Moves the deferral boundary right to column c and keeps the record: the interchanges
  /// recorded so far still skip only the columns left of the boundary they were recorded at.
  /// A boundary left of the current one goes by `defer_left_of`.
  void extend_to(std::uint64_t c);
  /// Applies to `col`, a copy of column c indexed by row, the recorded interchanges that skipped
  /// column c, in order: the copy then holds what column c would after `flush`.
  void apply_to_copy(std::uint64_t c, std::span<double> col) const;
  /// Forgets the record without applying it (its columns were copied with `apply_to_copy`).
  void discard() { swaps_.clear(); }
  std::size_t recorded() const { return swaps_.size(); }
  /// Whether this scope defers the interchanges of the front (a, n).
  bool matches(std::span<const double> a, std::uint64_t n) const {
    return a.data() == a_.data() && n == n_;
  }

  /// Used by sym_swap: the first column to swap eagerly, after recording the pair (p, q), p < q.
  /// An interchange with p left of `first_col` flushes the record and runs eagerly.
  std::uint64_t record(std::uint64_t p, std::uint64_t q);

 private:
  /// An interchange of rows p < q that skipped columns 0 … bound−1. Bounds never decrease along
  /// the record, so the interchanges that skipped a column form a suffix of it.
  struct Recorded {
    std::uint64_t p;
    std::uint64_t q;
    std::uint64_t bound;
  };
  /// The first recorded interchange that skipped column c.
  std::size_t first_skipping(std::uint64_t c) const;

  std::span<double> a_;
  std::uint64_t n_ = 0;
  std::uint64_t first_col_ = 0;
  std::vector<Recorded> swaps_;
};

/// Eliminates the 1×1 pivot d = (k, k): the column below becomes l = a·(1/d) and every trailing
/// column c loses (l_ck·d)·l from row c down. A zero pivot (NaN is not zero) changes nothing.
void eliminate_1x1(std::span<double> a, std::uint64_t n, std::uint64_t k, bool fused);

/// The first half of `eliminate_1x1`: the column below a nonzero pivot becomes L. Returns whether
/// the trailing update is owed (d ≠ 0 and k < n−1); when it is not, nothing changed.
bool scale_1x1_column(std::span<double> a, std::uint64_t n, std::uint64_t k);

/// The first half of `eliminate_2x2`: rows k+2 … n−1 of columns k, k+1 become L (the rows times
/// D⁻¹). Returns whether the trailing update is owed (det ≠ 0 and k+2 < n); when it is not,
/// nothing changed.
bool scale_2x2_rows(std::span<double> a, std::uint64_t n, std::uint64_t k, double d11, double d21,
                    double d22);

/// Eliminates the 2×2 pivot on columns k, k+1 with the block [[d11, d21], [d21, d22]] given by
/// the caller (which may have shifted its diagonal). A zero determinant changes nothing.
void eliminate_2x2(std::span<double> a, std::uint64_t n, std::uint64_t k, bool fused, double d11,
                   double d21, double d22);

/// Brings column j (rows j … n−1) up to date with the panel's pivots at columns k0 … k0+npiv−1:
/// `panel_d` holds their D diagonal in panel order, `subdiag` (indexed by front column) marks a
/// 2×2 pair by its nonzero off-diagonal. The last panel position is always a 1×1 pivot.
void apply_panel_pivots(std::span<double> a, std::uint64_t n, std::uint64_t k0, std::uint64_t npiv,
                        std::uint64_t j, std::span<const double> panel_d,
                        std::span<const double> subdiag, bool fused);

/// A new m×m array holding the lower triangle of `src` (leading dimension m); the strict upper
/// triangle is zero.
std::vector<double> copy_lower_square(std::span<const double> src, std::uint64_t m);

}  // namespace kelvo
