// Supernode detection, relaxed merging, delay capacities and the renumbering that prepares merges.
//
// Everything works on the elimination tree and the column counts in a postordered numbering, in
// which every subtree and every supernode is a contiguous range of columns. Fundamental
// supernodes are maximal chains of columns with nested structure; `find_supernodes` then merges a
// child into its parent when both are small or the parent is a one-column chain link, so that
// fronts are not too small; `compute_delay_capacities` bounds the delayed columns each front may
// receive. The renumbering step reorders the tree so that the children destined to merge end
// right before their parents, which the merge requires.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ordering/etree.hpp"
#include "sparse/csc_matrix.hpp"
#include "symbolic/symbolic_types.hpp"

namespace kelvo {

/// Fundamental supernodes in column order.
struct FundamentalSupernodes {
  /// First column of each supernode.
  std::vector<std::uint64_t> starts;
  /// Number of columns of each supernode.
  std::vector<std::uint64_t> sizes;
  /// The supernode holding the tree parent of the supernode's last column; kNoParent for a root.
  std::vector<std::uint64_t> parents;
};

/// The number of children of every node of the tree.
std::vector<std::uint64_t> child_counts(const EliminationTree& tree);

/// Column i joins the supernode of column i−1 when parent[i−1] = i, i has exactly one child and
/// col_counts[i] + 1 = col_counts[i−1].
FundamentalSupernodes fundamental_supernodes(const EliminationTree& tree,
                                             std::span<const std::uint64_t> col_counts);

/// The same into `fs`, whose arrays and `scratch` (a work array of n entries) are reused for their
/// memory only: a caller with arrays it no longer needs spares their allocations.
void fundamental_supernodes_into(const EliminationTree& tree,
                                 std::span<const std::uint64_t> col_counts,
                                 FundamentalSupernodes& fs, std::vector<std::uint64_t>& scratch);

/// The same with the tree's child counts already computed (consumed: their array is reused).
FundamentalSupernodes fundamental_supernodes(const EliminationTree& tree,
                                             std::span<const std::uint64_t> col_counts,
                                             std::vector<std::uint64_t>&& children);

/// The fundamental supernodes of a tree and counts renamed by `post` (new position → old column),
/// a postorder of that tree: a postorder keeps each supernode's columns together and in order (a
/// one-child node comes right after its child, whatever the order of the other subtrees), so these
/// are the old supernodes renamed, listed by their new first columns, exactly what
/// fundamental_supernodes finds on the relabelled tree and counts. Of the old supernodes it needs
/// only their `parents` and the supernode of every old column, `supernode_of` (the scratch
/// fundamental_supernodes_into leaves behind); `rank` is a work array of at least as many entries
/// as supernodes; `out`'s arrays are reused for their memory.
void relabel_fundamental_supernodes(std::span<const std::uint64_t> parents,
                                    std::span<const std::uint64_t> supernode_of,
                                    std::span<const std::uint64_t> post,
                                    std::span<std::uint64_t> rank, FundamentalSupernodes& out);

/// The automatic renumbering decision: on when at least 5% of the non-leaf nodes branch (have two
/// or more children); off for an empty tree or one of leaves only.
bool renumber_auto_pick(const EliminationTree& tree);

/// The same from the tree's child counts (one per node).
bool renumber_auto_pick(std::span<const std::uint64_t> children);

/// The same from the leaf and branching counts of a tree of n nodes.
bool renumber_auto_pick(const TreeShape& shape, std::uint64_t n);

/// The marks of the renumbering step: the columns of every fundamental supernode that the merge
/// pass will want to join into its parent (small: both fewer than `amalgamation_cols` columns;
/// chain: a one-column parent whose count is one below the supernode's last). Empty when no column
/// is marked, otherwise one flag per column.
std::vector<std::uint8_t> renumber_marks(const EliminationTree& tree,
                                         std::span<const std::uint64_t> col_counts,
                                         std::uint64_t amalgamation_cols);

/// The same from the fundamental supernodes of the tree and counts, already computed.
std::vector<std::uint8_t> renumber_marks(const FundamentalSupernodes& fs,
                                         std::span<const std::uint64_t> col_counts,
                                         std::uint64_t amalgamation_cols);

/// The same marks given per fundamental supernode (one flag each, written into `marks`) rather
/// than per column. Returns whether any is set.
bool renumber_supernode_marks(const FundamentalSupernodes& fs,
                              std::span<const std::uint64_t> col_counts,
                              std::uint64_t amalgamation_cols, std::vector<std::uint8_t>& marks);

/// What a renumbering replaces in the symbolic pipeline.
struct RenumberResult {
  /// Position to matrix index.
  std::vector<std::uint64_t> perm;
  /// Matrix index to position.
  std::vector<std::uint64_t> perm_inv;
  /// The full pattern permuted by `perm`.
  SymmetricPattern pattern;
  /// The elimination tree of `pattern`.
  EliminationTree tree;
  /// The column counts of `pattern` with `tree`.
  std::vector<std::uint64_t> col_counts;
};

/// The renumbering step: reorders the renumber_marks columns by postorder_grouped so that they end
/// right before their parent, and recomputes the tree and counts of the permuted pattern. Returns
/// nothing when no column is marked.
/// `tree`, `col_counts` and `perm` are in the current (postordered) numbering; `full_pattern` is
/// the unpermuted full symmetric pattern of the matrix.
std::optional<RenumberResult> renumber_for_merging(const EliminationTree& tree,
                                                   std::span<const std::uint64_t> col_counts,
                                                   std::span<const std::uint64_t> perm,
                                                   const SymmetricPattern& full_pattern,
                                                   std::uint64_t amalgamation_cols);

/// The relaxed supernodes in increasing order of first column, with their front row counts and
/// children; delay capacities are left unbounded. `options.renumber` must already be decided
/// (absent counts as off): the merge pass visits supernodes in decreasing order when it is on.
std::vector<SymbolicSupernode> find_supernodes(const EliminationTree& tree,
                                               std::span<const std::uint64_t> col_counts,
                                               const SymbolicOptions& options);

/// The same from the fundamental supernodes of the tree and counts, already computed (consumed).
std::vector<SymbolicSupernode> find_supernodes(FundamentalSupernodes&& fs, std::uint64_t n,
                                               std::span<const std::uint64_t> col_counts,
                                               const SymbolicOptions& options);

/// find_supernodes followed by compute_delay_capacities, in fewer passes over the supernodes.
/// `scratch`, memory the caller no longer needs (contents left unspecified), serves as the pass's
/// work arrays when it holds two entries per fundamental supernode; they are allocated otherwise.
std::vector<SymbolicSupernode> supernodes_with_capacities(FundamentalSupernodes&& fs,
                                                          std::uint64_t n,
                                                          std::span<const std::uint64_t> col_counts,
                                                          const SymbolicOptions& options,
                                                          std::span<std::uint64_t> scratch = {});

/// Sets every record's delay capacity: min(max(3·nrow, 4096 − nrow), columns of its proper
/// descendants), saturating. The caller guarantees children precede parents.
void compute_delay_capacities(std::span<SymbolicSupernode> supernodes);

}  // namespace kelvo
