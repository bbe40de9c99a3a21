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

/// Children lists in index order: list p is child[ptr[p] .. ptr[p+1]).
EtreeChildren children_by_index(const EliminationTree& tree) {
  const std::uint64_t n = tree.n;
  EtreeChildren children;
  children.ptr.assign(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    if (tree.has_parent(j)) {
      KELVO_REQUIRE(tree.parent[j] < n, "postorder: index out of range");
      ++children.ptr[tree.parent[j]];
    }
  }
  // ptr[p] becomes the end of list p; filling from the last child down moves it to the start.
  std::uint64_t running = 0;
  for (std::uint64_t p = 0; p < n; ++p) {
    running += children.ptr[p];
    children.ptr[p] = running;
  }
  children.ptr[n] = running;
  children.child.resize(running);
  for (std::uint64_t j = n; j-- > 0;) {
    if (tree.has_parent(j)) children.child[--children.ptr[tree.parent[j]]] = j;
  }
  return children;
}

/// Node indices and subtree sizes below this bound fit a packed 64-bit sort key.
constexpr std::uint64_t kPackedKeyLimit = std::uint64_t{1} << 31;

/// Sorts a list of distinct nodes, given in increasing index order, by `before` (a strict order).
/// Long lists (a node with many leaf children, the roots of a wide forest) are sorted through
/// `key(v)`, a 64-bit number that orders as `before` does, when `packed` says the keys fit:
/// sorting plain numbers avoids the scattered reads of the comparator.
template <typename Before, typename Key>
void sort_nodes(std::uint64_t* first, std::uint64_t* last, Before before, Key key, bool packed,
                std::vector<std::uint64_t>& scratch) {
  const auto m = static_cast<std::uint64_t>(last - first);
  if (m <= kInsertionSortMax) {
    for (std::uint64_t* k = first + 1; k < last; ++k) {
      const std::uint64_t v = *k;
      std::uint64_t* q = k;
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
      first[head++] = scratch[k] & kIndexMask;
    } else {
      scratch[rest++] = scratch[k];
    }
  }
  std::sort(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(rest));
  for (std::uint64_t k = 0; k < rest; ++k) first[head + k] = scratch[k] & kIndexMask;
}

/// The postorder whose roots are visited in the order `root_before` and children lists in the
/// order `child_before` (strict orders on nodes), placed directly from the subtree sizes.
/// `root_key` and `child_key` are the packed keys of those orders: (key bits << 31) | node.
template <typename RootBefore, typename ChildBefore, typename RootKey, typename ChildKey>
Postorder place_postorder(const EliminationTree& tree, std::span<const std::uint64_t> size,
                          RootBefore root_before, ChildBefore child_before, RootKey root_key,
                          ChildKey child_key) {
  const std::uint64_t n = tree.n;
  // Subtree sizes are at most n, so both fit 31 bits together with the node index.
  const bool packed = n < kPackedKeyLimit;
  std::vector<std::uint64_t> scratch;
  EtreeChildren children = children_by_index(tree);
  std::vector<std::uint64_t> roots;
  for (std::uint64_t j = 0; j < n; ++j) {
    if (!tree.has_parent(j)) roots.push_back(j);
  }
  sort_nodes(roots.data(), roots.data() + roots.size(), root_before, root_key, packed, scratch);
  Postorder result{std::vector<std::uint64_t>(n), std::vector<std::uint64_t>(n)};
  // post_inv[v] = the last position of v's range; its range starts size[v] - 1 earlier.
  std::uint64_t next = 0;
  for (const std::uint64_t r : roots) {
    next += size[r];
    result.post_inv[r] = next - 1;
  }
  for (std::uint64_t p = n; p-- > 0;) {
    std::uint64_t* const first = children.child.data() + children.ptr[p];
    std::uint64_t* const last = children.child.data() + children.ptr[p + 1];
    sort_nodes(first, last, child_before, child_key, packed, scratch);
    next = result.post_inv[p] + 1 - size[p];
    for (const std::uint64_t* c = first; c < last; ++c) {
      next += size[*c];
      result.post_inv[*c] = next - 1;
    }
  }
  for (std::uint64_t v = 0; v < n; ++v) result.post[result.post_inv[v]] = v;
  return result;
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
  const std::vector<std::uint64_t> size = subtree_sizes(tree);
  const auto by_size = [&size](std::uint64_t a, std::uint64_t b) {
    return size[a] != size[b] ? size[a] < size[b] : a < b;
  };
  const auto size_key = [&size](std::uint64_t v) { return (size[v] << 31) | v; };
  return place_postorder(tree, size, by_size, by_size, size_key, size_key);
}

Postorder postorder_grouped(const EliminationTree& tree, std::span<const std::uint8_t> marks) {
  KELVO_REQUIRE(marks.size() == tree.n, "postorder_grouped: marks length differs from the tree");
  const std::vector<std::uint64_t> size = subtree_sizes(tree);
  // Children: unmarked before marked, each part by increasing size. Roots: by size alone.
  const auto by_size = [&size](std::uint64_t a, std::uint64_t b) {
    return size[a] != size[b] ? size[a] < size[b] : a < b;
  };
  const auto unmarked_first = [&](std::uint64_t a, std::uint64_t b) {
    if ((marks[a] != 0) != (marks[b] != 0)) return marks[a] == 0;
    return by_size(a, b);
  };
  const auto size_key = [&size](std::uint64_t v) { return (size[v] << 31) | v; };
  const auto unmarked_first_key = [&](std::uint64_t v) {
    return (std::uint64_t{marks[v] != 0} << 62) | size_key(v);
  };
  return place_postorder(tree, size, by_size, unmarked_first, size_key, unmarked_first_key);
}

}  // namespace kelvo
