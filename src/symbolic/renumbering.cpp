// The renumbering for supernode merging and the relabelling of trees after a postorder.
#include "symbolic/renumbering.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "base/large_array.hpp"
#include "base/require.hpp"
#include "ordering/column_counts.hpp"
#include "ordering/postorder.hpp"
#include "sparse/pattern_permutation.hpp"
#include "symbolic/supernodes.hpp"

namespace kelvo {

namespace {

// True when the grouped postorder of the tree is the identity, so that the renumbering changes
// nothing. The tree comes out of the keyed postorder, which lists every node's children by
// increasing subtree size with ties in node order: its own keyed postorder is the identity, and the
// grouped one differs from it only by moving marked children after their unmarked siblings (roots
// keep their order whatever their marks). So the order stands exactly when no node has a marked
// child before an unmarked one; the children of a node appear in increasing node order.
// That is decided per fundamental supernode, whose columns share one mark (`marks`, one per
// supernode): inside a supernode every column is the only child of the next, so only a
// supernode's last column can have siblings, and its parent starts the parent supernode (a column
// that continues a supernode has a single child, the column before it). The supernodes' last
// columns come in the order of the supernodes. Bit 1 of a supernode's mark records a marked child
// seen; the bits are cleared again before returning.
bool grouping_keeps_order(const FundamentalSupernodes& fs, std::vector<std::uint8_t>& marks) {
  constexpr std::uint8_t kMarkedChildSeen = 2;
  bool keeps = true;
  for (std::uint64_t s = 0; s < fs.parents.size() && keeps; ++s) {
    const std::uint64_t p = fs.parents[s];
    if (p == kNoParent) continue;
    if ((marks[s] & 1) != 0) {
      marks[p] |= kMarkedChildSeen;
    } else if ((marks[p] & kMarkedChildSeen) != 0) {
      keeps = false;
    }
  }
  for (std::uint8_t& m : marks) m &= 1;
  return keeps;
}

#ifndef NDEBUG
// The renumbering's marks per column from those of the fundamental supernodes (for the checks of
// debug builds).
std::vector<std::uint8_t> column_marks(const FundamentalSupernodes& fs,
                                       std::span<const std::uint8_t> supernode_marks,
                                       std::uint64_t n) {
  std::vector<std::uint8_t> marks(n, 0);
  for (std::uint64_t s = 0; s < supernode_marks.size(); ++s) {
    if (supernode_marks[s] == 0) continue;
    // Most supernodes are a column or two: a plain loop beats a fill call per supernode.
    std::uint8_t* const first = marks.data() + fs.starts[s];
    for (std::uint64_t k = 0; k < fs.sizes[s]; ++k) first[k] = 1;
  }
  return marks;
}
#endif

// The grouped postorder of a tree numbered in its own keyed postorder (as grouping_keeps_order
// explains): each node's children, in index order, already come by increasing subtree size, so the
// grouped order only moves the marked children after the unmarked ones, both groups keeping index
// order, and the roots keep their places. Every subtree is the range of indices ending at its
// root, and a child's subtree goes right after its earlier siblings' of its group within its
// parent's range (the marked group after all unmarked siblings). It is placed per fundamental
// supernode (`marks`, one per supernode, share their columns' mark): a supernode's columns form a
// chain that ends its subtree's range, and the supernodes that are children of its first column
// (only that column can have several) are its children in supernode order, as grouping_keeps_order
// explains. One upward pass finds the subtree sizes in columns and each child's offset in its
// group; parents have larger indices than their children, so one downward pass then places every
// supernode and its columns, with neither children lists nor sorting. Sizes and offsets are kept in
// `Index` (32 bits when the order allows). The order goes to `post`, the positions to `post_inv`
// (n entries each).
template <typename Index>
void grouped_postorder_of_keyed([[maybe_unused]] const EliminationTree& tree,
                                const FundamentalSupernodes& fs,
                                std::span<const std::uint8_t> marks, std::span<std::uint64_t> post,
                                std::span<std::uint64_t> post_inv, TreeWorkspace& workspace) {
  const std::uint64_t count = fs.starts.size();
  const std::uint64_t* const parent = fs.parents.data();
  const std::uint64_t* const first_col = fs.starts.data();
  const std::uint64_t* const cols = fs.sizes.data();
  // size[s]: the columns of s's subtree. taken[2p + m]: the columns of the children of p in group
  // m (0 unmarked, 1 marked) seen so far; one slot chosen by the mark keeps the pass branch-free.
  // pos[s]: s's offset within its group, then the last position of its range.
  Index* const sz = workspace.take<Index>(4 * count);
  Index* const tk = sz + count;
  Index* const pos = tk + 2 * count;
  for (std::uint64_t s = 0; s < count; ++s) sz[s] = static_cast<Index>(cols[s]);
  std::fill(tk, tk + 2 * count, Index{0});
  for (std::uint64_t s = 0; s < count; ++s) {
    const std::uint64_t p = parent[s];
    if (p == kNoParent) continue;
    const std::uint64_t slot = 2 * p + (marks[s] != 0 ? 1 : 0);
    pos[s] = tk[slot];
    tk[slot] += sz[s];
    sz[p] += sz[s];
  }
  for (std::uint64_t s = count; s-- > 0;) {
    const std::uint64_t p = parent[s];
    std::uint64_t last = first_col[s] + cols[s] - 1;
    if (p != kNoParent) {
      const std::uint64_t parent_first = std::uint64_t{pos[p]} + 1 - sz[p];
      const std::uint64_t group_first = marks[s] != 0 ? tk[2 * p] : 0;
      last = parent_first + group_first + pos[s] + sz[s] - 1;
    }
    pos[s] = static_cast<Index>(last);
    const std::uint64_t at = last + 1 - cols[s];
    for (std::uint64_t t = 0; t < cols[s]; ++t) {
      post[at + t] = first_col[s] + t;
      post_inv[first_col[s] + t] = at + t;
    }
  }
#ifndef NDEBUG
  const Postorder check = postorder_grouped(tree, column_marks(fs, marks, tree.n));
  KELVO_REQUIRE(std::ranges::equal(check.post, post),
                "symbolic_pipeline: grouped placement differs from the grouped postorder");
#endif
}

std::uint64_t grouped_index_bytes(std::uint64_t n) noexcept {
  return n < std::uint64_t{UINT32_MAX} ? sizeof(std::uint32_t) : sizeof(std::uint64_t);
}

void grouped_postorder_of_keyed(const EliminationTree& tree, const FundamentalSupernodes& fs,
                                std::span<const std::uint8_t> marks, std::span<std::uint64_t> post,
                                std::span<std::uint64_t> post_inv, TreeWorkspace& workspace) {
  if (grouped_index_bytes(tree.n) == sizeof(std::uint32_t)) {
    grouped_postorder_of_keyed<std::uint32_t>(tree, fs, marks, post, post_inv, workspace);
  } else {
    grouped_postorder_of_keyed<std::uint64_t>(tree, fs, marks, post, post_inv, workspace);
  }
}

}  // namespace

EliminationTree relabel_tree(const EliminationTree& tree, std::span<const std::uint64_t> post,
                             std::span<const std::uint64_t> post_inv,
                             std::vector<std::uint64_t>&& storage) {
  EliminationTree out;
  out.n = tree.n;
  out.parent = std::move(storage);
  base::resize_for_overwrite(out.parent, tree.n);
  for (std::uint64_t k = 0; k < tree.n; ++k) {
    const std::uint64_t p = tree.parent[post[k]];
    out.parent[k] = p == kNoParent ? kNoParent : post_inv[p];
  }
  return out;
}

void check_relabelled([[maybe_unused]] const SymbolicPipelineResult& r) {
#ifndef NDEBUG
  const EliminationTree fresh = elimination_tree(r.pattern);
  KELVO_REQUIRE(fresh.parent == r.etree.parent,
                "symbolic_pipeline: relabelled tree differs from the tree of the pattern");
  KELVO_REQUIRE(col_counts(r.pattern, fresh) == r.col_counts,
                "symbolic_pipeline: relabelled column counts differ from those of the pattern");
  if (r.fundamental) {
    const FundamentalSupernodes f = fundamental_supernodes(r.etree, r.col_counts);
    KELVO_REQUIRE(
        f.starts == r.fundamental->starts && f.sizes == r.fundamental->sizes &&
            f.parents == r.fundamental->parents,
        "symbolic_pipeline: renamed fundamental supernodes differ from those of the tree");
  }
#endif
}

void renumber_by_relabelling(std::uint64_t amalgamation_cols, SymbolicPipelineResult& out,
                             const SymmetricPattern& full, TreeWorkspace& workspace,
                             SpareArrays& spare) {
  FundamentalSupernodes fs;
  fs.starts = std::move(spare.post);
  fs.sizes = std::move(spare.post_inv);
  fundamental_supernodes_into(out.etree, out.col_counts, fs, spare.parent);
  std::vector<std::uint8_t> supernode_marks;
  // When every fundamental supernode is small, every one with a parent is marked by the small
  // rule, so no unmarked child can follow a marked one and the grouped order is the keyed one:
  // the marks need not be computed. Low-fill matrices come here with one column per supernode.
  const bool all_small =
      std::ranges::all_of(fs.sizes, [&](std::uint64_t size) { return size < amalgamation_cols; });
  const bool kept =
      all_small ||
      !renumber_supernode_marks(fs, out.col_counts, amalgamation_cols, supernode_marks) ||
      grouping_keeps_order(fs, supernode_marks);
#ifndef NDEBUG
  if (all_small) renumber_supernode_marks(fs, out.col_counts, amalgamation_cols, supernode_marks);
  if (kept) {
    const Postorder po = postorder_grouped(out.etree, column_marks(fs, supernode_marks, out.n));
    for (std::uint64_t k = 0; k < out.n; ++k) {
      KELVO_REQUIRE(po.post[k] == k, "symbolic_pipeline: grouped postorder moves a column");
    }
  }
#endif
  if (kept) {
    out.fundamental = std::move(fs);
    if (spare.inverse_pending) {
      for (std::uint64_t k = 0; k < out.n; ++k) out.perm_inv[out.perm[k]] = k;
    }
  } else {
    const std::uint64_t supernodes = fs.starts.size();
    // The grouped order and its inverse are read within this step only, as are the old
    // supernodes' parents. When the workspace holds both orders and, past them, the placement's
    // scratch and then a copy of those parents with the supernodes' ranks, they all take it
    // (faulted in already), and the old parents' array takes the renamed starts: no fresh memory.
    const std::uint64_t n = out.n;
    const std::span<std::byte> buffer = workspace.buffer();
    const std::uint64_t rest_bytes =
        std::max(4 * supernodes * grouped_index_bytes(n), 2 * supernodes * sizeof(std::uint64_t));
    const bool lent = buffer.size() / sizeof(std::uint64_t) / 2 >= n &&
                      buffer.size() - 2 * n * sizeof(std::uint64_t) >= rest_bytes;
    std::vector<std::uint64_t> post_storage;
    std::vector<std::uint64_t> post_inv_storage;
    std::span<std::uint64_t> post;
    std::span<std::uint64_t> post_inv;
    TreeWorkspace rest;
    TreeWorkspace* scratch = &workspace;
    if (lent) {
      std::uint64_t* const words = ::new (static_cast<void*>(buffer.data())) std::uint64_t[2 * n];
      post = std::span<std::uint64_t>(words, n);
      post_inv = std::span<std::uint64_t>(words + n, n);
      rest = TreeWorkspace::over(buffer.subspan(2 * n * sizeof(std::uint64_t)));
      scratch = &rest;
    } else {
      base::resize_for_overwrite(post_inv_storage, n);
      base::resize_for_overwrite(post_storage, n);
      post = post_storage;
      post_inv = post_inv_storage;
    }
    grouped_postorder_of_keyed(out.etree, fs, supernode_marks, post, post_inv, *scratch);
    std::vector<std::uint64_t> perm = std::move(fs.starts);
    base::resize_for_overwrite(perm, out.n);
    for (std::uint64_t k = 0; k < out.n; ++k) {
      perm[k] = out.perm[post[k]];
      out.perm_inv[perm[k]] = k;
    }
    std::swap(out.perm, perm);
    // The old order takes the relabelled tree, and the old tree's memory the relabelled counts
    // (fresh memory would be faulted in page by page).
    EliminationTree relabelled = relabel_tree(out.etree, post, post_inv, std::move(perm));
    std::vector<std::uint64_t> counts = std::move(out.etree.parent);
    out.etree = std::move(relabelled);
    base::resize_for_overwrite(counts, out.n);
    for (std::uint64_t k = 0; k < out.n; ++k) counts[k] = out.col_counts[post[k]];
    std::swap(out.col_counts, counts);
    // The supernodes found before the move are the same sets of columns renamed. Their old sizes,
    // the old counts and the old parents (copied into the workspace) or else the grouped
    // postorder's inverse (which has served the tree) are no longer needed: they lend their
    // memory.
    FundamentalSupernodes renamed;
    std::span<const std::uint64_t> old_parents = fs.parents;
    std::uint64_t* rank = nullptr;
    if (lent) {
      std::uint64_t* const words = scratch->take<std::uint64_t>(2 * supernodes);
      std::copy(fs.parents.begin(), fs.parents.end(), words);
      old_parents = std::span<const std::uint64_t>(words, supernodes);
      rank = words + supernodes;
      renamed.starts = std::move(fs.parents);
    } else {
      rank = scratch->take<std::uint64_t>(supernodes);
      renamed.starts = std::move(post_inv_storage);
    }
    renamed.sizes = std::move(fs.sizes);
    renamed.parents = std::move(counts);
    relabel_fundamental_supernodes(old_parents, spare.parent, post,
                                   std::span<std::uint64_t>(rank, supernodes), renamed);
    out.fundamental = std::move(renamed);
  }
  if (spare.renamed) {
    // The ordering's tree is done with (it held the pattern's column starts, see postorder_stages).
    if (out.pattern.col_ptr.capacity() <= out.n) out.pattern.col_ptr = std::move(spare.parent);
    permute_pattern_into(spare.renamed->compact(), out.perm, out.pattern,
                         {.scratch = workspace.buffer()});
    out.static_rows_storage = std::move(spare.renamed->words);
    out.static_rows_storage.clear();
  } else {
    // The tree stages are done with the workspace: it holds the permutation's work arrays.
    permute_pattern_into(full, out.perm, out.pattern,
                         {.perm_inv = out.perm_inv, .scratch = workspace.buffer()});
  }
  check_relabelled(out);
}

}  // namespace kelvo
