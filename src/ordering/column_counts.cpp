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

/// The identity order with the first descendants it gives, when the tree is numbered in a
/// postorder (every subtree the range of indices ending at its root): the symbolic pipeline
/// always passes such a tree, and any postorder gives the same counts. Empty otherwise.
struct IdentityPostorder {
  std::vector<std::uint64_t> post;
  std::vector<std::uint64_t> first;
};

IdentityPostorder identity_if_postordered(const EliminationTree& tree) {
  const std::uint64_t n = tree.n;
  IdentityPostorder out;
  out.first.resize(n);
  std::vector<std::uint64_t> size(n, 1);
  for (std::uint64_t j = 0; j < n; ++j) out.first[j] = j;
  for (std::uint64_t j = 0; j < n; ++j) {
    if (j + 1 - out.first[j] != size[j]) return {};
    if (!tree.has_parent(j)) continue;
    const std::uint64_t p = tree.parent[j];
    if (p <= j || p >= n) return {};
    size[p] += size[j];
    if (out.first[j] < out.first[p]) out.first[p] = out.first[j];
  }
  out.post.resize(n);
  for (std::uint64_t j = 0; j < n; ++j) out.post[j] = j;
  return out;
}

/// The counts from the row-subtree skeleton, given a postorder and its first descendants. The
/// per-row marks and ancestor links are kept in 32 bits when the order allows: the loop is bound
/// by scattered accesses to them.
template <typename Index>
std::vector<std::uint64_t> skeleton_counts(const SymmetricPattern& pattern,
                                           const EliminationTree& tree,
                                           std::span<const std::uint64_t> post,
                                           std::span<const std::uint64_t> first) {
  const std::uint64_t n = tree.n;
  constexpr Index kNone = static_cast<Index>(-1);
  std::vector<std::int64_t> delta(n, 1);
  for (std::uint64_t j = 0; j < n; ++j) {
    if (tree.has_parent(j)) delta[tree.parent[j]] = 0;
  }
  // maxfirst[i] holds the first-descendant position of i's last leaf plus one; 0 means none, which
  // compares below every position.
  std::vector<Index> maxfirst(n, 0);
  std::vector<Index> prevleaf(n, kNone);
  std::vector<Index> ancestor(n);
  for (std::uint64_t j = 0; j < n; ++j) ancestor[j] = static_cast<Index>(j);

  for (const std::uint64_t j : post) {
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
  for (const std::uint64_t j : post) {
    if (tree.has_parent(j)) delta[tree.parent[j]] += delta[j];
  }
  std::vector<std::uint64_t> counts(n);
  for (std::uint64_t j = 0; j < n; ++j) counts[j] = static_cast<std::uint64_t>(delta[j]);
  return counts;
}

}  // namespace

std::vector<std::uint64_t> col_counts(const SymmetricPattern& pattern,
                                      const EliminationTree& tree) {
  const std::uint64_t n = tree.n;
  KELVO_REQUIRE(pattern.n == n, "col_counts: pattern and tree differ in order");
  if (n == 0) return {};
  IdentityPostorder identity = identity_if_postordered(tree);
  const std::vector<std::uint64_t> post =
      identity.post.empty() ? etree_postorder(tree) : std::move(identity.post);
  const std::vector<std::uint64_t> first =
      identity.first.empty() ? first_descendants(tree, post) : std::move(identity.first);

  if (n < std::uint64_t{UINT32_MAX})
    return skeleton_counts<std::uint32_t>(pattern, tree, post, first);
  return skeleton_counts<std::uint64_t>(pattern, tree, post, first);
}

}  // namespace kelvo
