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
  /// zero sums stay stored. Column indices are all checked before any row index.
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

/// The pattern of P·A·Pᵀ, perm[k] = old index of the vertex at new position k. The caller
/// guarantees that perm is a permutation of 0 … n-1.
SymmetricPattern permute_pattern(const SymmetricPattern& pattern,
                                 std::span<const std::uint64_t> perm);

/// The same, written into `out` (a different object), whose arrays are reused: a caller that
/// permutes repeatedly hands back a pattern it no longer needs and spares the fresh allocation.
void permute_pattern_into(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                          SymmetricPattern& out);

/// The same, with its work arrays (at most 2n entries of 64 bits) in `scratch` (aligned for 64-bit
/// entries, its contents overwritten) when it holds them, in memory of their own otherwise: the
/// symbolic analysis lends the work memory of its tree stages.
void permute_pattern_into(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                          SymmetricPattern& out, std::span<std::byte> scratch);

/// The same for a permutation whose inverse (perm_inv[perm[k]] = k) the caller already holds and
/// guarantees: the renaming reads it instead of building and checking one of its own.
void permute_pattern_into(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                          std::span<const std::uint64_t> perm_inv, SymmetricPattern& out,
                          std::span<std::byte> scratch);

/// The same, always by renaming each old column's rows into its new column and sorting them (the
/// way permute_pattern_into takes for large patterns, which it otherwise reads in the new column
/// order). Exposed so that tests reach both ways on small patterns; the results are equal.
void permute_pattern_renaming_into(const SymmetricPattern& pattern,
                                   std::span<const std::uint64_t> perm, SymmetricPattern& out);

/// The pattern of an order-n permutation given by compact 32-bit columns that already hold it
/// up to one more renaming: column k of `out` is compact column from[k] (entries ptr[from[k]] …
/// ptr[from[k] + 1]) with each row r renamed to to[r], rows ascending. `from` and `to` are inverse
/// permutations of 0 … n−1 and every row is below n, which the caller guarantees (the compact
/// columns come out of a checked renaming). Large patterns already renamed for the tree stages are
/// permuted from their compact columns, half the bytes of the full pattern and read nearly in
/// sequence, instead of from the full pattern.
/// `cursors` (n entries of work memory, or null) lets columns that are neither too many nor too
/// long be filled in the new column order, ascending as filled, instead of renamed and sorted.
void permute_compact_pattern_into(std::uint64_t n, const std::uint32_t* ptr,
                                  const std::uint32_t* rows, const std::uint32_t* from,
                                  const std::uint32_t* to, SymmetricPattern& out,
                                  std::uint64_t* cursors = nullptr);

/// True when the column pointers of an order-n matrix alone (8·(n+1) bytes) cannot fit in the
/// machine's physical memory: such a dimension is refused before anything of size n is allocated.
bool dimension_exceeds_memory(std::uint64_t n) noexcept;

/// True when `bytes` exceed the machine's physical memory (false when that size is unknown): an
/// allocation of that many bytes is refused before it is tried.
bool bytes_exceed_memory(std::uint64_t bytes) noexcept;

}  // namespace kelvo
