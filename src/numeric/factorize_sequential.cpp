// The sequential supernodal driver, and the prologue and the collection of the supernodes' factors
// into the `NumericFactor` that it shares with the task-tree driver.
#include <cmath>
#include <mutex>

#include "base/format.hpp"
#include "base/require.hpp"
#include "base/stderr.hpp"
#include "numeric/factorize.hpp"
#include "numeric/monotonic_clock.hpp"
#include "scaling/compute_scaling.hpp"

namespace kelvo {

namespace {

/// Reads the monotonic clock only when profiling; each lap returns the whole microseconds since
/// the previous one.
class StageClock {
 public:
  // With the clock off, nothing here reads the time and each lap returns 0, so callers can store
  // laps unconditionally. With it on, the first lap counts from construction.
  explicit StageClock(bool on) : on_(on), last_(on ? monotonic_ns() : 0) {}
  // Restarts from `now`, so the part of a microsecond cut off by the division is lost: laps of
  // 1900 ns and 1900 ns return 1 and 1, and their sum can fall below a single lap over the same
  // span.
  std::uint64_t lap() {
    if (!on_) return 0;
    const std::uint64_t now = monotonic_ns();
    const std::uint64_t us = (now - last_) / 1000u;
    last_ = now;
    return us;
  }

 private:
  bool on_;
  std::uint64_t last_;
};

}  // namespace

// Silent unless the outcome is PartialSingular and the option asks for the warning. The line is
// put together first and handed over in one write.
void warn_partial_singular(const ScalingOutcome& outcome, std::uint64_t n,
                           const SolverOptions& options) {
  if (outcome.kind != ScalingOutcome::Kind::PartialSingular || !options.partial_singular_warning) {
    return;
  }
  std::string line = "warning: MC64 matching left ";
  base::append_u64(line, outcome.n_unmatched);
  line += " of ";
  base::append_u64(line, n);
  line += " variables unmatched; scaling is identity on those rows/columns\n";
  base::write_stderr(line);
}

// Passes on the matching held by the analysis, or null if it has none. The pointer refers into
// `analysis`, which must stay alive during the call.
Result<ScalingResult> scale_for_factorization(const CscMatrix& matrix,
                                              const SymbolicAnalysis& analysis,
                                              const SolverOptions& options) {
  const Mc64Matching* cached = analysis.mc64 ? &*analysis.mc64 : nullptr;
  return compute_scaling(matrix, options.scaling, cached);
}

// Entry p of the result is the scaling of the original index that stands at position p: s = {2, 3,
// 5} with perm = {2, 0, 1} gives {5, 2, 3}. An entry of perm beyond s breaks the requirement
// instead of reading out of bounds.
std::vector<double> scaling_in_factor_order(std::span<const double> s,
                                            std::span<const std::uint64_t> perm) {
  std::vector<double> out(perm.size());
  for (std::size_t p = 0; p < perm.size(); ++p) {
    KELVO_REQUIRE(perm[p] < s.size(), "scaling_in_factor_order: permutation entry out of range");
    out[p] = s[perm[p]];
  }
  return out;
}

// The order of the steps is fixed by their data: the norm needs both the permuted matrix and the
// scaling in factor order, and the tolerances need the norm. A null `timing` turns the clock off;
// a failed scaling or permutation is returned at once, leaving the later times unset.
Result<NumericPrologue> run_numeric_prologue(const CscMatrix& matrix,
                                             const SymbolicAnalysis& analysis,
                                             const SolverOptions& options,
                                             PrologueBreakdown* timing) {
  StageClock clock(timing != nullptr);
  PrologueBreakdown unused;
  // Without a caller's breakdown the times go to a local one that is dropped, so the stages below
  // need no test of their own.
  PrologueBreakdown& t = timing != nullptr ? *timing : unused;
  NumericPrologue out;

  auto scaled = scale_for_factorization(matrix, analysis, options);
  if (!scaled) return fail(std::move(scaled.error()));
  out.scaling = std::move(*scaled);
  t.scaling_us = clock.lap();
  warn_partial_singular(out.scaling.outcome, analysis.n, options);
  clock.lap();  // the warning is not timed

  out.scaling_f = scaling_in_factor_order(out.scaling.scaling, analysis.perm);
  t.scaling_pivot_order_us = clock.lap();

  auto permuted = build_permuted_lower(matrix, analysis.perm_inv, timing != nullptr);
  if (!permuted) return fail(std::move(permuted.error()));
  out.permuted = std::move(permuted->first);
  t.permute_from_triplets_us = permuted->second;
  t.permute_us = clock.lap();

  // The matrix is already permuted here, so it has to be paired with `scaling_f`, not with the
  // scaling in original order.
  const double norm = scaled_inf_norm(out.permuted, out.scaling_f);
  out.derived = derive_absolute_tolerances(options, analysis.n, norm);
  t.infnorm_tol_us = clock.lap();
  return out;
}

// Starts with every supernode as a root and clears those that some children list names: lists {},
// {}, {0, 1} give false, false, true. Child indices out of range are ignored.
std::vector<bool> supernode_root_flags(const SymbolicAnalysis& analysis) {
  const std::uint64_t n_snodes = analysis.supernodes.size();
  std::vector<bool> is_root(n_snodes, true);
  for (const SymbolicSupernode& sn : analysis.supernodes) {
    for (std::uint64_t c : sn.children) {
      if (c < n_snodes) is_root[c] = false;
    }
  }
  return is_root;
}

// Inverts the children lists; a supernode in no list keeps nullopt and is a root. Should two lists
// name the same child, the higher-numbered parent would stay.
std::vector<std::optional<std::uint64_t>> supernode_parents(const SymbolicAnalysis& analysis) {
  const std::uint64_t n_snodes = analysis.supernodes.size();
  std::vector<std::optional<std::uint64_t>> parents(n_snodes, std::nullopt);
  for (std::uint64_t p = 0; p < n_snodes; ++p) {
    for (std::uint64_t c : analysis.supernodes[p].children) {
      if (c < n_snodes) parents[c] = p;
    }
  }
  return parents;
}

// Looks only at the first `nelim` entries of D, the pivots this front eliminated, and stops at the
// first with a diagonal or subdiagonal that is infinite or NaN. The position goes through two
// maps: with front.perm[l] = 2 and rows = {4, 7, 9} it is 9. The diagonal is reported if it is the
// bad value, otherwise the subdiagonal.
std::optional<NonFinitePivot> first_non_finite_pivot(const SupernodeFactor& f) {
  const FrontFactor& front = f.front;
  KELVO_REQUIRE(front.d_diag.size() >= front.nelim && front.d_subdiag.size() >= front.nelim,
                "first_non_finite_pivot: D shorter than nelim");
  for (std::uint64_t l = 0; l < front.nelim; ++l) {
    const double d = front.d_diag[l];
    const double e = front.d_subdiag[l];
    if (std::isfinite(d) && std::isfinite(e)) [[likely]] {
      continue;
    }
    KELVO_REQUIRE(l < front.perm.size() && front.perm[l] < f.rows.size(),
                  "first_non_finite_pivot: front order shorter than nelim");
    return NonFinitePivot{f.rows[front.perm[l]], std::isfinite(d) ? e : d};
  }
  return std::nullopt;
}

// The recorded position is in factor order; `perm` turns it into the caller's column number for
// the message.
Result<void> check_pivots_finite(const FactorTotals& totals, std::span<const std::uint64_t> perm) {
  if (!totals.non_finite) return {};
  const NonFinitePivot& bad = *totals.non_finite;
  KELVO_REQUIRE(bad.position < perm.size(), "check_pivots_finite: position beyond the order");
  return fail(CoreError::invalid_input(
      base::cat("the factorization overflowed: the pivot of column ", perm[bad.position], " is ",
                bad.value, " (the values are too large for double precision, or not finite)")));
}

// The pivots are checked before anything is built, so a factor with a non-finite pivot never
// leaves as a result. The permutations are copied because the analysis stays with the caller,
// while the factors, parents and scaling are moved.
Result<NumericFactor> collect_numeric_factor(const SymbolicAnalysis& analysis,
                                             std::vector<SupernodeFactor> supernodes,
                                             ScalingResult scaling,
                                             std::vector<std::optional<std::uint64_t>> parents,
                                             const FactorTotals& totals) {
  if (auto finite = check_pivots_finite(totals, analysis.perm); !finite) {
    return fail(std::move(finite.error()));
  }
  NumericFactor out;
  out.perm = analysis.perm;
  out.perm_inv = analysis.perm_inv;
  out.parents = std::move(parents);
  out.inertia = totals.inertia;
  out.needs_refinement = totals.needs_refinement;
  out.supernodes = std::move(supernodes);
  out.scaling = std::move(scaling.scaling);
  out.ordering = analysis.ordering;
  // Still intact: the line above moved only the scaling vector out of `scaling`.
  out.scaling_outcome = scaling.outcome;
  out.n = analysis.n;
  return out;
}

Result<NumericFactor> collect_numeric_factor(const SymbolicAnalysis& analysis,
                                             std::vector<SupernodeFactor> supernodes,
                                             ScalingResult scaling) {
  FactorTotals totals;
  // Totals must be gathered before the factors are moved away in the call below.
  for (const SupernodeFactor& sf : supernodes) totals.add(sf);
  return collect_numeric_factor(analysis, std::move(supernodes), std::move(scaling),
                                supernode_parents(analysis), totals);
}

// Factors the supernodes in ascending index order on the calling thread. `slots` has one entry per
// supernode and lives across the whole loop, which is how contribution blocks get from one call of
// `factor_supernode` to a later one. The first error ends the run and drops the factors made so
// far.
Result<NumericFactor> factorize_sequential(const CscMatrix& matrix,
                                           const SymbolicAnalysis& analysis,
                                           const SolverOptions& options,
                                           NumericWorkspace& workspace) {
  const bool profiling = options.profile != nullptr;
  const std::uint64_t total_start = profiling ? monotonic_ns() : 0;
  StageClock prologue_clock(profiling);
  StageClock stage(profiling);
  PrologueBreakdown breakdown;

  // Marks are reset with the row map: a factorization stopped between marking and clearing must
  // not leave stale marks for this one.
  workspace.row_map.assign(analysis.n, kNoLocalRow);
  workspace.marks.assign(analysis.n, 0);
  breakdown.row_map_us = stage.lap();

  auto prologue = run_numeric_prologue(matrix, analysis, options, profiling ? &breakdown : nullptr);
  if (!prologue) return fail(std::move(prologue.error()));
  // Discards the time of the prologue, which `breakdown` already itemizes, so that the next lap
  // does not count it again.
  stage.lap();
  breakdown.symmetric_pattern_us = stage.lap();  // the analysis already holds the pattern

  const std::uint64_t n_snodes = analysis.supernodes.size();
  // One walk over the children lists: a supernode is a root exactly when no list names it.
  std::vector<std::optional<std::uint64_t>> parents = supernode_parents(analysis);
  std::vector<bool> is_root(n_snodes);
  // Must run before `parents` is moved into the result at the end.
  for (std::uint64_t s = 0; s < n_snodes; ++s) is_root[s] = !parents[s].has_value();
  std::vector<std::optional<ContributionBlock>> slots(n_snodes);
  FactorTotals totals;
  std::vector<SupernodeFactor> factors;
  factors.reserve(n_snodes);
  breakdown.setup_us = stage.lap();
  const std::uint64_t prologue_us = prologue_clock.lap();

  const SolverOptions& settings = prologue->settings(options);
  for (std::uint64_t s = 0; s < n_snodes; ++s) {
    // Called before the start time is taken, so the hook's own time stays out of the supernode's
    // timing.
    if (workspace.before_supernode) workspace.before_supernode(s);
    const std::uint64_t start = profiling ? monotonic_ns() : 0;
    auto factor = factor_supernode(s, analysis, prologue->permuted, analysis.pattern,
                                   prologue->scaling_f, is_root, settings, workspace, slots);
    if (!factor) return fail(std::move(factor.error()));
    if (profiling) {
      const SymbolicSupernode& sn = analysis.supernodes[s];
      // Taken before the lock, so waiting for the mutex is not charged to the supernode. This time
      // is in nanoseconds, unlike the totals below, which are in microseconds.
      const std::uint64_t elapsed = monotonic_ns() - start;
      // A C++ mutex is never poisoned, so the record is always appended.
      std::lock_guard lock(options.profile->mutex);
      options.profile->profile.timings.push_back(SupernodeTiming{s, sn.nrow, sn.ncol, elapsed});
    }
    // Reads the factor before the next line moves it. Pushing in loop order keeps factors[s] the
    // factor of supernode s.
    totals.add(*factor);
    factors.push_back(std::move(*factor));
  }

  StageClock epilogue_clock(profiling);
  Result<NumericFactor> out = collect_numeric_factor(
      analysis, std::move(factors), std::move(prologue->scaling), std::move(parents), totals);
  // A factor refused for a pivot that is not finite is an error: the profile gets no totals.
  if (!out) return out;
  if (profiling) {
    const std::uint64_t epilogue_us = epilogue_clock.lap();
    // As above, the lock cannot be poisoned: the totals are always stored.
    std::lock_guard lock(options.profile->mutex);
    NumericProfile& p = options.profile->profile;
    p.prologue_us = prologue_us;
    p.prologue_breakdown = breakdown;
    p.epilogue_us = epilogue_us;
    // Counts from the entry of the driver, so it also covers the factor loop and the gaps between
    // the timed stages.
    p.total_us = (monotonic_ns() - total_start) / 1000u;
  }
  return out;
}

}  // namespace kelvo
