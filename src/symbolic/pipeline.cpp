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

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "base/require.hpp"
#include "base/saturate.hpp"
#include "ordering/column_counts.hpp"
#include "ordering/etree.hpp"
#include "ordering/matching_compression.hpp"
#include "ordering/postorder.hpp"
#include "ordering/renamed_columns.hpp"
#include "scaling/mc64.hpp"
#include "sparse/pattern_permutation.hpp"
#include "symbolic/renumbering.hpp"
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
  ReusableOrderingBuffers buffers;
};

// compute_ordering recorded as the stage "ordering" when it succeeds.
Result<ComputedOrdering> timed_ordering(const std::shared_ptr<StageTimings>& profile,
                                        const OrderingMethod& method,
                                        const SymmetricPattern& pattern, const OrderingTable& table,
                                        ReusableOrderingBuffers& buffers) {
  const MonotonicTime start = profile ? monotonic_now() : MonotonicTime{};
  Result<ComputedOrdering> out = compute_ordering(method, pattern, table, buffers);
  if (out) record_stage(profile, "ordering", start);
  return out;
}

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
      timed_ordering(profile, method, compression ? compressed : full, table, out.buffers);
  if (!ordered) return fail(ordered.error());
  // Arrays sized for the compressed pattern are of no use to the stages on the full one.
  if (compression) out.buffers = {};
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
                      ReusableOrderingBuffers&& buffers, const std::optional<bool>& renumber_option,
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
    if (keeps_workspace_for_rows(buffers.workspace)) {
      buffers.pattern.reset();
    } else {
      buffers.workspace = {};
    }
    renamed = rename_columns(full, ordering, std::move(buffers));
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
    buffers = ReusableOrderingBuffers{};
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
    permute_pattern_into(renamed->compact(), out.perm, out.pattern,
                         {.scratch = workspace.buffer()});
    out.static_rows_storage = std::move(renamed->words);
    out.static_rows_storage.clear();
    renamed.reset();
  } else if (!renumber) {
    permute_pattern_into(full, out.perm, out.pattern,
                         {.perm_inv = out.perm_inv, .scratch = workspace.buffer()});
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
  ReusableOrderingBuffers buffers;
  return timed_ordering(profile, method, pattern, table, buffers);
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
  const bool renumber = postorder_stages(full, std::move(first->perm), std::move(first->buffers),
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
