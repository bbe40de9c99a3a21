// Column counts of L by the row-subtree skeleton method.
//
// In a postorder, node j is a leaf of the row subtree of i (for an entry i > j of column j) exactly
// when j's subtree starts after the last leaf found for i, that is first[j] > maxfirst[i]. Each
// leaf adds one to its own delta; consecutive leaves of the same row subtree overlap from their
// least common ancestor upwards, which loses one there. Each non-leaf starts at −1 per child
// (step a) so that the upward sums of the deltas (each node's added to its parent as soon as the
// node is complete) count every column of L exactly once.
// Deltas may pass through negative values on the way.
#include "ordering/column_counts.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "base/large_array.hpp"
#include "base/require.hpp"
#include "ordering/permuted_columns.hpp"
#include "ordering/postorder.hpp"

namespace kelvo {

namespace {

/// The first descendants (first[j] + 1, in 32 bits when the order allows) of the identity order
/// when the tree is numbered in a postorder (every subtree the range of indices ending at its
/// root): the symbolic pipeline always passes such a tree, and any postorder gives the same
/// counts. Written into `first1`; false when the tree is not so numbered. The subtree sizes are
/// accumulated in `size` (n entries, each 1 on entry), complete when the answer is true.
template <typename Index>
bool first_if_postordered(const EliminationTree& tree, Index* first1, std::uint64_t* size) {
  const std::uint64_t n = tree.n;
  for (std::uint64_t j = 0; j < n; ++j) first1[j] = static_cast<Index>(j + 1);
  for (std::uint64_t j = 0; j < n; ++j) {
    if (j + 2 - first1[j] != size[j]) return false;
    if (!tree.has_parent(j)) continue;
    const std::uint64_t p = tree.parent[j];
    if (p <= j || p >= n) return false;
    size[p] += size[j];
    if (first1[j] < first1[p]) first1[p] = first1[j];
  }
  return true;
}

/// The counts from the row-subtree skeleton into `delta` (n entries, holding 1 for each leaf and 0
/// for every other node on entry), given a postorder (empty for the identity, which is then not
/// stored) and its first descendants plus one. The row states and ancestor links are kept in 32
/// bits when the order allows: the loop is bound by scattered accesses to them. A row's state is
/// kept as a pair in `row` (2n entries, written here) so that a row costs one miss: row[2i] holds
/// the first-descendant position of the row's last leaf plus one (0 means none, which compares
/// below every position), row[2i + 1] that leaf (or "none"). The deltas are
/// summed modulo 2^64: they pass through negative values, but every final sum is a count in 1…n,
/// so the unsigned array is the result itself.
/// Column j holds the rows `columns.name(columns.rows[p])` for p in `columns.bounds(j)`; the order
/// of a column's rows does not matter (each row's state and the least common ancestors found are
/// the same).
template <typename Index, typename Columns>
void skeleton_counts(const Columns& columns, const EliminationTree& tree,
                     std::span<const std::uint64_t> post, const Index* first1, Index* ancestor,
                     Index* row, std::uint64_t* delta) {
  const std::uint64_t n = tree.n;
  constexpr Index kNone = static_cast<Index>(-1);
  const bool identity = post.empty();
  auto at = [&](std::uint64_t k) { return identity ? k : post[k]; };
  const std::uint64_t* const parent = tree.parent.data();
  for (std::uint64_t i = 0; i < n; ++i) {
    row[2 * i] = 0;
    row[2 * i + 1] = kNone;
  }
  // A walk ends at the least common ancestor, a node not yet reached, which must link to itself.
  for (std::uint64_t j = 0; j < n; ++j) ancestor[j] = static_cast<Index>(j);

  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t j = at(k);
    const Index first_j = first1[j];
    const auto [begin, end] = columns.bounds(j);
    for (std::uint64_t p = begin; p < end; ++p) {
      const std::uint64_t i = columns.name(columns.rows[p]);
      if (i <= j) continue;
      Index* const s = row + 2 * i;
      if (first_j <= s[0]) continue;  // not a leaf of i's row subtree
      ++delta[j];
      const Index last = s[1];
      if (last != kNone) {
        // The least common ancestor: the root of the last leaf's current subtree, found with
        // path halving (any compression finds the same root).
        Index q = last;
        while (ancestor[q] != q) {
          const Index up = ancestor[ancestor[q]];
          ancestor[q] = up;
          q = up;
        }
        --delta[q];
      }
      s[1] = static_cast<Index>(j);
      s[0] = first_j;
    }
    // Node j is complete: its own leaves are counted, its children have added their counts, and
    // every least common ancestor found later lies strictly above it. Its count goes up to the
    // parent at once, together with the parent's −1 for this child.
    if (parent[j] != kNoParent) {
      delta[parent[j]] += delta[j] - 1;
      ancestor[j] = static_cast<Index>(parent[j]);
    }
  }
}

template <typename Index, typename Columns>
void counts_with(const Columns& columns, const EliminationTree& tree,
                 std::vector<std::uint64_t>& counts, TreeWorkspace& workspace) {
  const std::uint64_t n = tree.n;
  // The first descendants plus one, the skeleton's ancestor links and its row states share one
  // buffer.
  Index* const first1 = workspace.take<Index>(4 * n);
  Index* const ancestor = first1 + n;
  Index* const row = ancestor + n;
  std::vector<std::uint64_t> post;
  std::uint64_t* const delta = counts.data();
  // Every delta starts at 1 for a leaf and 0 for a node with children (step a adds the −1 per
  // child later). A postordered tree leaves its subtree sizes in the array, which tell leaves
  // apart directly.
  if (first_if_postordered(tree, first1, delta)) {
    for (std::uint64_t j = 0; j < n; ++j) delta[j] = delta[j] == 1 ? 1 : 0;
  } else {
    post = etree_postorder(tree);
    const std::vector<std::uint64_t> first = first_descendants(tree, post);
    for (std::uint64_t j = 0; j < n; ++j) first1[j] = static_cast<Index>(first[j] + 1);
    for (std::uint64_t j = 0; j < n; ++j) delta[j] = 1;
    for (std::uint64_t j = 0; j < n; ++j) {
      if (tree.has_parent(j)) delta[tree.parent[j]] = 0;
    }
  }
  skeleton_counts<Index>(columns, tree, post, first1, ancestor, row, counts.data());
}

using Bounds = std::pair<std::uint64_t, std::uint64_t>;

/// Columns longer than this find their first row below the diagonal by bisection.
constexpr std::uint64_t kBisectAbove = 32;

/// Column j of the pattern itself, from its first row below the diagonal: the rows ascend, so
/// those at or above j, which the counts skip, come first. A long column (a dense row of the
/// matrix, whose rows lie mostly above the diagonal when it is ordered late) passes over them by
/// bisection instead of reading them.
struct OwnColumns {
  const std::uint64_t* ptr;
  const std::uint64_t* rows;

  Bounds bounds(std::uint64_t j) const {
    const std::uint64_t begin = ptr[j];
    const std::uint64_t end = ptr[j + 1];
    if (end - begin <= kBisectAbove) return {begin, end};
    return {static_cast<std::uint64_t>(std::upper_bound(rows + begin, rows + end, j) - rows), end};
  }
  static std::uint64_t name(std::uint64_t r) { return r; }
};

/// Column j of P·A·Pᵀ: column perm[j] of A's pattern (or of its renamed columns, in 32 bits),
/// its rows renamed.
template <typename Offset, typename Row>
struct PermutedColumns {
  const Offset* ptr;
  const Row* rows;
  const std::uint64_t* perm;
  const std::uint64_t* perm_inv;
  std::uint64_t n;

  Bounds bounds(std::uint64_t j) const {
    prefetch_permuted_columns(ptr, rows, perm, j, n);
    const std::uint64_t c = perm[j];
    return {ptr[c], ptr[c + 1]};
  }
  std::uint64_t name(std::uint64_t r) const { return perm_inv[r]; }
};

template <typename Columns>
void counts_for(const Columns& columns, const EliminationTree& tree,
                std::vector<std::uint64_t>& counts, TreeWorkspace& workspace) {
  const std::uint64_t n = tree.n;
  // Every count starts as 1: the subtree size of a lone node, and the delta of a leaf.
  counts.assign(n, 1);
  if (n == 0) return;
  // first + 1 reaches n, so the 32-bit path needs n below the largest 32-bit value.
  if (n < std::uint64_t{UINT32_MAX}) {
    counts_with<std::uint32_t>(columns, tree, counts, workspace);
  } else {
    counts_with<std::uint64_t>(columns, tree, counts, workspace);
  }
}

}  // namespace

std::vector<std::uint64_t> col_counts(const SymmetricPattern& pattern,
                                      const EliminationTree& tree) {
  std::vector<std::uint64_t> counts;
  col_counts_into(pattern, tree, counts);
  return counts;
}

void col_counts_into(const SymmetricPattern& pattern, const EliminationTree& tree,
                     std::vector<std::uint64_t>& counts) {
  TreeWorkspace workspace;
  col_counts_into(pattern, tree, counts, workspace);
}

void col_counts_into(const SymmetricPattern& pattern, const EliminationTree& tree,
                     std::vector<std::uint64_t>& counts, TreeWorkspace& workspace) {
  const std::uint64_t n = tree.n;
  KELVO_REQUIRE(pattern.n == n, "col_counts: pattern and tree differ in order");
  KELVO_REQUIRE(tree.parent.size() == n, "col_counts: the tree has no parent for every node");
  counts_for(OwnColumns{pattern.col_ptr.data(), pattern.row_idx.data()}, tree, counts, workspace);
}

void col_counts_permuted_into(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                              std::span<const std::uint64_t> perm_inv, const EliminationTree& tree,
                              std::vector<std::uint64_t>& counts, TreeWorkspace& workspace) {
  const std::uint64_t n = tree.n;
  KELVO_REQUIRE(pattern.n == n && perm.size() == n && perm_inv.size() == n,
                "col_counts: pattern, permutation and tree differ in order");
  KELVO_REQUIRE(tree.parent.size() == n, "col_counts: the tree has no parent for every node");
  counts_for(PermutedColumns{pattern.col_ptr.data(), pattern.row_idx.data(), perm.data(),
                             perm_inv.data(), n},
             tree, counts, workspace);
}

void col_counts_postordered_into(const RenamedColumns& columns,
                                 std::span<const std::uint64_t> parent,
                                 std::span<const std::uint64_t> post,
                                 std::span<std::uint64_t> scratch,
                                 std::vector<std::uint64_t>& counts, TreeWorkspace& workspace) {
  const std::uint64_t n = columns.n;
  KELVO_REQUIRE(parent.size() == n && post.size() == n && scratch.size() >= n,
                "col_counts: columns, tree, postorder and scratch differ in order");
  base::resize_for_overwrite(counts, n);
  if (n == 0) return;
  // The skeleton of skeleton_counts, run on the nodes as the columns name them (the rows need no
  // renaming) and visited in the postorder: positions in the postorder stand for the indices of a
  // postordered numbering. Every nonzero joins a node to one of its ancestors, which comes later
  // in any topological order, so "row above column" reads the same in either numbering. A node's
  // first descendant is complete when it is visited (its subtree comes before it), and so is its
  // delta once its column is done: that is its count, written at its position (the deltas sum
  // modulo 2^64 as there). The renamed columns have fewer than 2^32 nodes: the rest is in 32 bits.
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::uint32_t* const first1 = workspace.take<std::uint32_t>(4 * n);
  std::uint32_t* const ancestor = first1 + n;
  std::uint32_t* const row = ancestor + n;
  std::uint64_t* const delta = scratch.data();
  for (std::uint64_t k = 0; k < n; ++k) {
    KELVO_REQUIRE(post[k] < n, "col_counts: postorder entry out of range");
    first1[post[k]] = static_cast<std::uint32_t>(k + 1);
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    ancestor[i] = static_cast<std::uint32_t>(i);
    row[2 * i] = 0;
    row[2 * i + 1] = kNone;
    delta[i] = 0;
  }
  const std::uint32_t* const ptr = columns.ptr();
  const std::uint32_t* const rows = columns.rows();
  std::uint64_t* const out = counts.data();
  for (std::uint64_t k = 0; k < n; ++k) {
    prefetch_permuted_columns(ptr, rows, post.data(), k, n);
    const std::uint64_t j = post[k];
    const std::uint32_t first_j = first1[j];
    // No child has lowered the first descendant: a leaf, whose delta starts at 1.
    if (first_j == k + 1) ++delta[j];
    for (std::uint32_t p = ptr[j]; p < ptr[j + 1]; ++p) {
      const std::uint32_t i = rows[p];
      if (i <= j) continue;
      std::uint32_t* const s = row + 2 * std::uint64_t{i};
      if (first_j <= s[0]) continue;
      ++delta[j];
      const std::uint32_t last = s[1];
      if (last != kNone) {
        std::uint32_t q = last;
        while (ancestor[q] != q) {
          const std::uint32_t up = ancestor[ancestor[q]];
          ancestor[q] = up;
          q = up;
        }
        --delta[q];
      }
      s[1] = static_cast<std::uint32_t>(j);
      s[0] = first_j;
    }
    out[k] = delta[j];
    const std::uint64_t p = parent[j];
    if (p != kNoParent) {
      delta[p] += delta[j] - 1;
      ancestor[j] = static_cast<std::uint32_t>(p);
      if (first_j < first1[p]) first1[p] = first_j;
    }
  }
}

}  // namespace kelvo
