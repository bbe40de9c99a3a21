// The elimination tree and the per-node facts the postorders and column counts need.
//
// The tree is built column by column: every row k < i of column i belongs to a subtree that is
// complete by then, and the root of that subtree becomes a child of i. Roots are found through
// ancestor links that are compressed along the whole path (each walk leaves its nodes linked to
// i), which keeps the build close to linear in the number of entries.
#include "ordering/etree.hpp"

#include <memory>

#include "base/require.hpp"
#include "ordering/permuted_columns.hpp"

namespace kelvo {

namespace {

/// Joins the subtree holding row r (r < i) to node i: follows the links from r and links every
/// node passed straight to i (see build_tree).
template <typename Index>
inline void join_subtree(Index* up, std::span<std::uint64_t> parent, std::uint64_t r,
                         std::uint64_t i) {
  constexpr Index kNone = static_cast<Index>(-1);
  const auto node = static_cast<Index>(i);
  for (;;) {
    const Index next = up[r];
    up[r] = node;
    if (next == kNone) {
      parent[r] = i;
      return;
    }
    if (next == node) return;
    r = next;
  }
}

/// The tree into `parent` (n entries, every one written), node by node in increasing order:
/// `rows_below(i, join)` calls join(r) for every row r < i of node i's column. A node's link
/// starts as "none" when its column is reached; following links from a row k < i ends either at a
/// node already linked to i (k's subtree was joined to i by an earlier row) or at a node without a
/// link, the root of k's subtree, which becomes a child of i. Every node passed on the way is
/// linked straight to i, the new root of their subtree: this is the whole path compression, in
/// one pass, and the parents are the same as with any other compression since the tree is unique.
/// The links are kept in 32 bits when the order allows, which halves the memory the walks scatter
/// over.
/// `up` holds n links; every link is set when its column is reached, before any walk can read it,
/// so it needs no fill.
template <typename Index, typename RowsBelow>
void build_tree_with(std::uint64_t n, std::span<std::uint64_t> parent, Index* up,
                     RowsBelow rows_below) {
  constexpr Index kNone = static_cast<Index>(-1);
  for (std::uint64_t i = 0; i < n; ++i) {
    up[i] = kNone;
    parent[i] = kNoParent;
    rows_below(i, [&](std::uint64_t r) { join_subtree<Index>(up, parent, r, i); });
  }
}

/// The tree of `pattern` in its own numbering.
template <typename Index>
void build_tree(const SymmetricPattern& pattern, std::span<std::uint64_t> parent) {
  const std::uint64_t* const ptr = pattern.col_ptr.data();
  const std::uint64_t* const rows = pattern.row_idx.data();
  const std::unique_ptr<Index[]> links = std::make_unique_for_overwrite<Index[]>(pattern.n);
  build_tree_with<Index>(pattern.n, parent, links.get(), [&](std::uint64_t i, auto&& join) {
    for (std::uint64_t p = ptr[i]; p < ptr[i + 1]; ++p) {
      if (rows[p] >= i) break;  // rows ascend: the rest of the column lies below the diagonal
      join(rows[p]);
    }
  });
}

/// The tree for the node order `perm` of the pattern's columns: node i reads column perm[i] and
/// renames its rows through the inverse order. The column's rows are no longer sorted in the new
/// numbering, so the whole column is read and the rows at or above i are skipped.
template <typename Index>
void build_permuted_tree(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                         std::span<std::uint64_t> parent, TreeWorkspace& workspace) {
  const std::uint64_t n = pattern.n;
  // The inverse order and the tree's links share one buffer.
  Index* const node_of = workspace.take<Index>(2 * n);
  for (std::uint64_t k = 0; k < n; ++k) {
    KELVO_REQUIRE(perm[k] < n, "elimination_tree: permutation entry out of range");
    node_of[perm[k]] = static_cast<Index>(k);
  }
  const std::uint64_t* const ptr = pattern.col_ptr.data();
  const std::uint64_t* const rows = pattern.row_idx.data();
  build_tree_with<Index>(n, parent, node_of + n, [&](std::uint64_t i, auto&& join) {
    prefetch_permuted_columns(ptr, rows, perm.data(), i, n);
    const std::uint64_t c = perm[i];
    for (std::uint64_t p = ptr[c]; p < ptr[c + 1]; ++p) {
      const std::uint64_t r = node_of[rows[p]];
      if (r < i) join(r);
    }
  });
}

}  // namespace

void elimination_tree_permuted_into(const SymmetricPattern& pattern,
                                    std::span<const std::uint64_t> perm, EliminationTree& tree) {
  TreeWorkspace workspace;
  elimination_tree_permuted_into(pattern, perm, tree, workspace);
}

void elimination_tree_permuted_into(const SymmetricPattern& pattern,
                                    std::span<const std::uint64_t> perm, EliminationTree& tree,
                                    TreeWorkspace& workspace) {
  const std::uint64_t n = pattern.n;
  KELVO_REQUIRE(perm.size() == n, "elimination_tree: permutation length differs from n");
  tree.n = n;
  tree.parent.resize(n);
  if (n < std::uint64_t{UINT32_MAX}) {
    build_permuted_tree<std::uint32_t>(pattern, perm, tree.parent, workspace);
  } else {
    build_permuted_tree<std::uint64_t>(pattern, perm, tree.parent, workspace);
  }
}

void elimination_tree_into(const RenamedColumns& columns, EliminationTree& tree,
                           TreeWorkspace& workspace) {
  const std::uint64_t n = columns.n;
  tree.n = n;
  tree.parent.resize(n);
  const std::uint32_t* const ptr = columns.ptr();
  const std::uint32_t* const rows = columns.rows();
  // The columns come in sequence, their rows unsorted: every row is read, those at or after i
  // skipped.
  build_tree_with<std::uint32_t>(n, tree.parent, workspace.take<std::uint32_t>(n),
                                 [&](std::uint64_t i, auto&& join) {
                                   for (std::uint32_t p = ptr[i]; p < ptr[i + 1]; ++p) {
                                     if (rows[p] < i) join(rows[p]);
                                   }
                                 });
}

EliminationTree elimination_tree(const SymmetricPattern& pattern) {
  EliminationTree tree;
  elimination_tree_into(pattern, tree);
  return tree;
}

void elimination_tree_into(const SymmetricPattern& pattern, EliminationTree& tree) {
  const std::uint64_t n = pattern.n;
  tree.n = n;
  tree.parent.resize(n);
  if (n < std::uint64_t{UINT32_MAX}) {
    build_tree<std::uint32_t>(pattern, tree.parent);
  } else {
    build_tree<std::uint64_t>(pattern, tree.parent);
  }
}

std::vector<std::uint64_t> subtree_sizes(const EliminationTree& tree) {
  std::vector<std::uint64_t> size(tree.n, 1);
  // A parent is larger than its child, so increasing order completes each subtree first.
  for (std::uint64_t j = 0; j < tree.n; ++j) {
    if (!tree.has_parent(j)) continue;
    KELVO_REQUIRE(tree.parent[j] > j && tree.parent[j] < tree.n,
                  "subtree_sizes: a parent must lie above its child and below n");
    size[tree.parent[j]] += size[j];
  }
  return size;
}

EtreeChildren etree_children(const EliminationTree& tree) {
  const std::uint64_t n = tree.n;
  EtreeChildren children;
  children.ptr.assign(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    if (!tree.has_parent(j)) continue;
    KELVO_REQUIRE(tree.parent[j] < n, "etree_children: index out of range");
    ++children.ptr[tree.parent[j] + 1];
  }
  for (std::uint64_t j = 0; j < n; ++j) children.ptr[j + 1] += children.ptr[j];
  children.child.resize(children.ptr[n]);
  std::vector<std::uint64_t> next(children.ptr.begin(), children.ptr.end() - (n > 0 ? 1 : 0));
  for (std::uint64_t j = 0; j < n; ++j) {
    if (tree.has_parent(j)) children.child[next[tree.parent[j]]++] = j;
  }
  return children;
}

std::vector<std::uint64_t> first_descendants(const EliminationTree& tree,
                                             std::span<const std::uint64_t> order) {
  KELVO_REQUIRE(order.size() == tree.n, "first_descendants: order length differs from the tree");
  std::vector<std::uint64_t> first(tree.n);
  for (std::uint64_t k = 0; k < tree.n; ++k) {
    KELVO_REQUIRE(order[k] < tree.n, "first_descendants: index out of range");
    first[order[k]] = k;
  }
  // Children come before their parents in the order, so each child's value is final when read.
  for (std::uint64_t k = 0; k < tree.n; ++k) {
    const std::uint64_t j = order[k];
    if (!tree.has_parent(j)) continue;
    const std::uint64_t p = tree.parent[j];
    KELVO_REQUIRE(p < tree.n, "first_descendants: index out of range");
    if (first[j] < first[p]) first[p] = first[j];
  }
  return first;
}

}  // namespace kelvo
