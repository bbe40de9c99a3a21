// Postorders of an elimination tree.
//
// A postorder lists every node after all of its descendants, so every subtree occupies a
// contiguous range of positions that ends with its root. Three orders serve different callers:
// the plain one (children by node number) feeds the column counts; the keyed one (children by
// increasing subtree size, the largest last) gives the symbolic analysis its column order; the
// grouped one additionally puts marked children after unmarked ones so that a marked child's
// columns end right before its parent's, where the supernode merge can join them. Ties between
// equal subtree sizes keep increasing node order, so runs repeat. All walks use explicit stacks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ordering/etree.hpp"

namespace kelvo {

/// A postorder and its inverse: post[k] is the node at position k, post_inv[node] its position.
struct Postorder {
  std::vector<std::uint64_t> post;
  std::vector<std::uint64_t> post_inv;
};

/// The plain postorder: roots, and the children of each node, in increasing node order.
std::vector<std::uint64_t> etree_postorder(const EliminationTree& tree);

/// Roots and the children of each node by increasing subtree size (stable on node order), so that
/// the largest child subtree is emitted right before its parent.
Postorder postorder_by_key(const EliminationTree& tree);

/// The same, written into `out`, whose arrays are reused (every entry is overwritten).
void postorder_by_key_into(const EliminationTree& tree, Postorder& out);

/// The same, with its work arrays taken from `workspace`. When `shape` is given, it receives the
/// tree's leaf and branching counts, which the postorder finds on its way.
void postorder_by_key_into(const EliminationTree& tree, Postorder& out, TreeWorkspace& workspace,
                           TreeShape* shape = nullptr);

/// As postorder_by_key, but each node's unmarked children (by increasing subtree size) come before
/// its marked children (by increasing subtree size). Roots are ordered by size whatever their
/// marks. `marks` holds one flag per node (non-zero = marked).
Postorder postorder_grouped(const EliminationTree& tree, std::span<const std::uint8_t> marks);

/// The same, written into `out`, whose arrays are reused (every entry is overwritten).
void postorder_grouped_into(const EliminationTree& tree, std::span<const std::uint8_t> marks,
                            Postorder& out);

}  // namespace kelvo
