// The renumbering that groups the supernodes to be merged, and the relabelling of a tree after a
// postorder, which the symbolic pipeline's postorder stages also use.
//
// A postorder of an elimination tree is an equivalent ordering (same filled graph, nodes renamed),
// so after one the tree, the column counts and the fundamental supernodes of the re-permuted
// pattern are the old ones relabelled in O(n) rather than rebuilt; debug builds check this against
// a fresh computation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ordering/etree.hpp"
#include "ordering/renamed_columns.hpp"
#include "ordering/tree_workspace.hpp"
#include "sparse/csc_matrix.hpp"
#include "symbolic/pipeline_result.hpp"

namespace kelvo {

/// Arrays of n entries that the postorder stages leave behind, whose memory later stages reuse,
/// and the pattern's columns renamed by the ordering when the pattern is large.
struct SpareArrays {
  std::vector<std::uint64_t> parent;
  std::vector<std::uint64_t> post;
  std::vector<std::uint64_t> post_inv;
  std::optional<RenamedColumns> renamed;
  /// The result's perm_inv is sized but not yet written: the renumbering writes it.
  bool inverse_pending = false;
};

/// parent'[k] = post_inv[parent[post[k]]]: the tree in the postordered numbering. `storage` is an
/// array no longer needed (or empty) whose memory receives the parents.
EliminationTree relabel_tree(const EliminationTree& tree, std::span<const std::uint64_t> post,
                             std::span<const std::uint64_t> post_inv,
                             std::vector<std::uint64_t>&& storage = {});

/// Debug builds confirm that a relabelled tree (and column counts) are those of the pattern.
void check_relabelled(const SymbolicPipelineResult& r);

/// The renumbering for supernode merging: a grouped postorder of the tree puts every marked child
/// right before its parent. Since it is a postorder, the tree, column counts and fundamental
/// supernodes of the renumbered pattern are the old ones relabelled. The pattern has not been
/// permuted yet on this path (the column counts were read through the permutation): it is permuted
/// once, from the full pattern or its renamed columns, by the final permutation, whether or not the
/// grouping moves a column. Arrays that die on the way lend their memory: the keyed postorder's
/// arrays and the ordering's tree (in `spare`) take the fundamental supernodes (the tree's array
/// keeps the supernode of each column), whose starts (room for n) then take the new order; the old
/// order takes the relabelled tree, and the workspace serves the grouped postorder and then the
/// renaming of the supernodes.
void renumber_by_relabelling(std::uint64_t amalgamation_cols, SymbolicPipelineResult& out,
                             const SymmetricPattern& full, TreeWorkspace& workspace,
                             SpareArrays& spare);

}  // namespace kelvo
