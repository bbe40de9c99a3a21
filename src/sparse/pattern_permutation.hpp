// The permutations of a symmetric pattern, P·A·Pᵀ: for a caller with or without the inverse
// permutation, with or without lent work memory, and from the compact 32-bit columns of the
// analysis. Every variant gives the same pattern; which way it is computed is internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sparse/csc_matrix.hpp"

namespace kelvo {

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

}  // namespace kelvo
