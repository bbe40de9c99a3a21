// Postorders of an elimination tree, all by one explicit-stack walk over children lists that are
// laid out beforehand in the order each variant wants. Sorting children by subtree size is a
// counting sort over all nodes (sizes are at most n), stable on node order, after which every
// node is appended to its parent's list: each list comes out sorted by size without a per-node
// sort, and equal sizes keep increasing node order.
#include "ordering/postorder.hpp"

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

/// The nodes sorted by increasing subtree size, equal sizes in increasing node order.
std::vector<std::uint64_t> nodes_by_subtree_size(const EliminationTree& tree) {
  const std::uint64_t n = tree.n;
  const std::vector<std::uint64_t> size = subtree_sizes(tree);
  std::vector<std::uint64_t> start(n + 2, 0);
  for (std::uint64_t j = 0; j < n; ++j) ++start[size[j] + 1];
  for (std::uint64_t s = 0; s + 1 < start.size(); ++s) start[s + 1] += start[s];
  std::vector<std::uint64_t> sorted(n);
  for (std::uint64_t j = 0; j < n; ++j) sorted[start[size[j]]++] = j;
  return sorted;
}

/// Children lists filled from `sequence`: each node is appended to its parent's list in the order
/// it appears. `sequence` lists every non-root node exactly once (roots are skipped).
EtreeChildren children_in_sequence(const EliminationTree& tree,
                                   std::span<const std::uint64_t> sequence) {
  const std::uint64_t n = tree.n;
  EtreeChildren children;
  children.ptr.assign(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    if (tree.has_parent(j)) {
      KELVO_REQUIRE(tree.parent[j] < n, "postorder: index out of range");
      ++children.ptr[tree.parent[j] + 1];
    }
  }
  for (std::uint64_t j = 0; j < n; ++j) children.ptr[j + 1] += children.ptr[j];
  children.child.resize(children.ptr[n]);
  std::vector<std::uint64_t> next(children.ptr.begin(), children.ptr.end() - (n > 0 ? 1 : 0));
  for (const std::uint64_t j : sequence) {
    if (tree.has_parent(j)) children.child[next[tree.parent[j]]++] = j;
  }
  return children;
}

std::vector<std::uint64_t> roots_in_sequence(const EliminationTree& tree,
                                             std::span<const std::uint64_t> sequence) {
  std::vector<std::uint64_t> roots;
  for (const std::uint64_t j : sequence) {
    if (!tree.has_parent(j)) roots.push_back(j);
  }
  return roots;
}

Postorder with_inverse(std::vector<std::uint64_t> post) {
  Postorder result{std::move(post), std::vector<std::uint64_t>(0)};
  result.post_inv.resize(result.post.size());
  for (std::uint64_t k = 0; k < result.post.size(); ++k) result.post_inv[result.post[k]] = k;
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
  const std::vector<std::uint64_t> by_size = nodes_by_subtree_size(tree);
  const VisitOrder visit{children_in_sequence(tree, by_size), roots_in_sequence(tree, by_size)};
  return with_inverse(walk(visit, tree.n));
}

Postorder postorder_grouped(const EliminationTree& tree, std::span<const std::uint8_t> marks) {
  KELVO_REQUIRE(marks.size() == tree.n, "postorder_grouped: marks length differs from the tree");
  const std::vector<std::uint64_t> by_size = nodes_by_subtree_size(tree);
  // Unmarked nodes first, then marked ones, each part still by increasing size: appended to their
  // parents' lists in this sequence, every list gets its unmarked children before its marked ones.
  std::vector<std::uint64_t> grouped;
  grouped.reserve(tree.n);
  for (const std::uint64_t j : by_size) {
    if (marks[j] == 0) grouped.push_back(j);
  }
  for (const std::uint64_t j : by_size) {
    if (marks[j] != 0) grouped.push_back(j);
  }
  const VisitOrder visit{children_in_sequence(tree, grouped), roots_in_sequence(tree, by_size)};
  return with_inverse(walk(visit, tree.n));
}

}  // namespace kelvo
