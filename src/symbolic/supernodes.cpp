// Fundamental and relaxed supernodes, delay capacities, and the renumbering that prepares merges.
//
// Input trust: the tree and column counts come from the symbolic pipeline in a postordered
// numbering, so a fundamental supernode's columns are contiguous and a parent always has a larger
// index than its child. Lengths are checked once; indices taken from the tree are trusted.
#include "symbolic/supernodes.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/large_array.hpp"
#include "base/require.hpp"
#include "base/saturate.hpp"
#include "ordering/ancestor_links.hpp"
#include "ordering/column_counts.hpp"
#include "ordering/postorder.hpp"
#include "sparse/pattern_permutation.hpp"

namespace kelvo {

namespace {

/// The automatic renumbering is on when at least this share of the non-leaf nodes branch.
constexpr double kBranchingShareForRenumber = 0.05;
/// Merges into a root supernode are limited to n / this many columns on large matrices…
constexpr std::uint64_t kRootMergeDivisor = 20;
/// …and never beyond this many columns…
constexpr std::uint64_t kRootMergeMaxCols = 2048;
/// …for matrices of at least this order.
constexpr std::uint64_t kRootMergeMinOrder = 1024;
/// Delay budget: a front may take delayed columns up to the larger of this times its rows…
constexpr std::uint64_t kDelayRowsFactor = 3;
/// …and this constant minus its rows, never more than its proper descendants own.
constexpr std::uint64_t kDelayFloorBudget = 4096;

/// The relaxed-merge working state: per fundamental supernode its current first column, column
/// count and front rows, and a link toward the supernode it was merged into (itself for a
/// survivor), followed with path compression.
struct MergeState {
  std::vector<std::uint64_t> start;
  std::vector<std::uint64_t> size;
  /// Both written for a supernode before they are read for it.
  std::span<std::uint64_t> rows;
  std::span<std::uint64_t> merged_into;
};

/// Tries to merge supernode s into the survivor holding its parent, by the rules of the merge pass.
/// True when it merged. Inlined into the merge loops, which call it for every supernode.
[[gnu::always_inline]] inline bool try_merge(MergeState& st, const FundamentalSupernodes& fs,
                                             std::span<const std::uint64_t> col_counts,
                                             std::uint64_t amalgamation_cols, std::uint64_t n,
                                             std::uint64_t s) {
  if (fs.parents[s] == kNoParent || st.merged_into[s] != s) return false;
  const std::uint64_t p = find_root_compressing(st.merged_into, fs.parents[s]);
  if (p == s || st.start[s] + st.size[s] != st.start[p]) return false;
  const bool chain = st.size[p] == 1 && col_counts[st.start[p]] + 1 == col_counts[st.start[p] - 1];
  const bool small = st.size[s] < amalgamation_cols && st.size[p] < amalgamation_cols;
  const bool blocked = n >= kRootMergeMinOrder && fs.parents[p] == kNoParent &&
                       st.size[s] + st.size[p] > std::min(n / kRootMergeDivisor, kRootMergeMaxCols);
  if (!(small || chain) || blocked) return false;
  st.merged_into[s] = p;
  st.size[p] += st.size[s];
  st.start[p] = st.start[s];
  st.rows[p] += st.size[s];
  return true;
}

/// The delay capacity of a front of `nrow` rows whose proper descendants own `below` columns.
std::uint64_t delay_capacity(std::uint64_t nrow, std::uint64_t below) {
  const std::uint64_t by_rows = std::max(base::saturating_mul(kDelayRowsFactor, nrow),
                                         base::saturating_sub(kDelayFloorBudget, nrow));
  return std::min(by_rows, below);
}

/// The relaxed supernodes (see find_supernodes); with `kCapacities` their delay capacities are set
/// as compute_delay_capacities sets them, otherwise left unbounded.
///
/// Three passes over the fundamental supernodes. The merge pass (which, running downward, also
/// sets up each supernode's state just before visiting it: it only reads supernodes above) counts
/// the survivors. A downward pass then places each survivor at its final position, counted from
/// the end, so that its parent, placed before it, is known; each record's delay capacity counts its
/// children meanwhile. An upward pass fills the children lists, each reserved at its exact length
/// when its first child arrives; every supernode is complete when it is reached (its children come
/// before it), so its subtree column count is final there: it goes up into its parent's capacity
/// field (the field, once the list is reserved, accumulates the subtree count in children order),
/// and the supernode's own capacity follows from it.
template <bool kCapacities>
std::vector<SymbolicSupernode> relaxed_supernodes(FundamentalSupernodes&& fs, std::uint64_t n,
                                                  std::span<const std::uint64_t> col_counts,
                                                  const SymbolicOptions& options,
                                                  std::span<std::uint64_t> scratch = {}) {
  if (n == 0) return {};
  KELVO_REQUIRE(col_counts.size() == n && fs.sizes.size() == fs.starts.size() &&
                    fs.parents.size() == fs.starts.size(),
                "find_supernodes: fundamental supernodes or counts differ in length");
  const std::uint64_t count = fs.starts.size();
  // The merge pass reads only the parents of the fundamental supernodes: their starts and sizes
  // become the working state.
  // The row counts and merge links take `scratch` when it holds both, one array of their own
  // otherwise (both are written for a supernode before they are read).
  std::unique_ptr<std::uint64_t[]> own;
  if (scratch.size() / 2 < count) {
    own = std::make_unique_for_overwrite<std::uint64_t[]>(2 * count);
    scratch = std::span<std::uint64_t>(own.get(), 2 * count);
  }
  MergeState st{std::move(fs.starts), std::move(fs.sizes), scratch.first(count),
                scratch.subspan(count, count)};
  const auto set_up = [&](std::uint64_t s) {
    st.rows[s] = std::max(col_counts[st.start[s]], st.size[s]);
    st.merged_into[s] = s;
  };

  // The size tests read the sizes as merged so far, so the order of the pass decides which merges
  // still pass them. After a renumbering the pass runs from the top of the tree down.
  std::uint64_t survivors = count;
  const std::uint64_t amalgamation = options.amalgamation_cols;
  if (options.renumber.value_or(false)) {
    for (std::uint64_t s = count; s-- > 0;) {
      set_up(s);
      if (try_merge(st, fs, col_counts, amalgamation, n, s)) --survivors;
    }
  } else {
    for (std::uint64_t s = 0; s < count; ++s) set_up(s);
    for (std::uint64_t s = 0; s < count; ++s) {
      if (try_merge(st, fs, col_counts, amalgamation, n, s)) --survivors;
    }
  }

  // A survivor's `start` turns into its output position and its entry of `parent_of` into its
  // parent's position (kNoParent for none).
  std::vector<std::uint64_t>& parent_of = fs.parents;
  std::vector<SymbolicSupernode> out(survivors);
  std::uint64_t pos = survivors;
  for (std::uint64_t s = count; s-- > 0;) {
    if (st.merged_into[s] != s) continue;
    SymbolicSupernode& sn = out[--pos];
    sn.first_col = st.start[s];
    sn.ncol = st.size[s];
    sn.nrow = std::max(st.rows[s], st.size[s]);
    sn.delay_capacity = 0;
    st.start[s] = pos;
    std::uint64_t parent_pos = kNoParent;
    if (parent_of[s] != kNoParent) {
      const std::uint64_t p = find_root_compressing(st.merged_into, parent_of[s]);
      if (p != s) {
        parent_pos = st.start[p];
        ++out[parent_pos].delay_capacity;
      }
    }
    parent_of[s] = parent_pos;
  }

  for (std::uint64_t s = 0; s < count; ++s) {
    if (st.merged_into[s] != s) continue;
    SymbolicSupernode& sn = out[st.start[s]];
    // Columns of its subtree: its own, plus the counts its children sent up.
    const std::uint64_t subtree = sn.children.empty() ? sn.ncol : sn.delay_capacity;
    sn.delay_capacity = kCapacities
                            ? delay_capacity(sn.nrow, base::saturating_sub(subtree, sn.ncol))
                            : kUnboundedDelayCapacity;
    if (parent_of[s] == kNoParent) continue;
    SymbolicSupernode& parent = out[parent_of[s]];
    if (parent.children.empty()) {
      parent.children.reserve(parent.delay_capacity);
      parent.delay_capacity = parent.ncol;
    }
    parent.children.push_back(st.start[s]);
    parent.delay_capacity = base::saturating_add(parent.delay_capacity, subtree);
  }
  return out;
}

/// The sizes and parent supernodes of `fs`, whose starts are set, given the supernode holding
/// each column.
void set_sizes_and_parents(const EliminationTree& tree, std::span<const std::uint64_t> supernode_of,
                           FundamentalSupernodes& fs) {
  const std::uint64_t n = tree.n;
  const std::uint64_t count = fs.starts.size();
  fs.sizes.resize(count);
  fs.parents.resize(count);
  if (count == n) {
    // Every column is a supernode of its own (as on most low-fill matrices): each is its own
    // supernode index, so the parents are the tree's.
    std::fill(fs.sizes.begin(), fs.sizes.end(), std::uint64_t{1});
    std::copy(tree.parent.begin(), tree.parent.begin() + static_cast<std::ptrdiff_t>(n),
              fs.parents.begin());
    return;
  }
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t end = k + 1 < count ? fs.starts[k + 1] : n;
    fs.sizes[k] = end - fs.starts[k];
    const std::uint64_t last = end - 1;
    fs.parents[k] = tree.has_parent(last) ? supernode_of[tree.parent[last]] : kNoParent;
  }
}

/// Whether the renumbering marks the columns of fundamental supernode s: it has a parent and
/// either both are small (fewer than `amalgamation_cols` columns) or they form a chain (a
/// one-column parent whose count is one below s's last).
bool merge_wanted(const FundamentalSupernodes& fs, std::span<const std::uint64_t> col_counts,
                  std::uint64_t amalgamation_cols, std::uint64_t s) {
  const std::uint64_t p = fs.parents[s];
  if (p == kNoParent) return false;
  const bool small = fs.sizes[s] < amalgamation_cols && fs.sizes[p] < amalgamation_cols;
  const bool chain = fs.sizes[p] == 1 &&
                     col_counts[fs.starts[p]] + 1 == col_counts[fs.starts[s] + fs.sizes[s] - 1];
  return small || chain;
}

}  // namespace

std::vector<std::uint64_t> child_counts(const EliminationTree& tree) {
  std::vector<std::uint64_t> count(tree.n, 0);
  for (std::uint64_t j = 0; j < tree.n; ++j) {
    if (tree.has_parent(j)) {
      KELVO_REQUIRE(tree.parent[j] < tree.n, "supernodes: index out of range");
      ++count[tree.parent[j]];
    }
  }
  return count;
}

FundamentalSupernodes fundamental_supernodes(const EliminationTree& tree,
                                             std::span<const std::uint64_t> col_counts) {
  FundamentalSupernodes fs;
  std::vector<std::uint64_t> scratch;
  fundamental_supernodes_into(tree, col_counts, fs, scratch);
  return fs;
}

void fundamental_supernodes_into(const EliminationTree& tree,
                                 std::span<const std::uint64_t> col_counts,
                                 FundamentalSupernodes& fs, std::vector<std::uint64_t>& scratch) {
  const std::uint64_t n = tree.n;
  KELVO_REQUIRE(col_counts.size() == n && tree.parent.size() == n,
                "fundamental_supernodes: col_counts or parents length differs from n");
  fs.starts.clear();
  if (n == 0) {
    fs.sizes.clear();
    fs.parents.clear();
    return;
  }
  // One pass counts the children and forms the supernodes: every child of i lies below i, so
  // i's count is complete when the pass reaches i, which then overwrites it with the supernode
  // holding i (see the overload taking child counts). The sizes and parents are sized to the
  // supernodes and every entry written, so their old contents need no clearing.
  std::vector<std::uint64_t>& supernode_of = scratch;
  supernode_of.assign(n, 0);
  fs.starts.reserve(n);
  fs.starts.push_back(0);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i > 0) {
      const bool joins =
          tree.parent[i - 1] == i && supernode_of[i] == 1 && col_counts[i] + 1 == col_counts[i - 1];
      if (!joins) fs.starts.push_back(i);
    }
    supernode_of[i] = fs.starts.size() - 1;
    const std::uint64_t p = tree.parent[i];
    if (p != kNoParent) {
      KELVO_REQUIRE(p > i && p < n,
                    "fundamental_supernodes: a parent must lie above its child and below n");
      ++supernode_of[p];
    }
  }
  set_sizes_and_parents(tree, supernode_of, fs);
}

FundamentalSupernodes fundamental_supernodes(const EliminationTree& tree,
                                             std::span<const std::uint64_t> col_counts,
                                             std::vector<std::uint64_t>&& children) {
  const std::uint64_t n = tree.n;
  KELVO_REQUIRE(col_counts.size() == n && children.size() == n,
                "fundamental_supernodes: col_counts or child counts length differs from n");
  FundamentalSupernodes fs;
  if (n == 0) return fs;
  // One n-sized array serves twice: column i's child count is read once, at step i, which then
  // overwrites it with the supernode holding i (a second array would cost another fill).
  std::vector<std::uint64_t> supernode_of = std::move(children);
  // At most n supernodes: reserving them all leaves the unused tail untouched (never faulted in)
  // and spares the regrowth copies.
  fs.starts.reserve(n);
  fs.starts.push_back(0);
  supernode_of[0] = 0;
  for (std::uint64_t i = 1; i < n; ++i) {
    const bool joins =
        tree.parent[i - 1] == i && supernode_of[i] == 1 && col_counts[i] + 1 == col_counts[i - 1];
    if (!joins) fs.starts.push_back(i);
    supernode_of[i] = fs.starts.size() - 1;
  }
  set_sizes_and_parents(tree, supernode_of, fs);
  return fs;
}

void relabel_fundamental_supernodes(std::span<const std::uint64_t> parents,
                                    std::span<const std::uint64_t> supernode_of,
                                    std::span<const std::uint64_t> post,
                                    std::span<std::uint64_t> rank, FundamentalSupernodes& out) {
  const std::uint64_t n = post.size();
  const std::uint64_t count = parents.size();
  KELVO_REQUIRE(supernode_of.size() == n && rank.size() >= count,
                "relabel_fundamental_supernodes: supernode map or work array too short");
  base::resize_for_overwrite(out.starts, count);
  base::resize_for_overwrite(out.sizes, count);
  base::resize_for_overwrite(out.parents, count);
  // A supernode starts, in the new numbering, where its old first column lands: the first columns
  // are those whose left neighbour belongs to another supernode (that neighbour is usually on the
  // same cache line, unlike the supernode's old start).
  std::uint64_t next = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t old = post[k];
    const std::uint64_t s = supernode_of[old];
    if (old == 0 || supernode_of[old - 1] != s) {
      out.starts[next] = k;
      rank[s] = next;
      ++next;
    }
  }
  for (std::uint64_t t = 0; t < count; ++t) {
    out.sizes[t] = (t + 1 < count ? out.starts[t + 1] : n) - out.starts[t];
  }
  for (std::uint64_t s = 0; s < count; ++s) {
    const std::uint64_t p = parents[s];
    out.parents[rank[s]] = p == kNoParent ? kNoParent : rank[p];
  }
}

bool renumber_auto_pick(const EliminationTree& tree) {
  return renumber_auto_pick(child_counts(tree));
}

bool renumber_auto_pick(std::span<const std::uint64_t> children) {
  TreeShape shape;
  for (const std::uint64_t c : children) {
    if (c == 0) ++shape.leaves;
    if (c >= 2) ++shape.branching;
  }
  return renumber_auto_pick(shape, children.size());
}

bool renumber_auto_pick(const TreeShape& shape, std::uint64_t n) {
  if (n == 0 || shape.leaves == n) return false;
  const double share = static_cast<double>(shape.branching) / static_cast<double>(n - shape.leaves);
  return share >= kBranchingShareForRenumber;
}

std::vector<std::uint8_t> renumber_marks(const EliminationTree& tree,
                                         std::span<const std::uint64_t> col_counts,
                                         std::uint64_t amalgamation_cols) {
  return renumber_marks(fundamental_supernodes(tree, col_counts), col_counts, amalgamation_cols);
}

std::vector<std::uint8_t> renumber_marks(const FundamentalSupernodes& fs,
                                         std::span<const std::uint64_t> col_counts,
                                         std::uint64_t amalgamation_cols) {
  const std::uint64_t n = col_counts.size();
  std::vector<std::uint8_t> marks;
  for (std::uint64_t s = 0; s < fs.starts.size(); ++s) {
    if (!merge_wanted(fs, col_counts, amalgamation_cols, s)) continue;
    if (marks.empty()) marks.assign(n, 0);
    // Most supernodes are a column or two: a plain loop beats a fill call per supernode.
    std::uint8_t* const first = marks.data() + fs.starts[s];
    for (std::uint64_t k = 0; k < fs.sizes[s]; ++k) first[k] = 1;
  }
  return marks;
}

bool renumber_supernode_marks(const FundamentalSupernodes& fs,
                              std::span<const std::uint64_t> col_counts,
                              std::uint64_t amalgamation_cols, std::vector<std::uint8_t>& marks) {
  const std::uint64_t count = fs.starts.size();
  marks.resize(count);
  std::uint8_t any = 0;
  for (std::uint64_t s = 0; s < count; ++s) {
    marks[s] = merge_wanted(fs, col_counts, amalgamation_cols, s) ? 1 : 0;
    any |= marks[s];
  }
  return any != 0;
}

std::optional<RenumberResult> renumber_for_merging(const EliminationTree& tree,
                                                   std::span<const std::uint64_t> col_counts,
                                                   std::span<const std::uint64_t> perm,
                                                   const SymmetricPattern& full_pattern,
                                                   std::uint64_t amalgamation_cols) {
  const std::uint64_t n = tree.n;
  KELVO_REQUIRE(perm.size() == n && full_pattern.n == n,
                "renumber_for_merging: perm or pattern differs from the tree in order");
  const std::vector<std::uint8_t> marks = renumber_marks(tree, col_counts, amalgamation_cols);
  if (marks.empty()) return std::nullopt;

  const Postorder order = postorder_grouped(tree, marks);
  RenumberResult result;
  result.perm.resize(n);
  result.perm_inv.resize(n);
  for (std::uint64_t k = 0; k < n; ++k) result.perm[k] = perm[order.post[k]];
  for (std::uint64_t k = 0; k < n; ++k) result.perm_inv[result.perm[k]] = k;
  result.pattern = permute_pattern(full_pattern, result.perm);
  result.tree = elimination_tree(result.pattern);
  result.col_counts = kelvo::col_counts(result.pattern, result.tree);
  return result;
}

std::vector<SymbolicSupernode> find_supernodes(const EliminationTree& tree,
                                               std::span<const std::uint64_t> col_counts,
                                               const SymbolicOptions& options) {
  if (tree.n == 0) return {};
  return find_supernodes(fundamental_supernodes(tree, col_counts), tree.n, col_counts, options);
}

std::vector<SymbolicSupernode> find_supernodes(FundamentalSupernodes&& fs, std::uint64_t n,
                                               std::span<const std::uint64_t> col_counts,
                                               const SymbolicOptions& options) {
  return relaxed_supernodes<false>(std::move(fs), n, col_counts, options);
}

std::vector<SymbolicSupernode> supernodes_with_capacities(FundamentalSupernodes&& fs,
                                                          std::uint64_t n,
                                                          std::span<const std::uint64_t> col_counts,
                                                          const SymbolicOptions& options,
                                                          std::span<std::uint64_t> scratch) {
  return relaxed_supernodes<true>(std::move(fs), n, col_counts, options, scratch);
}

void compute_delay_capacities(std::span<SymbolicSupernode> supernodes) {
  // The subtree column counts are kept in the capacity fields until the second pass replaces each
  // by the capacity, which needs only its own record's count: no array of their own.
  for (std::uint64_t s = 0; s < supernodes.size(); ++s) {
    SymbolicSupernode& sn = supernodes[s];
    std::uint64_t total = sn.ncol;
    for (const std::uint64_t c : sn.children) {
      KELVO_REQUIRE(c < s, "compute_delay_capacities: index out of range");
      total = base::saturating_add(total, supernodes[c].delay_capacity);
    }
    sn.delay_capacity = total;
  }
  for (SymbolicSupernode& sn : supernodes) {
    sn.delay_capacity = delay_capacity(sn.nrow, base::saturating_sub(sn.delay_capacity, sn.ncol));
  }
}

}  // namespace kelvo
