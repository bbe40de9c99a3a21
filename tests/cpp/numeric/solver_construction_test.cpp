// The Solver's settings and construction: the three option builders, a new Solver's state, the
// builder setters, the pattern fingerprint, the pool's thread count and the status texts.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "numeric/pattern_fingerprint.hpp"
#include "numeric/solver.hpp"
#include "numeric/thread_pool.hpp"

namespace kelvo {
namespace {

// The Python defaults leave both cascade-break values unset, while the other two builders set them
// to 0.5 and 1e-10. The second loop then holds all three to one list of values, so a default
// changed in a single builder fails here.
TEST(SolverOptions, BuildersDifferOnlyInTheCascadeBreak) {
  const SolverOptions python = SolverOptions::python_defaults();
  for (const SolverOptions& o : {SolverOptions::defaults(), SolverOptions::c_handle_defaults()}) {
    EXPECT_EQ(o.cascade_break_ratio, std::optional<double>(0.5));
    EXPECT_EQ(o.cascade_break_eps, std::optional<double>(1e-10));
  }
  EXPECT_FALSE(python.cascade_break_ratio.has_value());
  EXPECT_FALSE(python.cascade_break_eps.has_value());
  for (const SolverOptions& o :
       {python, SolverOptions::defaults(), SolverOptions::c_handle_defaults()}) {
    EXPECT_EQ(o.zero_pivot, ZeroPivotPolicy::zero());
    EXPECT_EQ(o.alpha, 0.6403882032022076);
    EXPECT_EQ(o.zero_tol, 0x1.0p-52);
    // The squared tolerances are stored separately and must stay in step with the plain ones:
    // (2^-52)² is exactly 2^-104.
    EXPECT_EQ(o.zero_tol_sq, 0x1.0p-104);
    EXPECT_EQ(o.small_pivot_tol, 0x1.0p-52);
    EXPECT_EQ(o.small_pivot_tol_sq, 0x1.0p-104);
    EXPECT_EQ(o.pivot_threshold, 1e-8);
    EXPECT_EQ(o.panel_width, 64u);
    EXPECT_EQ(o.static_pivot, 0.0);
    EXPECT_FALSE(o.fused_min_rows || o.fused_kernels || o.cached_colmax_accept || o.intra_front);
    EXPECT_FALSE(o.par_min_flops || o.static_pivot_rel || o.profile);
    EXPECT_EQ(o.scaling.kind, ScalingStrategy::Kind::Auto);
    EXPECT_TRUE(o.delay_allowed);
    EXPECT_FALSE(o.fma || o.sqd_mode || o.partial_singular_warning || o.symbolic_reused);
    EXPECT_FALSE(o.cache_permuted_matrix);
    EXPECT_TRUE(o.use_static_rows);
    EXPECT_EQ(o.permuted_matrix_cache, nullptr);
  }
}

TEST(Solver, NewHoldsNothingButItsSettings) {
  SolverOptions options = SolverOptions::python_defaults();
  // The two changed settings differ from the defaults, 0.25 against 1e-8 for the threshold, so
  // reading them back proves that the constructor kept what it was given.
  options.pivot_threshold = 0.25;
  SymbolicOptions symbolic;
  symbolic.preprocess = OrderingPreprocess::LdltCompress;
  const Solver s(options, symbolic);
  EXPECT_EQ(s.options().pivot_threshold, 0.25);
  EXPECT_EQ(s.symbolic_options().preprocess, OrderingPreprocess::LdltCompress);
  EXPECT_FALSE(s.inertia() || s.pattern_key() || s.factor() || s.pattern_copy() || s.symbolic());
  EXPECT_FALSE(s.prev_max_n_delayed_in() || s.nnz_a() || s.mc64_cache());
  // An optional counts as true as soon as it holds a value, even 0.0, so this fails on a stored
  // cascade break of any size.
  EXPECT_FALSE(s.auto_scaling_decision() || s.auto_cascade_break() || s.pattern_reused());
  EXPECT_EQ(s.pivot_ratio_guard(), std::optional<double>(1e24));
  EXPECT_EQ(s.ordering().kind(), OrderingKind::Auto);
  EXPECT_EQ(s.quality_cap(), 0.5);
  EXPECT_EQ(s.quality_level(), 0);
  // The counters are summed to check them together: the total is zero when none of them has
  // started counting.
  EXPECT_EQ(s.symbolic_call_count() + s.mc64_fallback_count() + s.mc64_scaling_fallback_count() +
                s.mc64_retry_attempt_count() + s.mc64_cache_hit_count(),
            0u);
  EXPECT_EQ(s.pool(), nullptr);
  EXPECT_FALSE(s.numeric_profile() || s.symbolic_profile());
  EXPECT_FALSE(s.mc64_retry_off() || s.escalated() || s.auto_cb_armed() || s.profiling());
  EXPECT_TRUE(s.mc64_cache_enabled());
  EXPECT_FALSE(s.last_factor_stats() || s.profile_report() || s.symbolic_profile_report());
}

// The affinity mask lists the processors this thread may run on, which can be fewer than the
// machine has, for instance under a container or taskset limit. The expected setting is taken from
// the mask, so the test holds on one processor as well as on many.
TEST(Solver, ParallelFollowsTheProcessorsAvailable) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const Solver s(SolverOptions::defaults(), SymbolicOptions{});
  EXPECT_EQ(s.parallel(), CPU_COUNT(&set) > 1);
}

TEST(Solver, BuildersReplaceTheirSetting) {
  Solver s = Solver(SolverOptions::defaults(), SymbolicOptions{})
                 .with_ordering(OrderingMethod::external({2, 0, 1}))
                 .with_mc64_cache(false)
                 .with_profiling(true);
  EXPECT_EQ(s.ordering(), OrderingMethod::external({2, 0, 1}));
  EXPECT_FALSE(s.mc64_cache_enabled());
  EXPECT_TRUE(s.profiling());
  // The builder setters can be chained on a moved Solver and assigned back to the same variable.
  // The later call replaces the explicit permutation with an ordering kind.
  s = std::move(s).with_ordering(OrderingKind::MetisND).with_profiling(false);
  EXPECT_EQ(s.ordering().kind(), OrderingKind::MetisND);
  EXPECT_FALSE(s.profiling());
  s.set_parallel(false);
  // The setter stores the number without judging it, so a negative value comes back unchanged.
  s.set_auto_cascade_break(-1.5);
  s.mutable_options().sqd_mode = true;
  EXPECT_FALSE(s.parallel());
  EXPECT_EQ(s.auto_cascade_break(), std::optional<double>(-1.5));
  EXPECT_TRUE(s.options().sqd_mode);
}

TEST(PatternFingerprint, KnownDigests) {
  struct Case {
    std::vector<std::uint64_t> col_ptr;
    std::vector<std::uint64_t> row_idx;
    std::uint64_t hash;
  };
  // The digests are fixed constants, so a change to the hash function fails here even if it stays
  // consistent with itself. The second case is the pattern of an empty matrix, a lone column
  // pointer 0 and no rows.
  const Case cases[] = {
      {{0, 2, 3}, {0, 1, 1}, 0x6011727883455b4aULL},
      {{0}, {}, 0x280c652ff8bf2ec8ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(pattern_hash(c.col_ptr, c.row_idx), c.hash);

  CscMatrix a;
  a.n = 2;
  a.col_ptr = {0, 2, 3};
  a.row_idx = {0, 1, 1};
  a.values = {1.0, 2.0, 3.0};
  const PatternKey key = pattern_fingerprint(a);
  // The key consists of the order 2, the 3 stored entries and the pattern hash, the same digest as
  // in the table above.
  EXPECT_EQ(key, (PatternKey{2, 3, 0x6011727883455b4aULL}));
  a.values = {-7.0, 0.0, 1e300};  // values play no part
  EXPECT_EQ(pattern_fingerprint(a), key);
  // The length prefixes keep a shifted boundary between the two arrays apart.
  const std::vector<std::uint64_t> joined = {0, 2, 3, 0, 1, 1};
  // The six numbers are those of the matrix above, but split four and two instead of three and
  // three. Hashing the bare sequence would make the two patterns collide.
  EXPECT_NE(pattern_hash(std::span(joined).first(4), std::span(joined).subspan(4)), key.hash);
}

TEST(PoolThreadCount, EnvironmentText) {
  // The fallback differs from each count parsed in the table, so a refused text cannot be mistaken
  // for an accepted one.
  constexpr std::size_t kFallback = 7;
  struct Case {
    std::optional<std::string_view> text;
    std::size_t want;
  };
  // Accepted is a positive decimal number with at most one plus sign and with blanks, tabs or
  // newlines around it. Zero, a minus sign, trailing characters and inner blanks give the
  // fallback. So does a number too large for the type, while 2⁶⁴ − 1, the largest value that fits,
  // is still taken.
  const Case cases[] = {
      {std::nullopt, kFallback},
      {"", kFallback},
      {"0", kFallback},
      {" 4 ", 4},
      {"+4", 4},
      {"\t12\n", 12},
      {"4x", kFallback},
      {"+", kFallback},
      {"-", kFallback},
      {"-3", kFallback},
      {"++4", kFallback},
      {"4.0", kFallback},
      {"1 2", kFallback},
      {"99999999999999999999999", kFallback},
      {"18446744073709551615", std::numeric_limits<std::size_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pool_thread_count(c.text, kFallback), c.want) << (c.text ? *c.text : "unset");
  }
}

TEST(FactorStatus, CodesAndDebugTexts) {
  // The two inertias differ in their negative and zero counts, so swapping actual and expected
  // would change the text below.
  const Inertia actual{3, 1, 0};
  const Inertia expected{3, 0, 1};
  EXPECT_EQ(actual.debug(), "Inertia { positive: 3, negative: 1, zero: 0 }");
  struct Case {
    FactorStatus status;
    int code;
    std::string text;
  };
  // The debug texts nest: the status prints its inertias or its error in their own debug form, so
  // a change to those forms shows up here too.
  const Case cases[] = {
      {FactorStatus::success(), 0, "Success"},
      {FactorStatus::singular(), 1, "Singular"},
      {FactorStatus::wrong_inertia(actual, expected), 2,
       "WrongInertia { actual: Inertia { positive: 3, negative: 1, zero: 0 }, expected: Inertia { "
       "positive: 3, negative: 0, zero: 1 } }"},
      {FactorStatus::fatal_error(CoreError::no_factor()), 3, "FatalError(NoFactor)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.code(), c.code);
    EXPECT_EQ(c.status.debug(), c.text);
  }
  // A success carries no error, and asking for one stops instead of returning a placeholder. The
  // cast to void marks the result as deliberately unused.
  EXPECT_THROW((void)FactorStatus::success().error(), Stop);
}

}  // namespace
}  // namespace kelvo
