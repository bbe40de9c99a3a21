// The elimination tree of a symmetric pattern and the per-node facts derived from it.
//
// Node j of the tree is column j of the pattern; the parent of j is the first row below j that
// column j of the Cholesky factor reaches, so a parent is always larger than its child and
// increasing node order visits every child before its parent. A forest is allowed: every node
// without a parent is a root. Nothing here recurses, so a tree that is one path of n nodes works
// for any n.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "ordering/renamed_columns.hpp"
#include "ordering/tree_workspace.hpp"
#include "sparse/csc_matrix.hpp"

namespace kelvo {

/// The parent of a root; also "none" in other node-indexed arrays of the tree code.
inline constexpr std::uint64_t kNoParent = std::numeric_limits<std::uint64_t>::max();

struct EliminationTree {
  /// n entries: the parent of each node (always larger than the node), kNoParent for a root.
  std::vector<std::uint64_t> parent;
  /// The number of nodes, the order of the pattern the tree was built from.
  std::uint64_t n = 0;

  bool has_parent(std::uint64_t node) const noexcept { return parent[node] != kNoParent; }
};

/// How many nodes of a tree have no child, and how many have two children or more.
struct TreeShape {
  std::uint64_t leaves = 0;
  std::uint64_t branching = 0;
};

/// The children of every node in compressed form: the children of node j are
/// child[ptr[j]] … child[ptr[j+1]-1], in increasing node order.
struct EtreeChildren {
  /// n+1 offsets into `child`.
  std::vector<std::uint64_t> ptr;
  /// One entry per non-root node.
  std::vector<std::uint64_t> child;

  std::span<const std::uint64_t> of(std::uint64_t node) const noexcept {
    return std::span<const std::uint64_t>(child).subspan(ptr[node], ptr[node + 1] - ptr[node]);
  }
  std::uint64_t count(std::uint64_t node) const noexcept { return ptr[node + 1] - ptr[node]; }
};

/// The elimination tree of a full symmetric pattern (both triangles): for each column i, every row
/// k < i links the root of k's current subtree under i (ancestor links with full path
/// compression). Rows k >= i are ignored.
EliminationTree elimination_tree(const SymmetricPattern& pattern);

/// The same, written into `tree`, whose parent array is reused (every entry is overwritten).
void elimination_tree_into(const SymmetricPattern& pattern, EliminationTree& tree);

/// The elimination tree of P·A·Pᵀ read straight from the pattern of A: `perm` (position to
/// column, a permutation of 0 … n−1 that the caller has checked) names the column of `pattern`
/// that each node of the tree stands for. Equal to the tree of `permute_pattern(pattern, perm)`
/// without building that pattern.
void elimination_tree_permuted_into(const SymmetricPattern& pattern,
                                    std::span<const std::uint64_t> perm, EliminationTree& tree);

/// The same, with its work arrays taken from `workspace`.
void elimination_tree_permuted_into(const SymmetricPattern& pattern,
                                    std::span<const std::uint64_t> perm, EliminationTree& tree,
                                    TreeWorkspace& workspace);

/// The elimination tree of the renamed columns' pattern, in their numbering, with its links taken
/// from `workspace`.
void elimination_tree_into(const RenamedColumns& columns, EliminationTree& tree,
                           TreeWorkspace& workspace);

/// The number of nodes in each node's subtree, itself included.
std::vector<std::uint64_t> subtree_sizes(const EliminationTree& tree);

/// The children lists of the tree, each in increasing node order.
EtreeChildren etree_children(const EliminationTree& tree);

/// For each node, the smallest position in `order` held by a node of its subtree. The caller
/// guarantees that `order` lists every node once with children before parents (a postorder).
std::vector<std::uint64_t> first_descendants(const EliminationTree& tree,
                                             std::span<const std::uint64_t> order);

}  // namespace kelvo
