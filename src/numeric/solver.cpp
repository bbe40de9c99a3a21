// The Solver's construction, its factorization driver and its reports.
//
// A factorization runs these phases in order: reject non-finite values (before anything changes),
// reset the profile records, look the pattern up in the cache (fingerprint first, then an exact
// comparison with the stored copy; a miss forgets everything that belongs to the old pattern),
// analyse when no analysis is cached, build the pool, derive the working settings (automatic
// cascade break, the remembered automatic scaling, a re-usable MC64 vector), factor, retry once
// with MC64 scaling when the first factor has zero eigenvalues under automatic scaling, store the
// factor with its bookkeeping, and re-analyse with pairing preprocessing once per pattern when the
// pivots spread too far on a matrix that invites it.
#include "numeric/solver.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "base/format.hpp"
#include "base/parse.hpp"
#include "base/stderr.hpp"
#include "base/text.hpp"
#include "numeric/factorize.hpp"
#include "scaling/compute_scaling.hpp"
#include "scaling/value_bound.hpp"
#include "symbolic/pipeline.hpp"

namespace kelvo {

namespace {

/// Cascade-break settings of a factorization on which the automatic cascade break has armed.
constexpr double kAutoCascadeBreakRatio = 0.5;
constexpr double kAutoCascadeBreakEps = 1e-10;

/// A cached MC64 vector still serves new values when the scaled matrix is not much less
/// diagonally dominant than the one it was computed for: the largest ratio grows at most by this
/// factor, the count of dominated columns at most by the next, and the smallest scaled diagonal
/// shrinks at most by the third (or stays above the given share of the old mean).
constexpr double kMc64CacheRatioGrowth = 2.0;
constexpr double kMc64CacheCountGrowth = 1.5;
constexpr double kMc64CacheMinDiagShrink = 1e-12;
constexpr double kMc64CacheMeanDiagShare = 0.5;

/// Processors available to this process, or none when the count cannot be read.
std::optional<std::size_t> available_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<std::size_t>(online);
  return std::nullopt;
}

bool env_is_set(const char* name) noexcept { return std::getenv(name) != nullptr; }

std::string optional_debug(const std::optional<std::uint64_t>& value) {
  return value ? base::cat("Some(", *value, ")") : std::string("None");
}

bool same_pattern(const PatternCopy& copy, const CscMatrix& a) noexcept {
  return std::ranges::equal(copy.col_ptr, a.col_ptr) && std::ranges::equal(copy.row_idx, a.row_idx);
}

std::uint64_t largest_delay_received(const NumericFactor& f) noexcept {
  std::uint64_t largest = 0;
  for (const SupernodeFactor& sf : f.supernodes) largest = std::max(largest, sf.n_del_in);
  return largest;
}

/// What automatic scaling settled on for a pattern, from the first factor's outcome.
ScalingStrategy auto_decision_of(const ScalingOutcome& outcome, const CscMatrix& a) {
  using Kind = ScalingStrategy::Kind;
  switch (outcome.kind) {
    case ScalingOutcome::Kind::Applied: return auto_scaling_pick(a);
    case ScalingOutcome::Kind::PartialSingular: return ScalingStrategy::of(Kind::Mc64Symmetric);
    case ScalingOutcome::Kind::Mc64FallbackToInfnorm: return ScalingStrategy::of(Kind::InfNorm);
    case ScalingOutcome::Kind::NotApplied: return ScalingStrategy::of(Kind::Identity);
  }
  return ScalingStrategy::of(Kind::Auto);
}

}  // namespace

std::size_t pool_thread_count(std::optional<std::string_view> env_value, std::size_t fallback) {
  if (!env_value) return fallback;
  const auto count = base::parse_unsigned<std::uint64_t>(base::trim_white_space(*env_value));
  if (!count || *count == 0 || *count > std::numeric_limits<std::size_t>::max()) return fallback;
  return static_cast<std::size_t>(*count);
}

Solver::Solver(SolverOptions options, SymbolicOptions symbolic_options)
    : symbolic_options_(std::move(symbolic_options)), options_(std::move(options)) {
  const std::optional<std::size_t> processors = available_processors();
  parallel_ = processors.has_value() && *processors > 1;
}

Solver::Solver(Solver&&) noexcept = default;
Solver& Solver::operator=(Solver&&) noexcept = default;
Solver::~Solver() = default;

Solver Solver::with_ordering(OrderingMethod ordering) && {
  ordering_ = std::move(ordering);
  return std::move(*this);
}

Solver Solver::with_mc64_cache(bool enabled) && {
  mc64_cache_enabled_ = enabled;
  if (!enabled) mc64_cache_.reset();
  return std::move(*this);
}

Solver Solver::with_profiling(bool enabled) && {
  profiling_ = enabled;
  if (!enabled) {
    numeric_profile_.reset();
    symbolic_profile_.reset();
  }
  return std::move(*this);
}

FactorStatus Solver::factor(const CscMatrix& a, std::optional<Inertia> expected) {
  return factor_inner(a, expected, std::nullopt);
}

FactorStatus Solver::factor_inner(const CscMatrix& a, std::optional<Inertia> expected,
                                  std::optional<bool> reused) {
  try {
    return factor_steps(a, expected, reused);
  } catch (...) {
    // A stop half-way through leaves no factor behind (a later solve reports that there is
    // none), and the scratch is replaced: a step cut short may have left it out of its neutral
    // state. The analysis and its key stay consistent, so the next factorization is sound.
    factor_.reset();
    inertia_.reset();
    nnz_a_.reset();
    pattern_reused_.reset();
    if (symbolic_) symbolic_->drop_mc64();
    workspace_ = NumericWorkspace{};
    throw;
  }
}

void Solver::forget_pattern() noexcept {
  symbolic_.reset();
  pattern_copy_.reset();
  factor_.reset();
  inertia_.reset();
  pattern_key_.reset();
  prev_max_n_delayed_in_.reset();
  escalated_ = false;
  auto_cb_armed_ = false;
  mc64_cache_.reset();
  auto_scaling_decision_.reset();
  mc64_retry_off_ = false;
}

Result<void> Solver::analyse(const CscMatrix& a, const PatternKey& key) {
  SymbolicOptions opts = symbolic_options_;
  if (escalated_) opts.preprocess = OrderingPreprocess::LdltCompress;
  if (profiling_) {
    symbolic_profile_ = std::make_shared<StageTimings>();
    opts.profile = symbolic_profile_;
  }
  auto analysis = symbolic_factorize_with_method(a, opts, ordering_);
  if (!analysis) return fail(std::move(analysis.error()));
  ++symbolic_call_count_;
  symbolic_ = std::move(*analysis);
  pattern_key_ = key;
  pattern_copy_ = PatternCopy{a.col_ptr, a.row_idx};
  return {};
}

void Solver::ensure_pool() {
  if (!parallel_ || pool_) return;
  const char* env = std::getenv("RAYON_NUM_THREADS");
  const std::optional<std::string_view> text =
      env ? std::optional<std::string_view>(env) : std::nullopt;
  const std::size_t threads =
      pool_thread_count(text, default_pool_threads(std::numeric_limits<std::size_t>::max()));
  try {
    pool_ = std::make_unique<ThreadPool>(threads);
  } catch (const std::exception&) {
    // Without a pool the factorization runs on the calling thread; nothing is lost.
    pool_.reset();
  }
}

void Solver::print_auto_cb_line(bool armed, double beta) const {
  if (!env_is_set("KELVO_AUTO_CB_DEBUG")) return;
  const std::uint64_t n = symbolic_->n;
  const std::string prev = armed ? base::cat(prev_max_n_delayed_in_.value_or(0))
                                 : optional_debug(prev_max_n_delayed_in_);
  base::write_stderr(base::cat("[auto-cb] ", armed ? "armed" : "not armed",
                               ": prev_max_n_delayed_in=", prev, " n=", n,
                               " \xce\xb2=", base::fixed(beta, 3), "\n"));
}

SolverOptions Solver::working_options(bool symbolic_reused) {
  SolverOptions work = options_;
  if (auto_cascade_break_) {
    const double beta = *auto_cascade_break_;
    if (!options_.cascade_break_ratio) {
      const double n = static_cast<double>(symbolic_->n);
      if (!auto_cb_armed_ && prev_max_n_delayed_in_ &&
          static_cast<double>(*prev_max_n_delayed_in_) >= n * beta) {
        auto_cb_armed_ = true;
      }
      if (auto_cb_armed_) {
        work.cascade_break_ratio = kAutoCascadeBreakRatio;
        work.cascade_break_eps = options_.cascade_break_eps.value_or(kAutoCascadeBreakEps);
      }
      print_auto_cb_line(auto_cb_armed_, beta);
    } else if (!auto_cb_armed_) {
      print_auto_cb_line(false, beta);
    }
  }
  // A replacement magnitude that is not a positive number would let a cascade-break node accept
  // an exact zero pivot, count it negative and leave its column of L unscaled; such a node runs
  // with exact zeros instead.
  if (work.cascade_break_eps &&
      !(std::isfinite(*work.cascade_break_eps) && *work.cascade_break_eps > 0.0)) {
    work.cascade_break_eps.reset();
  }
  work.profile = numeric_profile_;
  work.symbolic_reused = symbolic_reused;
  return work;
}

bool Solver::reuse_mc64_cache(const CscMatrix& a, const PatternKey& key, SolverOptions& work) {
  if (!mc64_cache_enabled_ || !mc64_cache_ || mc64_cache_->key != key) return false;
  const Mc64Cache& cache = *mc64_cache_;
  if (cache.scaling.size() != a.n || cache.diag_mask.size() != a.n) return false;
  const DominanceStats now = scaled_dominance_stats(a, cache.scaling, cache.diag_mask);
  const bool ratio_ok = now.max_ratio <= kMc64CacheRatioGrowth * cache.max_ratio;
  const bool count_ok = static_cast<double>(now.count_above_one) <=
                        kMc64CacheCountGrowth * static_cast<double>(cache.count_above_one);
  const bool diag_ok = now.min_diag >= kMc64CacheMinDiagShrink * cache.min_diag ||
                       now.min_diag >= kMc64CacheMeanDiagShare * cache.mean_diag;
  if (!(ratio_ok && count_ok && diag_ok)) return false;
  work.scaling = ScalingStrategy::from_vector(cache.scaling);
  ++mc64_cache_hit_count_;
  return true;
}

Result<NumericFactor> Solver::run_numeric(const CscMatrix& a, const SolverOptions& work) {
  if (parallel_ && pool_) {
    return pool_->execute([&] { return numeric_factorize(a, *symbolic_, work, workspace_); });
  }
  // Outside a pool the driver is chosen here: the parallel driver would run on the thread
  // library's global pool, on every core of the machine.
  if (takes_dense_path(a.n, a.nnz())) return dense_fast_factor(a, work, workspace_);
  return factorize_sequential(a, *symbolic_, work, workspace_);
}

void Solver::update_mc64_cache(const CscMatrix& a, const PatternKey& key, const NumericFactor& f,
                               const ScalingStrategy& run_scaling) {
  using Kind = ScalingStrategy::Kind;
  const ScalingOutcome::Kind outcome = f.scaling_outcome.kind;
  const bool matched =
      outcome == ScalingOutcome::Kind::Applied || outcome == ScalingOutcome::Kind::PartialSingular;
  const bool by_mc64 =
      run_scaling.kind == Kind::Mc64Symmetric ||
      (run_scaling.kind == Kind::Auto && auto_scaling_pick(a).kind == Kind::Mc64Symmetric);
  if (!(matched && by_mc64)) {
    mc64_cache_.reset();
    return;
  }
  ValueBound bound = value_bound(a, f.scaling);
  mc64_cache_ = Mc64Cache{f.scaling,
                          std::move(bound.diag_mask),
                          std::max(bound.bound, 1.0),
                          bound.count_above_one,
                          bound.min_diag,
                          bound.mean_diag,
                          key};
}

bool Solver::wants_pivot_ratio_retry(const CscMatrix& a, const NumericFactor& f) const {
  if (escalated_ || symbolic_options_.preprocess != OrderingPreprocess::Auto ||
      !pivot_ratio_guard_ || symbolic_->preprocessing() != OrderingPreprocess::None) {
    return false;
  }
  const auto range = NumericFactor::pivot_range(f.supernodes);
  const double ratio = range && range->first > 0.0 ? range->second / range->first : 0.0;
  // The order and the share of short columns are those of the automatic preprocessing trial.
  return ratio > *pivot_ratio_guard_ && wants_preprocess_trial(a);
}

FactorStatus Solver::factor_steps(const CscMatrix& a, const std::optional<Inertia>& expected,
                                  std::optional<bool> reused) {
  for (std::size_t k = 0; k < a.values.size(); ++k) {
    const double v = a.values[k];
    if (!std::isfinite(v)) {
      return FactorStatus::fatal_error(CoreError::invalid_input(
          base::cat("matrix value at nnz index ", k, " is non-finite (", v,
                    "); fix the upstream computation before calling factor()")));
    }
  }

  symbolic_profile_.reset();
  numeric_profile_ = profiling_ ? std::make_shared<SharedNumericProfile>() : nullptr;

  const PatternKey key = pattern_fingerprint(a);
  const bool hit = pattern_key_ == key && pattern_copy_ && same_pattern(*pattern_copy_, a);
  const bool pattern_reused = reused.value_or(hit);
  if (!hit) forget_pattern();

  bool analysed = false;
  if (!symbolic_) {
    if (auto done = analyse(a, key); !done) return FactorStatus::fatal_error(done.error());
    analysed = true;
  }
  ensure_pool();

  // A permuted pattern kept from an earlier factorization belongs to the analysis it was made
  // with; after a re-analysis in this call it must not be used.
  SolverOptions work = working_options(hit && !analysed);
  if (work.scaling.kind == ScalingStrategy::Kind::Auto && auto_scaling_decision_) {
    work.scaling = *auto_scaling_decision_;
  }
  const bool cache_hit = reuse_mc64_cache(a, key, work);

  Result<NumericFactor> result = run_numeric(a, work);
  ScalingStrategy run_scaling = work.scaling;
  bool retry_kept = false;
  if (result && options_.scaling.kind == ScalingStrategy::Kind::Auto &&
      run_scaling.kind != ScalingStrategy::Kind::Mc64Symmetric && !mc64_retry_off_ &&
      result->inertia.zero > 0) {
    SolverOptions retry = work;
    retry.scaling = ScalingStrategy::of(ScalingStrategy::Kind::Mc64Symmetric);
    ++mc64_retry_attempt_count_;
    Result<NumericFactor> second = run_numeric(a, retry);
    if (second && second->inertia.zero < result->inertia.zero) {
      ++mc64_scaling_fallback_count_;
      result = std::move(second);
      run_scaling = std::move(retry.scaling);
      retry_kept = true;
    } else {
      mc64_retry_off_ = true;
    }
  }
  // Later factorizations of this analysis compute their own matching for the scaling.
  symbolic_->drop_mc64();

  if (!result) {
    factor_.reset();
    inertia_.reset();
    nnz_a_.reset();
    pattern_reused_.reset();
    if (result.error().kind() == CoreErrorKind::NumericallyRankDeficient) {
      return FactorStatus::singular();
    }
    return FactorStatus::fatal_error(std::move(result.error()));
  }
  NumericFactor& f = *result;

  if (options_.scaling.kind == ScalingStrategy::Kind::Auto && !auto_scaling_decision_) {
    auto_scaling_decision_ = retry_kept ? ScalingStrategy::of(ScalingStrategy::Kind::Mc64Symmetric)
                                        : auto_decision_of(f.scaling_outcome, a);
  }
  if (f.scaling_outcome.kind == ScalingOutcome::Kind::Mc64FallbackToInfnorm) {
    ++mc64_fallback_count_;
  }
  prev_max_n_delayed_in_ = largest_delay_received(f);
  if (mc64_cache_enabled_ && !cache_hit) update_mc64_cache(a, key, f, run_scaling);

  inertia_ = f.inertia;
  nnz_a_ = a.nnz();
  pattern_reused_ = pattern_reused;
  factor_ = std::move(f);

  if (wants_pivot_ratio_retry(a, *factor_)) {
    escalated_ = true;
    symbolic_.reset();
    return factor_inner(a, expected, pattern_reused);
  }

  if (factor_->scaling_outcome.kind == ScalingOutcome::Kind::PartialSingular) {
    return FactorStatus::singular();
  }
  if (expected && *expected != *inertia_) return FactorStatus::wrong_inertia(*inertia_, *expected);
  return FactorStatus::success();
}

ScalingInfo scaling_info_of(const ScalingOutcome& outcome) {
  ScalingInfo info;
  info.kind = outcome.kind;
  if (outcome.kind == ScalingOutcome::Kind::PartialSingular) info.n_unmatched = outcome.n_unmatched;
  if (outcome.kind == ScalingOutcome::Kind::Mc64FallbackToInfnorm) info.reason = outcome.reason;
  return info;
}

std::optional<FactorStats> Solver::last_factor_stats() const {
  if (!nnz_a_ || !pattern_reused_ || !factor_ || !inertia_ || !symbolic_) return std::nullopt;
  FactorStats stats;
  OrderingInfo& ord = stats.ordering_info;
  ord.requested = ordering_;
  ord.used = symbolic_->ordering;
  ord.preprocess = symbolic_->preprocessing();
  ord.escalated = escalated_;
  ord.pattern_reused = *pattern_reused_;
  ord.n_supernodes = symbolic_->num_supernodes();
  for (const SymbolicSupernode& sn : symbolic_->supernodes) {
    ord.max_front_rows = std::max(ord.max_front_rows, sn.nrow);
  }
  stats.scaling_info = scaling_info_of(factor_->scaling_outcome);
  stats.nnz_a = *nnz_a_;
  for (const SupernodeFactor& sf : factor_->supernodes) {
    const std::uint64_t rows = sf.front.nrow;
    const std::uint64_t elim = sf.front.nelim;
    stats.nnz_l += elim * (elim + 1) / 2 + (rows > elim ? rows - elim : 0) * elim;
    stats.n_tiny += sf.front.n_tiny;
    stats.n_cascade_break_nodes += sf.cb ? 1 : 0;
    stats.n_threshold_fail_accepts += sf.front.n_threshold_fail_accepts;
  }
  stats.fill_ratio =
      stats.nnz_a == 0 ? 0.0 : static_cast<double>(stats.nnz_l) / static_cast<double>(stats.nnz_a);
  stats.inertia = *inertia_;
  if (const auto range = NumericFactor::pivot_range(factor_->supernodes)) {
    stats.min_abs_pivot = range->first;
    stats.max_abs_pivot = range->second;
  }
  stats.pattern_reused = *pattern_reused_;
  return stats;
}

std::optional<ProfileReport> Solver::profile_report() const {
  if (!numeric_profile_) return std::nullopt;
  // A C++ mutex cannot be poisoned by a failure while it was held, so the report is always built.
  std::lock_guard lock(numeric_profile_->mutex);
  return build_profile_report(numeric_profile_->profile);
}

std::optional<SymbolicProfileReport> Solver::symbolic_profile_report() const {
  if (!symbolic_profile_) return std::nullopt;
  std::lock_guard lock(symbolic_profile_->mutex);
  return build_symbolic_profile_report(symbolic_profile_->list);
}

}  // namespace kelvo
