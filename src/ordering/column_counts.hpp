// The number of nonzeros in each column of the Cholesky factor L, without forming L.
//
// For every row i the columns of L that row i reaches form a subtree of the elimination tree (the
// row subtree); its leaves are found in one postordered pass, and the overlaps of consecutive
// leaves are removed at their least common ancestors, found through path-compressed ancestor
// links. Summing the per-node corrections up the tree gives the counts. Close to linear in n plus
// the number of entries.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ordering/etree.hpp"
#include "sparse/csc_matrix.hpp"

namespace kelvo {

/// count[j] = nonzeros of column j of L, the diagonal included (so every count is at least 1).
/// `pattern` is the full symmetric pattern and `tree` its own elimination tree, in the same
/// numbering; the caller guarantees that they match.
std::vector<std::uint64_t> col_counts(const SymmetricPattern& pattern, const EliminationTree& tree);

/// The same, written into `counts`, whose array is reused (every entry is overwritten).
void col_counts_into(const SymmetricPattern& pattern, const EliminationTree& tree,
                     std::vector<std::uint64_t>& counts);

/// The same, with its work arrays taken from `workspace`.
void col_counts_into(const SymmetricPattern& pattern, const EliminationTree& tree,
                     std::vector<std::uint64_t>& counts, TreeWorkspace& workspace);

/// The counts of P·A·Pᵀ read straight from the pattern of A: `perm` (position to column) and
/// `perm_inv` are a checked permutation and its inverse, and `tree` is the elimination tree of
/// P·A·Pᵀ. Equal to the counts of `permute_pattern(pattern, perm)` without building that pattern.
void col_counts_permuted_into(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                              std::span<const std::uint64_t> perm_inv, const EliminationTree& tree,
                              std::vector<std::uint64_t>& counts, TreeWorkspace& workspace);

/// The same, read from the renamed columns of P·A·Pᵀ: position j of `perm` (a checked
/// permutation, with its inverse `perm_inv`) reads column perm[j] of `columns`, and `tree` is the
/// elimination tree in the positions' numbering.
void col_counts_permuted_into(const RenamedColumns& columns, std::span<const std::uint64_t> perm,
                              std::span<const std::uint64_t> perm_inv, const EliminationTree& tree,
                              std::vector<std::uint64_t>& counts, TreeWorkspace& workspace);

}  // namespace kelvo
