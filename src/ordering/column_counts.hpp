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

/// The counts of the renamed columns' pattern in the numbering of `post`, a postorder of its
/// elimination tree (`parent`, in the columns' own numbering, as elimination_tree_into builds it):
/// counts[k] is the count of column post[k]. The columns are read in the order `post` as they are,
/// without renaming their rows. `scratch` holds at least n entries (overwritten); 4n 32-bit
/// entries of `workspace` are taken.
void col_counts_postordered_into(const RenamedColumns& columns,
                                 std::span<const std::uint64_t> parent,
                                 std::span<const std::uint64_t> post,
                                 std::span<std::uint64_t> scratch,
                                 std::vector<std::uint64_t>& counts, TreeWorkspace& workspace);

}  // namespace kelvo
