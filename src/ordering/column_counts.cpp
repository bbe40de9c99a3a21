// Column counts of L by the row-subtree skeleton method.
//
// In a postorder, node j is a leaf of the row subtree of i (for an entry i > j of column j) exactly
// when j's subtree starts after the last leaf found for i, that is first[j] > maxfirst[i]. Each
// leaf adds one to its own delta; consecutive leaves of the same row subtree overlap from their
// least common ancestor upwards, which loses one there. Each non-leaf starts at −1 per child
// (step a) so that the final upward sums of the deltas count every column of L exactly once.
// Deltas may pass through negative values; they are kept signed.
#include "ordering/column_counts.hpp"

#include "base/require.hpp"
#include "ordering/ancestor_links.hpp"
#include "ordering/postorder.hpp"

namespace kelvo {

namespace {

/// The first descendants of the identity order when the tree is numbered in a postorder (every
/// subtree the range of indices ending at its root): the symbolic pipeline always passes such a
/// tree, and any postorder gives the same counts. Empty otherwise.
std::vector<std::uint64_t> first_if_postordered(const EliminationTree& tree) {
  const std::uint64_t n = tree.n;
  std::vector<std::uint64_t> first(n);
  std::vector<std::uint64_t> size(n, 1);
  for (std::uint64_t j = 0; j < n; ++j) first[j] = j;
  for (std::uint64_t j = 0; j < n; ++j) {
    if (j + 1 - first[j] != size[j]) return {};
    if (!tree.has_parent(j)) continue;
    const std::uint64_t p = tree.parent[j];
    if (p <= j || p >= n) return {};
    size[p] += size[j];
    if (first[j] < first[p]) first[p] = first[j];
  }
  return first;
}

/// The counts from the row-subtree skeleton, given a postorder (empty for the identity, which is
/// then not stored) and its first descendants. The per-row marks and ancestor links are kept in
/// 32 bits when the order allows: the loop is bound by scattered accesses to them. The deltas are
/// summed modulo 2^64: they pass through negative values, but every final sum is a count in 1…n,
/// so the unsigned array is the result itself.
template <typename Index>
std::vector<std::uint64_t> skeleton_counts(const SymmetricPattern& pattern,
                                           const EliminationTree& tree,
                                           std::span<const std::uint64_t> post,
                                           std::span<const std::uint64_t> first) {
  const std::uint64_t n = tree.n;
  constexpr Index kNone = static_cast<Index>(-1);
  const bool identity = post.empty();
  auto at = [&](std::uint64_t k) { return identity ? k : post[k]; };
  std::vector<std::uint64_t> delta(n, 1);
  for (std::uint64_t j = 0; j < n; ++j) {
    if (tree.has_parent(j)) delta[tree.parent[j]] = 0;
  }
  // maxfirst[i] holds the first-descendant position of i's last leaf plus one; 0 means none, which
  // compares below every position.
  std::vector<Index> maxfirst(n, 0);
  std::vector<Index> prevleaf(n, kNone);
  std::vector<Index> ancestor(n);
  for (std::uint64_t j = 0; j < n; ++j) ancestor[j] = static_cast<Index>(j);

  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t j = at(k);
    if (tree.has_parent(j)) --delta[tree.parent[j]];
    const auto first_j = static_cast<Index>(first[j] + 1);
    for (std::uint64_t p = pattern.col_ptr[j]; p < pattern.col_ptr[j + 1]; ++p) {
      const std::uint64_t i = pattern.row_idx[p];
      if (i <= j) continue;
      if (first_j <= maxfirst[i]) continue;  // not a leaf of i's row subtree
      ++delta[j];
      const Index last = prevleaf[i];
      if (last != kNone) {
        --delta[find_root_compressing(ancestor, last)];  // the least common ancestor
      }
      prevleaf[i] = static_cast<Index>(j);
      maxfirst[i] = first_j;
    }
    if (tree.has_parent(j)) ancestor[j] = static_cast<Index>(tree.parent[j]);
  }
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t j = at(k);
    if (tree.has_parent(j)) delta[tree.parent[j]] += delta[j];
  }
  return delta;
}

}  // namespace

std::vector<std::uint64_t> col_counts(const SymmetricPattern& pattern,
                                      const EliminationTree& tree) {
  const std::uint64_t n = tree.n;
  KELVO_REQUIRE(pattern.n == n, "col_counts: pattern and tree differ in order");
  if (n == 0) return {};
  std::vector<std::uint64_t> first = first_if_postordered(tree);
  std::vector<std::uint64_t> post;
  if (first.empty()) {
    post = etree_postorder(tree);
    first = first_descendants(tree, post);
  }

  if (n < std::uint64_t{UINT32_MAX})
    return skeleton_counts<std::uint32_t>(pattern, tree, post, first);
  return skeleton_counts<std::uint64_t>(pattern, tree, post, first);
}

}  // namespace kelvo
