// The number of nonzeros in each column of the Cholesky factor L, without forming L.
//
// For every row i the columns of L that row i reaches form a subtree of the elimination tree (the
// row subtree); its leaves are found in one postordered pass, and the overlaps of consecutive
// leaves are removed at their least common ancestors, found through path-compressed ancestor
// links. Summing the per-node corrections up the tree gives the counts. Close to linear in n plus
// the number of entries.
#pragma once

#include <cstdint>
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

}  // namespace kelvo
