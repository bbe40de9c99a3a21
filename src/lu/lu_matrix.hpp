// The square, unsymmetric matrix in compressed-column form that the LU engines factor.
//
// Unlike the symmetric `CscMatrix`, both triangles are stored. The matrix is validated when it is
// built and never changes afterwards. Column j's entries are the positions col_ptr[j] up to
// col_ptr[j+1]; col_ptr[0] need not be 0 nor col_ptr[n] the number of stored entries, so entries
// outside every column range may exist: they belong to no column and every product, pattern and
// elimination ignores them, but they must be finite and they count in a maximum over all values.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"

namespace kelvo {

/// One column's (row, value) pairs as `LuMatrix::from_triplet` takes them.
using LuColumnEntries = std::vector<std::pair<std::uint64_t, double>>;

class LuMatrix {
 public:
  /// Takes ownership of the arrays, or returns `InvalidInput` naming the first broken rule:
  /// "col_ptr length != m+1", "row_idx and values length mismatch", "malformed col_ptr",
  /// "row index out of range", "row indices not strictly ascending", "non-finite value".
  static Result<LuMatrix> create(std::uint64_t n, std::vector<std::uint64_t> col_ptr,
                                 std::vector<std::uint64_t> row_idx, std::vector<double> values);
  /// From n dense columns of n values each; exact zeros (±0.0) are dropped. `DimensionMismatch`
  /// for a wrong count or length, "LU basis column contains non-finite entries" for ±inf or NaN;
  /// the first failure in column order is reported.
  static Result<LuMatrix> from_columns(std::uint64_t n,
                                       std::span<const std::vector<double>> columns);
  /// From n lists of (row, value) pairs in any order; repeated rows are summed and sums that are
  /// exactly zero dropped.
  static Result<LuMatrix> from_triplet(std::uint64_t n, std::span<const LuColumnEntries> columns);

  std::uint64_t n() const noexcept { return n_; }
  /// n+1 offsets.
  std::span<const std::uint64_t> col_ptr() const noexcept { return col_ptr_; }
  /// Row of each stored entry, strictly ascending within a column.
  std::span<const std::uint64_t> row_idx() const noexcept { return row_idx_; }
  /// Value of each stored entry, all finite.
  std::span<const double> values() const noexcept { return values_; }
  /// The entries of column j as the positions [begin, end).
  std::uint64_t col_begin(std::uint64_t j) const noexcept { return col_ptr_[j]; }
  std::uint64_t col_end(std::uint64_t j) const noexcept { return col_ptr_[j + 1]; }

  /// y := B·x over the whole length of y. Columns at or beyond the length of x are left out; a y
  /// shorter than n stops with "LuMatrix::matvec: …" (a row could fall outside it).
  void matvec(std::span<const double> x, std::span<double> y) const;
  /// y := Bᵀ·x for the first min(n, len y) entries of y. An x shorter than n stops with
  /// "LuMatrix::matvec_transpose: …".
  void matvec_transpose(std::span<const double> x, std::span<double> y) const;

 private:
  LuMatrix(std::uint64_t n, std::vector<std::uint64_t> col_ptr, std::vector<std::uint64_t> row_idx,
           std::vector<double> values)
      : col_ptr_(std::move(col_ptr)),
        row_idx_(std::move(row_idx)),
        values_(std::move(values)),
        n_(n) {}

  std::vector<std::uint64_t> col_ptr_;
  std::vector<std::uint64_t> row_idx_;
  std::vector<double> values_;
  std::uint64_t n_ = 0;
};

/// The pattern of BᵀB as an adjacency with 64-bit offsets and indices.
struct LuAdjacency {
  /// n+1 offsets, the first 0.
  std::vector<std::uint64_t> xadj;
  /// Each column's neighbours, ascending; every list holds its own column.
  std::vector<std::uint64_t> adjncy;
  std::uint64_t n = 0;
};

/// Rows with more entries than this are left out of the pattern of BᵀB: max(16, ⌈10·√n⌉).
std::uint64_t lu_dense_row_limit(std::uint64_t n);

/// The pattern of BᵀB without the rows above `lu_dense_row_limit`: column c is a neighbour of j
/// when they share a kept row; every column is its own neighbour. The pattern is symmetric.
LuAdjacency lu_column_adjacency(const LuMatrix& b);

}  // namespace kelvo
