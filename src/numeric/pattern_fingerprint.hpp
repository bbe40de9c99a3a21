// The fingerprint of a sparsity pattern: the key under which a Solver caches its symbolic analysis.
//
// The key is (n, nnz, h) with h a SipHash-1-3 digest under two zero keys of the pattern's index
// arrays: the length of `col_ptr`, its entries, the length of `row_idx` and its entries, each as a
// little-endian 64-bit integer. Equal keys do not prove equal patterns (the Solver compares its
// stored copy entry by entry before it re-uses anything); different keys prove them different.
// The Python Solver keys its patterns the same way, so the digest is fixed to the bit.
#pragma once

#include <cstdint>
#include <span>

#include "sparse/csc_matrix.hpp"

namespace kelvo {

struct PatternKey {
  /// Order of the matrix.
  std::uint64_t n = 0;
  /// Stored entries (length of `row_idx`).
  std::uint64_t nnz = 0;
  /// SipHash-1-3 digest of the index arrays.
  std::uint64_t hash = 0;

  friend bool operator==(const PatternKey&, const PatternKey&) = default;
};

/// SipHash-1-3 with zero keys over the byte stream of the two index arrays described above.
std::uint64_t pattern_hash(std::span<const std::uint64_t> col_ptr,
                           std::span<const std::uint64_t> row_idx) noexcept;

/// (n, nnz, pattern_hash) of a matrix; its values play no part.
PatternKey pattern_fingerprint(const CscMatrix& a) noexcept;

}  // namespace kelvo
