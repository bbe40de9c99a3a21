// The elimination tree and the per-node facts the postorders and column counts need.
//
// The tree is built column by column: every row k < i of column i belongs to a subtree that is
// complete by then, and the root of that subtree becomes a child of i. Roots are found through
// ancestor links that are compressed along the whole path, which keeps the build close to linear
// in the number of entries.
#include "ordering/etree.hpp"

#include "base/require.hpp"
#include "ordering/ancestor_links.hpp"

namespace kelvo {

namespace {

template <typename Index>
void build_tree(const SymmetricPattern& pattern, EliminationTree& tree) {
  const std::uint64_t n = pattern.n;
  // ancestor[v]: a link toward the root of v's current subtree; a root links to itself.
  std::vector<Index> ancestor(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    ancestor[i] = static_cast<Index>(i);
    for (std::uint64_t p = pattern.col_ptr[i]; p < pattern.col_ptr[i + 1]; ++p) {
      const std::uint64_t k = pattern.row_idx[p];
      if (k >= i) break;  // rows ascend: the rest of the column lies below the diagonal
      const Index r = find_root_compressing(ancestor, static_cast<Index>(k));
      if (r != i) {
        tree.parent[r] = i;
        ancestor[r] = static_cast<Index>(i);
      }
    }
  }
}

}  // namespace

EliminationTree elimination_tree(const SymmetricPattern& pattern) {
  const std::uint64_t n = pattern.n;
  EliminationTree tree{std::vector<std::uint64_t>(n, kNoParent), n};
  if (n < std::uint64_t{UINT32_MAX}) {
    build_tree<std::uint32_t>(pattern, tree);
  } else {
    build_tree<std::uint64_t>(pattern, tree);
  }
  return tree;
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
