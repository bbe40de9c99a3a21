// The symmetric sparse matrix: lower triangle, diagonal included, in compressed-column form.
//
// A valid matrix has col_ptr[0] = 0, col_ptr[n] = nnz, col_ptr non-decreasing, and in each column j
// row indices in [j, n), strictly increasing. Explicit zeros may be stored; diagonal entries may be
// missing. The upper entry A(j, i) is implied by the stored A(i, j).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/uninit_allocator.hpp"
#include "dense/matrix.hpp"
#include "error.hpp"

namespace kelvo {

struct CscMatrix {
  /// n+1 entries: column j holds positions col_ptr[j] … col_ptr[j+1]-1.
  std::vector<std::uint64_t> col_ptr;
  /// nnz entries: the row index of each stored entry.
  std::vector<std::uint64_t> row_idx;
  /// nnz entries: the value of each stored entry.
  std::vector<double> values;
  /// The order.
  std::uint64_t n = 0;

  std::uint64_t nnz() const noexcept { return row_idx.size(); }

  /// Builds a valid matrix from (row, col, value) triplets in any order; duplicates are summed and
  /// zero sums stay stored. Column indices are all checked before any row index. Finite
  /// duplicates whose sum (in input order) is not finite are refused as `InvalidInput` naming
  /// the position.
  static Result<CscMatrix> from_triplet(std::uint64_t n, std::span<const std::uint64_t> rows,
                                        std::span<const std::uint64_t> cols,
                                        std::span<const double> vals);

  /// Checks a matrix whose fields a caller filled; reports the first rule broken. Values are not
  /// inspected.
  static Result<void> validate(const CscMatrix& m);

  /// y[0 … n-1] := A·x for the full symmetric matrix; each update is a product and a separate sum
  /// (two roundings). The caller guarantees x and y hold at least n entries.
  void symv(std::span<const double> x, std::span<double> y) const;

  /// The matrix as a dense frontal matrix in `buffer`'s storage: all n·n entries zeroed, then the
  /// stored lower triangle written. Stops when n·n overflows.
  DenseMatrix to_dense_into(std::vector<double> buffer) const;
};

/// The row indices of a pattern. Every builder writes them all right after sizing the array, so
/// sizing leaves them uninitialised: on large patterns a pass of zeros would cost about as much as
/// the writes that follow it.
using PatternRows = std::vector<std::uint64_t, base::UninitAllocator<std::uint64_t>>;

/// The full pattern of a symmetric matrix, both triangles, rows strictly ascending per column.
struct SymmetricPattern {
  /// n+1 column starts in row_idx.
  std::vector<std::uint64_t> col_ptr;
  /// Row indices of both triangles; a stored diagonal entry appears once.
  PatternRows row_idx;
  /// The order.
  std::uint64_t n = 0;
};

/// The full pattern of `m`: every off-diagonal entry listed in both columns, rows ascending.
SymmetricPattern symmetric_pattern(const CscMatrix& m);

/// True when the column pointers of an order-n matrix alone (8·(n+1) bytes) cannot fit in the
/// machine's physical memory: such a dimension is refused before anything of size n is allocated.
bool dimension_exceeds_memory(std::uint64_t n) noexcept;

/// True when `bytes` exceed the machine's physical memory (false when that size is unknown): an
/// allocation of that many bytes is refused before it is tried.
bool bytes_exceed_memory(std::uint64_t bytes) noexcept;

}  // namespace kelvo
