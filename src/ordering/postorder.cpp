// Postorders of an elimination tree. The plain one is an explicit-stack walk over children lists
// in index order. The keyed and grouped ones place every node directly: with each node's children
// list in visiting order and its subtree size known, a node's subtree occupies the positions
// right after those of its earlier siblings' subtrees, and the node itself comes last in its own
// range. Parents have larger indices than their children, so one downward pass over the indices
// places every parent before its children are needed. Children lists start in index order and are
// sorted by their key (subtree size, then index; the grouped order puts unmarked children first).
#include "ordering/postorder.hpp"

#include <algorithm>

#include "base/require.hpp"

namespace kelvo {

namespace {

/// Children lists in visiting order, and the roots in visiting order.
struct VisitOrder {
  EtreeChildren children;
  std::vector<std::uint64_t> roots;
};

/// Emits the nodes of every tree in `visit.roots` order, each node after its children, which are
/// descended into in their list order.
std::vector<std::uint64_t> walk(const VisitOrder& visit, std::uint64_t n) {
  std::vector<std::uint64_t> post;
  post.reserve(n);
  std::vector<std::uint64_t> stack;
  // cursor[v]: the next position in v's children list to descend into.
  std::vector<std::uint64_t> cursor(visit.children.ptr.begin(),
                                    visit.children.ptr.end() - (n > 0 ? 1 : 0));
  for (const std::uint64_t root : visit.roots) {
    stack.push_back(root);
    while (!stack.empty()) {
      const std::uint64_t v = stack.back();
      if (cursor[v] < visit.children.ptr[v + 1]) {
        stack.push_back(visit.children.child[cursor[v]++]);
      } else {
        post.push_back(v);
        stack.pop_back();
      }
    }
  }
  KELVO_REQUIRE(post.size() == n, "postorder: the parent links do not form a forest");
  return post;
}

/// Children lists shorter than this are sorted by insertion.
constexpr std::uint64_t kInsertionSortMax = 32;

/// Node indices and subtree sizes below this bound fit a packed 64-bit sort key.
constexpr std::uint64_t kPackedKeyLimit = std::uint64_t{1} << 31;

/// The tree as the placement needs it, in 32-bit entries when the order allows (half the memory
/// the passes stream through): the children lists in index order (list p is
/// child[ptr[p] .. ptr[p+1])), the subtree sizes and the roots in index order. The four arrays
/// share one buffer: every node is either a child or a root, so children and roots together take
/// n entries, laid out as ptr (n + 1), size (n), child, roots.
template <typename Index>
struct PlacementTree {
  Index* ptr = nullptr;
  Index* size = nullptr;
  Index* child = nullptr;
  Index* roots = nullptr;
  std::uint64_t n_roots = 0;
  TreeShape shape;
};

/// Builds the children lists and subtree sizes in two passes over the parents. Parents are larger
/// than their children, so increasing order completes each subtree's size before it is added to
/// the parent's.
template <typename Index>
PlacementTree<Index> placement_tree(const EliminationTree& tree, TreeWorkspace& workspace) {
  const std::uint64_t n = tree.n;
  KELVO_REQUIRE(tree.parent.size() == n, "postorder: the tree has no parent for every node");
  PlacementTree<Index> t;
  // Raw pointers in locals: the loops store into Index arrays, which the compiler would otherwise
  // not keep apart from the tree's own bookkeeping and reload it at every step.
  const std::uint64_t* const parent = tree.parent.data();
  Index* const ptr = workspace.take<Index>(3 * n + 1);
  Index* const size = ptr + n + 1;
  std::fill(ptr, ptr + n + 1, Index{0});
  std::fill(size, size + n, Index{1});
  std::uint64_t n_roots = 0;
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t p = parent[j];
    if (p == kNoParent) {
      ++n_roots;
      continue;
    }
    KELVO_REQUIRE(p > j && p < n, "postorder: a parent must lie above its child and below n");
    ++ptr[p];
    size[p] += size[j];
  }
  // ptr[p] becomes the end of list p; filling from the last child down moves it to the start.
  // On the way, ptr[p] is p's child count.
  Index running = 0;
  std::uint64_t leaves = 0, branching = 0;
  for (std::uint64_t p = 0; p < n; ++p) {
    leaves += ptr[p] == 0 ? 1 : 0;
    branching += ptr[p] >= 2 ? 1 : 0;
    running += ptr[p];
    ptr[p] = running;
  }
  t.shape = TreeShape{leaves, branching};
  ptr[n] = running;
  Index* const child = size + n;
  Index* const roots = child + running;
  t.ptr = ptr;
  t.size = size;
  t.child = child;
  t.roots = roots;
  t.n_roots = n_roots;
  for (std::uint64_t j = n; j-- > 0;) {
    if (parent[j] != kNoParent) {
      child[--ptr[parent[j]]] = static_cast<Index>(j);
    } else {
      roots[--n_roots] = static_cast<Index>(j);
    }
  }
  return t;
}

/// Sorts a list of distinct nodes, given in increasing index order, by `before` (a strict order).
/// Long lists (a node with many leaf children, the roots of a wide forest) are sorted through
/// `key(v)`, a 64-bit number that orders as `before` does, when `packed` says the keys fit:
/// sorting plain numbers avoids the scattered reads of the comparator.
template <typename Index, typename Before, typename Key>
void sort_nodes(Index* first, Index* last, Before before, Key key, bool packed,
                std::vector<std::uint64_t>& scratch) {
  const auto m = static_cast<std::uint64_t>(last - first);
  if (m <= kInsertionSortMax) {
    for (Index* k = first + 1; k < last; ++k) {
      const Index v = *k;
      Index* q = k;
      for (; q > first && before(v, *(q - 1)); --q) *q = *(q - 1);
      *q = v;
    }
    return;
  }
  if (!packed) {
    std::sort(first, last, before);
    return;
  }
  constexpr std::uint64_t kIndexMask = kPackedKeyLimit - 1;
  scratch.resize(m);
  std::uint64_t least_class = UINT64_MAX;
  for (std::uint64_t k = 0; k < m; ++k) {
    scratch[k] = key(first[k]);
    least_class = std::min(least_class, scratch[k] >> 31);
  }
  // Lists arrive in index order, so the nodes of the least key class (above the index bits) are
  // already in key order and go first as they are; only the others are sorted. A node with many
  // children mostly has leaves, which form that class.
  std::uint64_t head = 0;
  std::uint64_t rest = 0;
  for (std::uint64_t k = 0; k < m; ++k) {
    if (scratch[k] >> 31 == least_class) {
      first[head++] = static_cast<Index>(scratch[k] & kIndexMask);
    } else {
      scratch[rest++] = scratch[k];
    }
  }
  std::sort(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(rest));
  for (std::uint64_t k = 0; k < rest; ++k) {
    first[head + k] = static_cast<Index>(scratch[k] & kIndexMask);
  }
}

/// The postorder whose roots are visited in the order `root_before` and children lists in the
/// order `child_before` (strict orders on nodes, given the subtree sizes), placed directly from
/// the subtree sizes into `result`, whose arrays are reused. `root_key` and `child_key` are the
/// packed keys of those orders: (key bits << 31) | node.
template <typename Index, typename RootBefore, typename ChildBefore, typename RootKey,
          typename ChildKey>
void place_postorder(const EliminationTree& tree, RootBefore root_before, ChildBefore child_before,
                     RootKey root_key, ChildKey child_key, Postorder& result,
                     TreeWorkspace& workspace, TreeShape* shape = nullptr) {
  const std::uint64_t n = tree.n;
  // Subtree sizes are at most n, so both fit 31 bits together with the node index.
  const bool packed = n < kPackedKeyLimit;
  std::vector<std::uint64_t> scratch;
  PlacementTree<Index> t = placement_tree<Index>(tree, workspace);
  if (shape != nullptr) *shape = t.shape;
  const Index* const size = t.size;
  const auto roots_before = [&](Index a, Index b) { return root_before(size, a, b); };
  const auto children_before = [&](Index a, Index b) { return child_before(size, a, b); };
  const auto roots_key = [&](Index v) { return root_key(size, v); };
  const auto children_key = [&](Index v) { return child_key(size, v); };
  Index* const roots_end = t.roots + t.n_roots;
  sort_nodes(t.roots, roots_end, roots_before, roots_key, packed, scratch);
  result.post.resize(n);
  result.post_inv.resize(n);
  std::uint64_t* const post_inv = result.post_inv.data();
  // post_inv[v] = the last position of v's range; its range starts size[v] - 1 earlier.
  std::uint64_t next = 0;
  for (const Index* r = t.roots; r < roots_end; ++r) {
    next += size[*r];
    post_inv[*r] = next - 1;
  }
  Index* const child = t.child;
  const Index* const ptr = t.ptr;
  for (std::uint64_t p = n; p-- > 0;) {
    Index* const first = child + ptr[p];
    Index* const last = child + ptr[p + 1];
    if (last - first > 1) sort_nodes(first, last, children_before, children_key, packed, scratch);
    next = post_inv[p] + 1 - size[p];
    for (const Index* c = first; c < last; ++c) {
      next += size[*c];
      post_inv[*c] = next - 1;
    }
  }
  std::uint64_t* const post = result.post.data();
  for (std::uint64_t v = 0; v < n; ++v) post[post_inv[v]] = v;
}

/// Roots and children by increasing subtree size, ties in index order.
struct BySize {
  template <typename Index>
  bool operator()(const Index* size, Index a, Index b) const {
    return size[a] != size[b] ? size[a] < size[b] : a < b;
  }
};

struct BySizeKey {
  template <typename Index>
  std::uint64_t operator()(const Index* size, Index v) const {
    return (std::uint64_t{size[v]} << 31) | v;
  }
};

template <typename Index>
void keyed_into(const EliminationTree& tree, Postorder& out, TreeWorkspace& workspace,
                TreeShape* shape) {
  place_postorder<Index>(tree, BySize{}, BySize{}, BySizeKey{}, BySizeKey{}, out, workspace, shape);
}

template <typename Index>
void grouped_into(const EliminationTree& tree, std::span<const std::uint8_t> marks,
                  Postorder& out) {
  // Children: unmarked before marked, each part by increasing size. Roots: by size alone.
  const auto unmarked_first = [marks](const Index* size, Index a, Index b) {
    if ((marks[a] != 0) != (marks[b] != 0)) return marks[a] == 0;
    return BySize{}(size, a, b);
  };
  const auto unmarked_first_key = [marks](const Index* size, Index v) {
    return (std::uint64_t{marks[v] != 0} << 62) | BySizeKey{}(size, v);
  };
  TreeWorkspace workspace;
  place_postorder<Index>(tree, BySize{}, unmarked_first, BySizeKey{}, unmarked_first_key, out,
                         workspace);
}

}  // namespace

std::vector<std::uint64_t> etree_postorder(const EliminationTree& tree) {
  VisitOrder visit{etree_children(tree), {}};
  for (std::uint64_t j = 0; j < tree.n; ++j) {
    if (!tree.has_parent(j)) visit.roots.push_back(j);
  }
  return walk(visit, tree.n);
}

Postorder postorder_by_key(const EliminationTree& tree) {
  Postorder out;
  postorder_by_key_into(tree, out);
  return out;
}

void postorder_by_key_into(const EliminationTree& tree, Postorder& out) {
  TreeWorkspace workspace;
  postorder_by_key_into(tree, out, workspace);
}

void postorder_by_key_into(const EliminationTree& tree, Postorder& out, TreeWorkspace& workspace,
                           TreeShape* shape) {
  if (tree.n < std::uint64_t{UINT32_MAX}) {
    keyed_into<std::uint32_t>(tree, out, workspace, shape);
  } else {
    keyed_into<std::uint64_t>(tree, out, workspace, shape);
  }
}

Postorder postorder_grouped(const EliminationTree& tree, std::span<const std::uint8_t> marks) {
  Postorder out;
  postorder_grouped_into(tree, marks, out);
  return out;
}

void postorder_grouped_into(const EliminationTree& tree, std::span<const std::uint8_t> marks,
                            Postorder& out) {
  KELVO_REQUIRE(marks.size() == tree.n, "postorder_grouped: marks length differs from the tree");
  if (tree.n < std::uint64_t{UINT32_MAX}) {
    grouped_into<std::uint32_t>(tree, marks, out);
  } else {
    grouped_into<std::uint64_t>(tree, marks, out);
  }
}

}  // namespace kelvo
