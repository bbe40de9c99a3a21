// The column ordering computed before the sparse engine is built.
//
// An approximate-minimum-degree ordering of the pattern of BᵀB, optionally after a triangular
// pass that peels off column and row singletons and orders only the kernel they leave. The sparse
// engine picks its own pivots and reads only the record's dimension, which must match the matrix;
// the ordering's failures fail the engine's construction all the same.
#pragma once

#include <cstdint>
#include <vector>

#include "error.hpp"
#include "lu/lu_matrix.hpp"

namespace kelvo {

struct LuSymbolic {
  /// Position → column of B, every column once.
  std::vector<std::uint64_t> col_order;
  /// Column → position, the inverse of `col_order`.
  std::vector<std::uint64_t> col_order_inv;
  /// The dimension.
  std::uint64_t n = 0;
  /// The positions [kernel_start, kernel_end) of `col_order` hold the kernel; [0, n) without the
  /// triangular pass.
  std::uint64_t kernel_start = 0;
  std::uint64_t kernel_end = 0;
  /// Set when the triangular pass ran, and for n = 0.
  bool triangular = false;
};

/// What the singleton-peeling pass leaves.
struct TriangularPart {
  /// Column singletons in the order found, the kernel columns ascending, then the row singletons
  /// in the reverse of the order found.
  std::vector<std::uint64_t> col_order;
  /// Rows never eliminated, ascending (as many as kernel columns).
  std::vector<std::uint64_t> kernel_rows;
  std::uint64_t kernel_start = 0;
  std::uint64_t kernel_end = 0;
};

/// The ordering; with `triangular` the singleton pass runs first.
Result<LuSymbolic> lu_sparse_symbolic(const LuMatrix& b, bool triangular);
/// The singleton pass, then AMD on the kernel when it holds at least two columns.
Result<LuSymbolic> lu_sparse_symbolic_with_triangular(const LuMatrix& b);
/// The singleton pass over the pattern (values are not looked at); the caller guarantees n > 0.
TriangularPart find_triangular_part(const LuMatrix& b);
/// AMD on the pattern of BᵀB: "AᵀA pattern index overflow" when it outgrows 32-bit indices,
/// "malformed AᵀA pattern", or "AMD ordering failed: <kind>".
Result<std::vector<std::uint64_t>> ata_amd_order(const LuMatrix& b);
/// The record with its inverse filled in.
LuSymbolic lu_symbolic_from_perm(std::uint64_t n, std::vector<std::uint64_t> col_order,
                                 std::uint64_t kernel_start, std::uint64_t kernel_end,
                                 bool triangular);

}  // namespace kelvo
