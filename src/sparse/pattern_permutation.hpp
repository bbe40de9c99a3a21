// The permutation of a symmetric pattern, P·A·Pᵀ, through one entry point.
//
// `permute_pattern_into` writes the pattern of A permuted by perm into a pattern whose arrays it
// reuses. It reads A's pattern whole, or as compact 32-bit columns already renamed once (the form
// the tree stages of large analyses keep), and a caller may lend it perm's inverse and work
// memory. How the result is computed (in the new column order with no sort, by renaming and
// sorting each column, or by a transposition; with 32- or 64-bit renamed indices) is chosen inside
// from the pattern's size and shape, and never shows in the result. `permute_pattern` is the same
// into a fresh pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sparse/csc_matrix.hpp"

namespace kelvo {

/// A's pattern in compact 32-bit columns, renamed once by an earlier order: A's column c is column
/// position[c] here, its rows renamed by `position` as well and held in no particular order. The
/// caller guarantees that `position` is a permutation of 0 … n−1 and that every row is below n
/// (the columns come out of a checked renaming).
struct CompactColumns {
  /// The order.
  std::uint64_t n = 0;
  /// n + 1 column starts in `rows`.
  const std::uint32_t* ptr = nullptr;
  /// The renamed rows, column after column.
  const std::uint32_t* rows = nullptr;
  /// n entries: the column here of each column of A.
  const std::uint32_t* position = nullptr;
};

/// A's pattern as `permute_pattern_into` reads it: whole, or in compact columns, which a
/// permutation close to their renaming order (a postorder of its tree) reads nearly in sequence,
/// half the bytes of the whole pattern.
struct PatternSource {
  PatternSource(const SymmetricPattern& whole) noexcept  // NOLINT: implicit, a pattern is a source
      : whole(&whole) {}
  PatternSource(const CompactColumns& compact) noexcept  // NOLINT: implicit, as above
      : compact(compact) {}

  /// A's whole pattern, or null when it is given by `compact`.
  const SymmetricPattern* whole = nullptr;
  CompactColumns compact;
};

/// What a caller may lend the permutation: each spares work, none changes the result.
struct PermutationAids {
  /// perm's inverse (perm_inv[perm[k]] = k) when the caller holds it and guarantees it; the
  /// renaming of a whole pattern then reads it instead of building and checking one. Read only
  /// when it has n entries, and never for compact columns.
  std::span<const std::uint64_t> perm_inv = {};
  /// Work memory, aligned for 64-bit entries, its contents overwritten: with room for 2n entries
  /// of 64 bits the work arrays take no memory of their own.
  std::span<std::byte> scratch = {};
};

/// Writes the pattern of P·A·Pᵀ into `out`, whose arrays are reused: a caller that permutes
/// repeatedly hands back a pattern it no longer needs and spares the fresh allocation. perm[k] is
/// the old index of the vertex at new position k. A `perm` that is not a permutation of 0 … n−1
/// stops the operation, as do, for a whole pattern, column pointers that do not fit its rows or
/// `out` being that pattern itself.
void permute_pattern_into(PatternSource pattern, std::span<const std::uint64_t> perm,
                          SymmetricPattern& out, PermutationAids aids = {});

/// The same into a fresh pattern.
SymmetricPattern permute_pattern(const SymmetricPattern& pattern,
                                 std::span<const std::uint64_t> perm);

}  // namespace kelvo
