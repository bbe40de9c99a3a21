// The symbolic analysis pipeline: automatic choices, the first phase, and the race.
//
// The first phase runs these stages, each timed under its label when profiling:
//   symmetric_pattern → (resolve Auto) → pick_preprocess → [ldlt_compress → compress_pattern] →
//   ordering → [expand_perm] → permute1 → etree_initial → postorder → perm_compose → permute2 →
//   etree_relabel → col_counts → renumber.
// After a postorder (the plain one of step "postorder" and the grouped one of the renumbering) the
// tree and column counts of the re-permuted pattern are the old ones relabelled (a postorder of an
// elimination tree is an equivalent ordering: same filled graph, nodes renamed), so they are
// relabelled in O(n) instead of being rebuilt (after the renumbering, so are the fundamental
// supernodes); debug builds check this against a fresh computation.
//
// Runs that compete (the preprocessing trial, the AutoRace candidates) record into private stage
// lists; finish_symbolic hands the kept run's list over to the caller.
#include "symbolic/pipeline.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "base/large_array.hpp"
#include "base/require.hpp"
#include "base/saturate.hpp"
#include "ordering/column_counts.hpp"
#include "ordering/etree.hpp"
#include "ordering/matching_compression.hpp"
#include "ordering/postorder.hpp"
#include "ordering/renamed_columns.hpp"
#include "scaling/mc64.hpp"
#include "sparse/pattern_permutation.hpp"
#include "symbolic/supernodes.hpp"

namespace kelvo {

namespace {

/// Auto takes Amd above this many columns when the pattern is also sparse…
constexpr std::uint64_t kAutoLargeN = 100000;
/// …with fewer than this many stored entries per column (full pattern).
constexpr double kAutoSparseDensity = 5.0;
/// Below this order the pairing preprocessing is never tried.
constexpr std::uint64_t kPreprocessMinN = 128;
/// A column of the stored lower triangle with fewer entries than this is short…
constexpr std::uint64_t kShortColumnEntries = 3;
/// …and the trial runs when at least this share of the columns is short.
constexpr double kShortColumnShare = 0.3;
/// The paired analysis is kept when its estimate is at most this multiple of the plain one.
constexpr double kPreprocessAcceptRatio = 2.0;
/// Full patterns with at least this many entries whose order scatters their columns (see
/// scatters_columns) are renamed once into the ordering's numbering for the tree, the column
/// counts and the final permutation (see renamed_columns.hpp); smaller ones stay in the caches
/// well enough, and those read in a cache-friendly order are cheap enough, to be read through the
/// permutation by all three.
constexpr std::uint64_t kRenameMinEntries = std::uint64_t{1} << 13;
/// A column of the order lies far from those read just before it when it is more than this many
/// columns away from each of…
constexpr std::uint64_t kNearColumns = 64;
/// …the last this many columns of the order (a few interleaved runs of columns stay near).
constexpr std::uint64_t kRecentColumns = 8;
/// The order scatters when at least one column in this many pattern entries lies far.
constexpr std::uint64_t kEntriesPerFarColumn = 64;
/// One position in this many is tested.
constexpr std::uint64_t kScatterSampleStride = 16;

static_assert(std::is_same_v<PatternRows, ordering_core::WorkspaceStorage>,
              "the static rows take over the ordering's workspace storage");

// Whether the ordering's spent workspace is kept, through the tree stages, for the static rows of
// the second phase, which then fault in none of their pages (the ordering has faulted in the
// workspace's). The renamed columns and the tree stages' work arrays are written into it meanwhile
// and the ordering's narrowed pattern is freed. Holding it is worth its memory only when the static
// rows fill most of it: they come to about half the front-size sum of the ordering's pivots
// (0.43–0.67 of it measured on grids and on the test matrices without dense rows), so it is kept
// when that sum is at least 1.5 times its words. A 3D grid qualifies (its static rows fill
// 0.76–0.92 of it), a 2D one does not (0.34). It must also span at least kKeepMinBytes: the
// allocator maps blocks that large afresh and unmaps them when freed, so every page of fresh
// memory faults, while smaller blocks come from its heap, whose freed memory the later arrays
// reuse; holding one of those raised the peak memory of 50^3 and 70^3 grids by 5–7%, where on
// grids from 80^3 on the peak fell by 1–2.5%.
constexpr std::uint64_t kKeepMinBytes = std::uint64_t{32} << 20;

bool keeps_workspace_for_rows(const ordering_core::SpentWorkspace& spent) noexcept {
  const std::uint64_t words = spent.storage.capacity();
  return words >= kKeepMinBytes / sizeof(std::uint64_t) && spent.front_rows / 3 >= words / 2;
}

// Whether reading the pattern's columns in the order `ordering` misses the caches often enough
// for renaming to pay on a pattern of `entries` entries. Each column read out of sequence costs a
// miss for its start and rows; runs of nearby columns, even several interleaved ones, do not. On
// the test matrices the orders of 2D and 3D problems and random KKT systems put one far column in
// 10 to 40 entries (renaming took 2-5% off the analysis of those of 2^13 to 2^18 entries), those
// of chain-like, banded or star-shaped problems, and of patterns with long columns, one in 150 or
// fewer (renaming added 2-7%, 4% on 1.5 million entries). A sample of the positions decides.
bool scatters_columns(std::span<const std::uint64_t> ordering, std::uint64_t entries) noexcept {
  std::uint64_t far = 0;
  for (std::uint64_t k = kRecentColumns; k < ordering.size(); k += kScatterSampleStride) {
    const std::uint64_t c = ordering[k];
    bool near = false;
    for (std::uint64_t j = 1; j <= kRecentColumns; ++j) {
      const std::uint64_t b = ordering[k - j];
      near |= (c > b ? c - b : b - c) <= kNearColumns;
    }
    far += near ? 0 : 1;
  }
  return far * kScatterSampleStride * kEntriesPerFarColumn >= entries;
}

// A timer that reads the clock only when the run profiles.
class StageClock {
 public:
  explicit StageClock(std::shared_ptr<StageTimings> list) : list_(std::move(list)) {}
  bool on() const noexcept { return list_ != nullptr; }
  void start() noexcept {
    if (on()) t_ = monotonic_now();
  }
  void record(std::string_view label) const { record_stage(list_, label, t_); }

 private:
  std::shared_ptr<StageTimings> list_;
  MonotonicTime t_{};
};

// The order of the matrix's variables chosen by the ordering stage, and how.
struct FirstOrdering {
  std::vector<std::uint64_t> perm;
  OrderingMethod used = OrderingKind::Amd;
  std::optional<Mc64Matching> mc64;
  /// The ordering's 32-bit arrays, when it ordered the full pattern itself.
  OrderingLeftovers leftovers;
};

// compute_ordering recorded as the stage "ordering" when it succeeds.
Result<ComputedOrdering> timed_ordering(const std::shared_ptr<StageTimings>& profile,
                                        const OrderingMethod& method,
                                        const SymmetricPattern& pattern, const OrderingTable& table,
                                        OrderingLeftovers& leftovers) {
  const MonotonicTime start = profile ? monotonic_now() : MonotonicTime{};
  Result<ComputedOrdering> out = compute_ordering(method, pattern, table, leftovers);
  if (out) record_stage(profile, "ordering", start);
  return out;
}

// Arrays of n entries that the postorder stages leave behind, whose memory later stages reuse,
// and the pattern's columns renamed by the ordering when the pattern is large.
struct SpareArrays {
  std::vector<std::uint64_t> parent;
  std::vector<std::uint64_t> post;
  std::vector<std::uint64_t> post_inv;
  std::optional<RenamedColumns> renamed;
  /// The result's perm_inv is sized but not yet written: the renumbering writes it.
  bool inverse_pending = false;
};

// Stages pick_preprocess … expand_perm: the variable order before the postorder.
Result<FirstOrdering> order_variables(const CscMatrix& matrix, const SymmetricPattern& full,
                                      const OrderingMethod& method, bool on, StageClock& clock,
                                      const std::shared_ptr<StageTimings>& profile,
                                      const OrderingTable& table) {
  FirstOrdering out;
  if (method.kind() == OrderingKind::External) {
    // The caller's permutation takes the place of an ordering; it is checked like one.
    clock.start();
    const std::vector<std::uint64_t>& perm = method.external_perm();
    if (Result<void> ok = validate_external_perm(perm, full.n); !ok) return fail(ok.error());
    out.perm = perm;
    out.used = method;
    clock.record("ordering");
    return out;
  }
  std::optional<PairCompression> compression;
  SymmetricPattern compressed;
  if (on) {
    clock.start();
    out.mc64 = mc64_matching(matrix);
    compression = ldlt_compress(out.mc64->matching);
    clock.record("ldlt_compress");
    if (compression->pairs.empty()) {
      compression.reset();
    } else {
      clock.start();
      compressed = compress_pattern(full, *compression);
      clock.record("compress_pattern");
    }
  }
  Result<ComputedOrdering> ordered =
      timed_ordering(profile, method, compression ? compressed : full, table, out.leftovers);
  if (!ordered) return fail(ordered.error());
  // Arrays sized for the compressed pattern are of no use to the stages on the full one.
  if (compression) out.leftovers = {};
  out.used = std::move(ordered->used);
  if (compression) {
    clock.start();
    out.perm = expand_perm(ordered->perm, *compression);
    clock.record("expand_perm");
  } else {
    out.perm = std::move(ordered->perm);
  }
  return out;
}

// parent'[k] = post_inv[parent[post[k]]]: the tree in the postordered numbering. `storage` is an
// array no longer needed (or empty) whose memory receives the parents.
EliminationTree relabel_tree(const EliminationTree& tree, std::span<const std::uint64_t> post,
                             std::span<const std::uint64_t> post_inv,
                             std::vector<std::uint64_t>&& storage = {}) {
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

// Debug builds confirm that a relabelled tree (and column counts) are those of the pattern.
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
                                std::span<const std::uint8_t> marks,
                                std::span<std::uint64_t> post, std::span<std::uint64_t> post_inv,
                                TreeWorkspace& workspace) {
  if (grouped_index_bytes(tree.n) == sizeof(std::uint32_t)) {
    grouped_postorder_of_keyed<std::uint32_t>(tree, fs, marks, post, post_inv, workspace);
  } else {
    grouped_postorder_of_keyed<std::uint64_t>(tree, fs, marks, post, post_inv, workspace);
  }
}

// The renumbering for supernode merging: a grouped postorder of the tree puts every marked child
// right before its parent. Since it is a postorder, the tree, column counts and fundamental
// supernodes of the renumbered pattern are the old ones relabelled. The pattern has not been
// permuted yet on this path (the column counts were read through the permutation): it is permuted
// once, from the full pattern or its renamed columns, by the final permutation, whether or not the
// grouping moves a column. Arrays that die on the way lend their memory: the keyed postorder's
// arrays and the ordering's tree (in `spare`) take the fundamental supernodes (the tree's array
// keeps the supernode of each column), whose starts (room for n) then take the new order; the old
// order takes the relabelled tree, and the workspace serves the grouped postorder and then the
// renaming of the supernodes.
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
  const bool all_small = std::ranges::all_of(
      fs.sizes, [&](std::uint64_t size) { return size < amalgamation_cols; });
  const bool kept =
      all_small ||
      !renumber_supernode_marks(fs, out.col_counts, amalgamation_cols, supernode_marks) ||
      grouping_keeps_order(fs, supernode_marks);
#ifndef NDEBUG
  if (all_small) renumber_supernode_marks(fs, out.col_counts, amalgamation_cols, supernode_marks);
  if (kept) {
    const Postorder po =
        postorder_grouped(out.etree, column_marks(fs, supernode_marks, out.n));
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
    const std::uint64_t rest_bytes = std::max(4 * supernodes * grouped_index_bytes(n),
                                              2 * supernodes * sizeof(std::uint64_t));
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
    permute_renamed_into(*spare.renamed, out.perm, workspace, out.pattern);
    out.static_rows_storage = std::move(spare.renamed->words);
    out.static_rows_storage.clear();
  } else {
    // The tree stages are done with the workspace: it holds the permutation's work arrays.
    permute_pattern_into(full, out.perm, out.perm_inv, out.pattern, workspace.buffer());
  }
  check_relabelled(out);
}

// Stages permute1 … etree_relabel: the ordering's tree, its postorder composed into the final
// permutation, the pattern in that numbering and the tree relabelled. The ordering's tree is read
// straight from the full pattern through the ordering (the pattern permuted by the ordering would
// serve that tree only), so the full pattern is permuted at most once, by the composed
// permutation; a large pattern renamed for the tree is permuted from its renamed columns, which
// the composed permutation (a postorder of their tree) reads nearly in sequence, into the full
// pattern's own arrays (`full` is then left empty). When the
// renumbering is to run (decided here from the tree's shape, which the postorder does not change)
// the pattern is not permuted yet: the renumbering may change the permutation, and permutes the
// full pattern itself. Returns whether it is to run.
bool postorder_stages(SymmetricPattern& full, std::vector<std::uint64_t>&& ordering,
                      OrderingLeftovers&& leftovers, const std::optional<bool>& renumber_option,
                      StageClock& clock, SymbolicPipelineResult& out, TreeWorkspace& workspace,
                      SpareArrays& spare) {
  clock.start();
  clock.record("permute1");

  clock.start();
  EliminationTree tree1;
  std::optional<RenamedColumns> renamed;
  const std::uint64_t entries = full.row_idx.size();
  if (entries >= kRenameMinEntries && scatters_columns(ordering, entries) &&
      RenamedColumns::fits(full.n, entries)) {
    if (keeps_workspace_for_rows(leftovers.workspace)) {
      leftovers.pattern.reset();
    } else {
      leftovers.workspace = {};
    }
    renamed = rename_columns(full, ordering, std::move(leftovers));
    // The words of a kept workspace past the renamed columns hold the stages' work arrays.
    workspace = TreeWorkspace::for_order(out.n, renamed->spare_words());
    // The renamed columns stand for the full pattern from here on. Its arrays, of the very sizes
    // the permuted pattern needs, are handed to it: their pages are not faulted in a second time.
    out.pattern = std::move(full);
    // Its column starts, n + 1 entries, lie idle until the renumbering permutes the pattern: the
    // ordering's tree, which lives until then, takes their memory and hands it back there.
    tree1.parent = std::move(out.pattern.col_ptr);
    elimination_tree_into(*renamed, tree1, workspace);
  } else {
    // A pattern this small, or read in a cache-friendly order, is not renamed: the ordering's
    // arrays are of no further use.
    leftovers = OrderingLeftovers{};
    workspace = TreeWorkspace::for_order(out.n);
    elimination_tree_permuted_into(full, ordering, tree1, workspace);
  }
  clock.record("etree_initial");

  clock.start();
  Postorder po;
  TreeShape shape;
  postorder_by_key_into(tree1, po, workspace, &shape);
  clock.record("postorder");

  // The automatic decision counts leaves and branching nodes (the same in any numbering), which
  // the postorder has counted.
  const bool renumber = renumber_option ? *renumber_option : renumber_auto_pick(shape, out.n);
  // On renamed columns nothing reads the inverse before the renumbering, which writes it for its
  // own order: the scattered pass is left to it.
  const bool inverse_pending = renumber && renamed;

  clock.start();
  out.perm.resize(out.n);
  out.perm_inv.resize(out.n);
  if (inverse_pending) {
    for (std::uint64_t k = 0; k < out.n; ++k) out.perm[k] = ordering[po.post[k]];
  } else {
    for (std::uint64_t k = 0; k < out.n; ++k) {
      out.perm[k] = ordering[po.post[k]];
      out.perm_inv[out.perm[k]] = k;
    }
  }
  clock.record("perm_compose");

  clock.start();
  if (!renumber && renamed) {
    permute_renamed_into(*renamed, out.perm, workspace, out.pattern);
    out.static_rows_storage = std::move(renamed->words);
    out.static_rows_storage.clear();
    renamed.reset();
  } else if (!renumber) {
    permute_pattern_into(full, out.perm, out.perm_inv, out.pattern, workspace.buffer());
  }
  clock.record("permute2");

  clock.start();
  // The ordering is composed into the permutation by now: its memory takes the relabelled tree.
  out.etree = relabel_tree(tree1, po.post, po.post_inv, std::move(ordering));
  clock.record("etree_relabel");
  spare = SpareArrays{std::move(tree1.parent), std::move(po.post), std::move(po.post_inv),
                      std::move(renamed), inverse_pending};
  return renumber;
}

std::uint64_t count_short_columns(const CscMatrix& matrix) noexcept {
  std::uint64_t short_cols = 0;
  for (std::uint64_t j = 0; j < matrix.n; ++j) {
    if (matrix.col_ptr[j + 1] - matrix.col_ptr[j] < kShortColumnEntries) ++short_cols;
  }
  return short_cols;
}

SymbolicOptions with_private_profile(const SymbolicOptions& options) {
  SymbolicOptions copy = options;
  if (options.profile) copy.profile = std::make_shared<StageTimings>();
  return copy;
}

}  // namespace

std::uint64_t factor_nnz_estimate(std::span<const std::uint64_t> col_counts) {
  std::uint64_t sum = 0;
  for (const std::uint64_t c : col_counts) sum = base::saturating_add(sum, c);
  return base::saturating_cast<std::uint64_t>(static_cast<double>(sum) * kFactorSlack);
}

OrderingKind resolve_auto_ordering(const SymmetricPattern& full_pattern) noexcept {
  const std::uint64_t n = full_pattern.n;
  if (n == 0) return OrderingKind::Amd;
  const double density = static_cast<double>(full_pattern.row_idx.size()) / static_cast<double>(n);
  if (n > kAutoLargeN && density < kAutoSparseDensity) return OrderingKind::Amd;
  return OrderingKind::Amf;
}

bool wants_preprocess_trial(const CscMatrix& matrix) noexcept {
  if (matrix.n < kPreprocessMinN) return false;
  const double share =
      static_cast<double>(count_short_columns(matrix)) / static_cast<double>(matrix.n);
  return share >= kShortColumnShare;
}

Result<ComputedOrdering> compute_ordering(const std::shared_ptr<StageTimings>& profile,
                                          const OrderingMethod& method,
                                          const SymmetricPattern& pattern,
                                          const OrderingTable& table) {
  OrderingLeftovers leftovers;
  return timed_ordering(profile, method, pattern, table, leftovers);
}

Result<SymbolicPipelineResult> symbolic_pipeline(const CscMatrix& matrix,
                                                 const SymbolicOptions& options,
                                                 const OrderingMethod& method,
                                                 const OrderingTable& table) {
  const std::shared_ptr<StageTimings>& profile = options.profile;
  StageClock clock(profile);
  SymbolicPipelineResult out;
  if (clock.on()) out.start = monotonic_now();
  out.n = matrix.n;

  clock.start();
  SymmetricPattern full = symmetric_pattern(matrix);
  clock.record("symmetric_pattern");

  const OrderingMethod resolved =
      method.kind() == OrderingKind::Auto ? OrderingMethod(resolve_auto_ordering(full)) : method;

  clock.start();
  const bool on = options.preprocess == OrderingPreprocess::LdltCompress &&
                  resolved.kind() != OrderingKind::External;
  clock.record("pick_preprocess");

  Result<FirstOrdering> first = order_variables(matrix, full, resolved, on, clock, profile, table);
  if (!first) return fail(first.error());
  out.ordering = std::move(first->used);
  out.mc64 = std::move(first->mc64);
  out.preprocessed = on;

  // From here on the tree stages share their work arrays (postorder_stages makes them).
  TreeWorkspace workspace;
  SpareArrays spare;
  const bool renumber = postorder_stages(full, std::move(first->perm), std::move(first->leftovers),
                                         options.renumber, clock, out, workspace, spare);
  out.options = options;
  out.options.renumber = renumber;

  clock.start();
  if (renumber && spare.renamed) {
    // Position k of the final numbering is node post[k] of the ordering's tree, which is column
    // post[k] of the renamed columns; their rows are such nodes. The postorder's inverse has served
    // the relabelling: it holds the deltas.
    col_counts_postordered_into(*spare.renamed, spare.parent, spare.post, spare.post_inv,
                                out.col_counts, workspace);
  } else if (renumber) {
    col_counts_permuted_into(full, out.perm, out.perm_inv, out.etree, out.col_counts, workspace);
  } else {
    col_counts_into(out.pattern, out.etree, out.col_counts, workspace);
  }
  clock.record("col_counts");
  if (!renumber) check_relabelled(out);

  clock.start();
  if (renumber) renumber_by_relabelling(options.amalgamation_cols, out, full, workspace, spare);
  clock.record("renumber");

  out.factor_nnz_estimate = factor_nnz_estimate(out.col_counts);
  out.factor_slack = kFactorSlack;
  return out;
}

Result<SymbolicPipelineResult> symbolic_with_preprocess(const CscMatrix& matrix,
                                                        const SymbolicOptions& options,
                                                        const OrderingMethod& method, bool on,
                                                        const OrderingTable& table) {
  SymbolicOptions run = with_private_profile(options);
  run.preprocess = on ? OrderingPreprocess::LdltCompress : OrderingPreprocess::None;
  return symbolic_pipeline(matrix, run, method, table);
}

Result<SymbolicPipelineResult> symbolic_for_method(const CscMatrix& matrix,
                                                   const SymbolicOptions& options,
                                                   const OrderingMethod& method,
                                                   const OrderingTable& table) {
  KELVO_REQUIRE(method.kind() != OrderingKind::AutoRace,
                "symbolic_for_method: AutoRace is resolved by symbolic_factorize_with_method");
  if (method.kind() == OrderingKind::External) {
    // A caller's order is used as given: no pairing, no trial.
    SymbolicOptions run = options;
    run.preprocess = OrderingPreprocess::None;
    return symbolic_pipeline(matrix, run, method, table);
  }
  if (options.preprocess != OrderingPreprocess::Auto) {
    return symbolic_pipeline(matrix, options, method, table);
  }
  if (!wants_preprocess_trial(matrix)) {
    return symbolic_with_preprocess(matrix, options, method, false, table);
  }
  Result<SymbolicPipelineResult> off =
      symbolic_with_preprocess(matrix, options, method, false, table);
  if (!off) return off;
  // A result waiting for a competing run does not hold memory kept for its static rows.
  PatternRows().swap(off->static_rows_storage);
  Result<SymbolicPipelineResult> on =
      symbolic_with_preprocess(matrix, options, method, true, table);
  if (!on) return off;
  const double limit = kPreprocessAcceptRatio * static_cast<double>(off->factor_nnz_estimate);
  if (limit >= static_cast<double>(on->factor_nnz_estimate)) return on;
  return off;
}

Result<SymbolicAnalysis> symbolic_factorize_with_method(const CscMatrix& matrix,
                                                        const SymbolicOptions& options,
                                                        const OrderingMethod& method,
                                                        const OrderingTable& table) {
  if (method.kind() != OrderingKind::AutoRace) {
    Result<SymbolicPipelineResult> r = symbolic_for_method(matrix, options, method, table);
    if (!r) return fail(r.error());
    return finish_symbolic(std::move(*r), options.profile);
  }
  std::optional<SymbolicPipelineResult> best;
  std::optional<CoreError> error;
  for (const OrderingKind candidate : {OrderingKind::Amd, OrderingKind::MetisND}) {
    if (best) PatternRows().swap(best->static_rows_storage);
    Result<SymbolicPipelineResult> r =
        symbolic_for_method(matrix, with_private_profile(options), candidate, table);
    if (!r) {
      error = std::move(r.error());
    } else if (!best || r->factor_nnz_estimate < best->factor_nnz_estimate) {
      best = std::move(*r);
    }
  }
  if (!best) return fail(std::move(*error));
  return finish_symbolic(std::move(*best), options.profile);
}

Result<SymbolicAnalysis> symbolic_factorize_with_method(const CscMatrix& matrix,
                                                        const SymbolicOptions& options,
                                                        const OrderingMethod& method) {
  return symbolic_factorize_with_method(matrix, options, method, library_orderings());
}

}  // namespace kelvo
