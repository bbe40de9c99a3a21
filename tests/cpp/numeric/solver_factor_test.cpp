// The Solver's factorization driver: inertia against a dense eigenvalue oracle, re-use of the
// analysis, rejection of non-finite values, the choice of driver without a pool, the statuses,
// both retries, the MC64 cache, the automatic cascade break and its trace lines, and a stop
// half-way through a factorization.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "fixtures.hpp"
#include "numeric/solver.hpp"
#include "scaling/compute_scaling.hpp"
#include "solve_support.hpp"
#include "support/core_child_process.hpp"
#include "support/eigen_oracle.hpp"
#include "support/same_bits.hpp"
#include "support/triplets.hpp"

namespace kelvo {
namespace {

using test::Fixture;
using test::lower_matrix;
using test::sequential_solver;
using test::Triplets;

/// Tridiagonal, diagonally dominant (SPD), with `extra` more entries two below the diagonal.
CscMatrix banded(std::uint64_t n, std::uint64_t extra) {
  Triplets t;
  for (std::uint64_t j = 0; j < n; ++j) {
    t.add(j, j, 10.0);
    if (j + 1 < n) t.add(j + 1, j, -1.0);
    if (j < extra) t.add(j + 2, j, -0.5);
  }
  return t.build(n);
}

/// A dense symmetric matrix with entries uniform in [-1, 1).
CscMatrix dense_indefinite(std::uint64_t n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<double> full(n * n);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = j; i < n; ++i) {
      const double x = static_cast<double>(g() >> 11) * 0x1.0p-52 - 1.0;
      full[i * n + j] = full[j * n + i] = x;
    }
  }
  return test::lower_of(full, n);
}

/// The matrix with `shift` subtracted from every stored diagonal entry.
CscMatrix shifted(CscMatrix a, double shift) {
  for (std::uint64_t j = 0; j < a.n; ++j) {
    const std::uint64_t p = a.col_ptr[j];
    if (p < a.col_ptr[j + 1] && a.row_idx[p] == j) a.values[p] -= shift;
  }
  return a;
}

/// The eigenvalue signs of a, or none when an eigenvalue is too close to zero to tell. Small
/// matrices are checked by two oracles that must agree.
std::optional<Inertia> oracle_inertia(const CscMatrix& a) {
  const std::vector<double> full = test::dense_full(a);
  double frobenius = 0.0;
  for (const double x : full) frobenius += x * x;
  const double tol = 1e-9 * std::sqrt(frobenius);
  const test::SignCounts s = test::tridiagonal_signs(a.n, full, tol);
  if (s.zero != 0) return std::nullopt;
  if (a.n <= 129) {
    const test::SignCounts j = test::eigen_signs(test::jacobi_eigenvalues(a.n, full), tol);
    EXPECT_TRUE(j.pos == s.pos && j.neg == s.neg && j.zero == s.zero) << "oracles disagree";
  }
  return Inertia{s.pos, s.neg, s.zero};
}

std::vector<Fixture> oracle_cases() {
  std::vector<Fixture> out;
  for (const std::uint64_t n : {1, 16, 17, 129, 500}) {
    const std::uint64_t md = n / 3;
    Fixture kkt = test::kkt_fixture(n - md, md, 11 + n);
    out.push_back({kkt.name + "-shifted", shifted(kkt.a, 0.75), {}});
    out.push_back(std::move(kkt));
    if (n <= 129) out.push_back({"dense" + std::to_string(n), dense_indefinite(n, n), {}});
  }
  return out;
}

TEST(SolverFactor, InertiaMatchesDenseEigenvalues) {
  for (const Fixture& f : oracle_cases()) {
    const std::optional<Inertia> want = oracle_inertia(f.a);
    ASSERT_TRUE(want) << f.name << ": an eigenvalue too close to zero";
    if (f.inertia != Inertia{}) {
      EXPECT_EQ(*want, f.inertia) << f.name << ": oracle vs generator";
    }
    for (const bool parallel : {false, true}) {
      Solver s(SolverOptions::python_defaults(), SymbolicOptions{});
      s.set_parallel(parallel);
      // Every tree on the pool, however small, so that the task-tree driver runs too.
      s.mutable_options().par_min_flops = 0;
      const FactorStatus status = s.factor(f.a, *want);
      EXPECT_EQ(status, FactorStatus::success())
          << f.name << " parallel=" << parallel << ": " << status.debug();
      ASSERT_TRUE(s.inertia()) << f.name;
      EXPECT_EQ(*s.inertia(), *want) << f.name << " parallel=" << parallel;
      EXPECT_EQ(s.pool() != nullptr, parallel);
    }
  }
}

TEST(SolverFactor, SamePatternReusesTheAnalysis) {
  const Fixture f = test::kkt_fixture(60, 30, 5);
  Solver s = sequential_solver();
  ASSERT_TRUE(s.factor(f.a).is_success());
  EXPECT_EQ(s.pattern_reused(), std::optional<bool>(false));
  EXPECT_EQ(s.pattern_key(), pattern_fingerprint(f.a));
  ASSERT_TRUE(s.pattern_copy());
  EXPECT_EQ(s.pattern_copy()->col_ptr, f.a.col_ptr);
  EXPECT_EQ(s.pattern_copy()->row_idx, f.a.row_idx);

  const CscMatrix other_values = shifted(f.a, 1e-3);
  ASSERT_TRUE(s.factor(other_values).is_success());
  EXPECT_EQ(s.symbolic_call_count(), 1u);
  EXPECT_EQ(s.pattern_reused(), std::optional<bool>(true));
  EXPECT_EQ(s.nnz_a(), std::optional<std::uint64_t>(f.a.nnz()));

  // Same order and entry count, another pattern: the sub-diagonal of a band moves one further
  // down, and the last column pair keeps it.
  Solver t = sequential_solver();
  ASSERT_TRUE(t.factor(banded(40, 0)).is_success());
  Triplets entries;
  for (std::uint64_t j = 0; j < 40; ++j) {
    entries.add(j, j, 10.0);
    if (j + 2 < 40) entries.add(j + 2, j, -1.0);
  }
  entries.add(39, 38, -1.0);
  const CscMatrix other = entries.build(40);
  ASSERT_EQ(other.nnz(), banded(40, 0).nnz());
  ASSERT_TRUE(t.factor(other).is_success());
  EXPECT_EQ(t.symbolic_call_count(), 2u);
  EXPECT_EQ(t.pattern_reused(), std::optional<bool>(false));
  EXPECT_EQ(t.pattern_key(), pattern_fingerprint(other));
}

TEST(SolverFactor, NonFiniteValueIsRejectedAndChangesNothing) {
  const Fixture f = test::kkt_fixture(20, 10, 3);
  Solver s = sequential_solver();
  ASSERT_TRUE(s.factor(f.a).is_success());
  const Inertia before = *s.inertia();
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                        {std::numeric_limits<double>::infinity(), "inf"},
                        {-std::numeric_limits<double>::infinity(), "-inf"}};
  const std::uint64_t k = f.a.nnz() / 2;
  for (const Case& c : cases) {
    CscMatrix bad = f.a;
    bad.values[k] = c.value;
    bad.values[k + 1] = c.value;  // only the first is named
    const FactorStatus status = s.factor(bad);
    ASSERT_EQ(status.kind(), FactorStatus::Kind::FatalError);
    EXPECT_EQ(status.error(), CoreError::invalid_input(base::cat(
                                  "matrix value at nnz index ", k, " is non-finite (", c.text,
                                  "); fix the upstream computation before calling factor()")));
    EXPECT_EQ(s.inertia(), std::optional<Inertia>(before));
    EXPECT_TRUE(s.factor() && s.symbolic() && s.pattern_copy());
  }
  ASSERT_TRUE(s.factor(f.a).is_success());
  EXPECT_EQ(s.symbolic_call_count(), 1u);
  EXPECT_EQ(s.pattern_reused(), std::optional<bool>(true));
}

TEST(SolverFactor, DriverWithoutAPool) {
  struct Case {
    const char* name;
    CscMatrix a;
    bool dense;
  };
  const Case cases[] = {
      {"n=16 sparse", banded(16, 0), true},           {"n=17 with 39 entries", banded(17, 6), true},
      {"n=17 with 38 entries", banded(17, 5), false}, {"n=129", banded(129, 0), false},
      {"n=0", lower_matrix(0, {}, {}, {}), false},
  };
  for (const Case& c : cases) {
    if (c.a.n == 17) {
      ASSERT_EQ(c.a.nnz(), c.dense ? 39u : 38u);
    }
    Solver s = sequential_solver();
    std::uint64_t steps = 0;
    s.workspace().before_supernode = [&steps](std::uint64_t) { ++steps; };
    ASSERT_TRUE(s.factor(c.a).is_success()) << c.name;
    const NumericFactor& f = *s.factor();
    EXPECT_EQ(*s.inertia(), (Inertia{c.a.n, 0, 0})) << c.name;
    if (c.dense) {
      // One dense front over the whole matrix; the supernodal driver took no step.
      EXPECT_EQ(steps, 0u) << c.name;
      ASSERT_EQ(f.supernodes.size(), 1u) << c.name;
      EXPECT_EQ(f.supernodes[0].nrow, c.a.n) << c.name;
    } else {
      EXPECT_EQ(steps, s.symbolic()->num_supernodes()) << c.name;
      EXPECT_EQ(f.supernodes.size(), s.symbolic()->num_supernodes()) << c.name;
    }
  }
}

TEST(SolverFactor, PoolIsBuiltOnceWhenParallel) {
  const Fixture f = test::kkt_fixture(30, 10, 2);
  Solver s(SolverOptions::python_defaults(), SymbolicOptions{});
  s.set_parallel(true);
  ASSERT_TRUE(s.factor(f.a).is_success());
  ThreadPool* const pool = s.pool();
  ASSERT_NE(pool, nullptr);
  const char* env = std::getenv("RAYON_NUM_THREADS");
  EXPECT_EQ(pool->threads(),
            pool_thread_count(env ? std::optional<std::string_view>(env) : std::nullopt,
                              default_pool_threads(std::numeric_limits<std::size_t>::max())));
  ASSERT_TRUE(s.factor(shifted(f.a, 0.5)).is_success());
  EXPECT_EQ(s.pool(), pool);
}

TEST(SolverFactor, ExpectedInertiaAndStatuses) {
  const Fixture f = test::kkt_fixture(20, 10, 7);
  Solver s = sequential_solver();
  EXPECT_EQ(s.factor(f.a, f.inertia), FactorStatus::success());
  const Inertia off_in_zero{f.inertia.positive, f.inertia.negative, 1};
  EXPECT_EQ(s.factor(f.a, off_in_zero), FactorStatus::wrong_inertia(f.inertia, off_in_zero));
  EXPECT_TRUE(s.factor());  // a wrong inertia keeps the factor

  // Rank deficient under the Fail policy: Singular, no factor and none of its bookkeeping.
  const CscMatrix rank_one = lower_matrix(2, {0, 1, 1}, {0, 0, 1}, {1.0, 1.0, 1.0});
  SolverOptions fail = SolverOptions::python_defaults();
  fail.zero_pivot = ZeroPivotPolicy::fail();
  Solver t = sequential_solver(fail);
  ASSERT_TRUE(t.factor(rank_one).kind() == FactorStatus::Kind::Singular);
  EXPECT_FALSE(t.factor() || t.inertia() || t.nnz_a() || t.pattern_reused());
  EXPECT_TRUE(t.symbolic());  // the analysis stays cached

  // MC64 leaves a variable of a structurally singular matrix unmatched: Singular, factor kept.
  const CscMatrix arrow = lower_matrix(3, {0, 1, 2}, {0, 0, 0}, {1.0, 2.0, 3.0});
  SolverOptions mc64 = SolverOptions::python_defaults();
  mc64.scaling = ScalingStrategy::of(ScalingStrategy::Kind::Mc64Symmetric);
  Solver u = sequential_solver(mc64);
  EXPECT_EQ(u.factor(arrow).kind(), FactorStatus::Kind::Singular);
  ASSERT_TRUE(u.factor());
  EXPECT_EQ(u.factor()->scaling_outcome.kind, ScalingOutcome::Kind::PartialSingular);
}

// Under automatic scaling this matrix's inf-norm scaling leaves a pivot at rounding level, while
// the MC64 scaling, which puts the matched entries at 1, factors it with no zero eigenvalue.
CscMatrix mc64_rescued() {
  return lower_matrix(
      4, {2, 3, 3, 2}, {0, 0, 1, 2},
      {1.3297824896230726e-14, 51920685089621632.0, 0.8871120628845609, -0.01576236364433126});
}

TEST(SolverFactor, Mc64RetryKeepsABetterFactor) {
  Solver s = sequential_solver();
  ASSERT_TRUE(s.factor(mc64_rescued()).is_success());
  EXPECT_EQ(s.inertia()->zero, 0u);
  EXPECT_EQ(s.mc64_retry_attempt_count(), 1u);
  EXPECT_EQ(s.mc64_scaling_fallback_count(), 1u);
  EXPECT_FALSE(s.mc64_retry_off());
  ASSERT_TRUE(s.auto_scaling_decision());
  EXPECT_EQ(s.auto_scaling_decision()->kind, ScalingStrategy::Kind::Mc64Symmetric);
  // The decision holds for the pattern: the next factorization starts with MC64.
  ASSERT_TRUE(s.factor(mc64_rescued()).is_success());
  EXPECT_EQ(s.inertia()->zero, 0u);
  EXPECT_EQ(s.mc64_retry_attempt_count(), 1u);

  // Configured scalings other than Auto never retry.
  SolverOptions inf = SolverOptions::python_defaults();
  inf.scaling = ScalingStrategy::of(ScalingStrategy::Kind::InfNorm);
  Solver t = sequential_solver(inf);
  ASSERT_TRUE(t.factor(mc64_rescued()).is_success());
  EXPECT_EQ(t.inertia()->zero, 1u);
  EXPECT_EQ(t.mc64_retry_attempt_count(), 0u);
}

TEST(SolverFactor, Mc64RetryThatDoesNotHelpRunsOncePerPattern) {
  const CscMatrix rank_one = lower_matrix(2, {0, 1, 1}, {0, 0, 1}, {1.0, 1.0, 1.0});
  Solver s = sequential_solver();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(s.factor(rank_one).is_success());
    EXPECT_EQ(s.inertia(), (Inertia{1, 0, 1}));
    EXPECT_EQ(s.mc64_retry_attempt_count(), 1u);
    EXPECT_EQ(s.mc64_scaling_fallback_count(), 0u);
    EXPECT_TRUE(s.mc64_retry_off());
  }
  // A new pattern may retry again.
  const CscMatrix rank_one_3 =
      lower_matrix(3, {0, 1, 2, 1, 2, 2}, {0, 0, 0, 1, 1, 2}, {1, 1, 1, 1, 1, 1});
  ASSERT_TRUE(s.factor(rank_one_3).is_success());
  EXPECT_EQ(s.mc64_retry_attempt_count(), 2u);
}

/// A diagonal matrix of order n with magnitudes spread from 1e-12 to 1e13 (some negative).
CscMatrix spread_diagonal(std::uint64_t n) {
  std::vector<std::uint64_t> idx(n);
  std::vector<double> v(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    idx[i] = i;
    const double mag =
        std::pow(10.0, -12.0 + 25.0 * static_cast<double>(i) / static_cast<double>(n - 1));
    v[i] = i % 3 == 0 ? -mag : mag;
  }
  return lower_matrix(n, idx, idx, v);
}

std::vector<std::uint64_t> identity(std::uint64_t n) {
  std::vector<std::uint64_t> p(n);
  for (std::uint64_t i = 0; i < n; ++i) p[i] = i;
  return p;
}

TEST(SolverFactor, PivotRatioRetryReanalysesOncePerPattern) {
  SolverOptions unscaled = SolverOptions::python_defaults();
  unscaled.scaling = ScalingStrategy::of(ScalingStrategy::Kind::Identity);
  struct Case {
    const char* name;
    std::uint64_t n;
    bool external;  // a caller's order runs without preprocessing
    bool retries;
  };
  const Case cases[] = {
      {"caller's order, n=200", 200, true, true},
      {"caller's order, n=127", 127, true, false},
      {"automatic order resolved to pairing", 200, false, false},
  };
  for (const Case& c : cases) {
    Solver s = sequential_solver(unscaled);
    if (c.external) s = std::move(s).with_ordering(OrderingMethod::external(identity(c.n)));
    const CscMatrix a = spread_diagonal(c.n);
    ASSERT_TRUE(s.factor(a).is_success()) << c.name;
    EXPECT_EQ(s.escalated(), c.retries) << c.name;
    EXPECT_EQ(s.symbolic_call_count(), c.retries ? 2u : 1u) << c.name;
    EXPECT_EQ(s.pattern_reused(), std::optional<bool>(false)) << c.name;
    ASSERT_TRUE(s.factor(a).is_success()) << c.name;
    EXPECT_EQ(s.symbolic_call_count(), c.retries ? 2u : 1u) << c.name;
    EXPECT_EQ(s.pattern_reused(), std::optional<bool>(true)) << c.name;
    const auto stats = s.last_factor_stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->ordering_info.escalated, c.retries) << c.name;
    EXPECT_EQ(stats->inertia, (Inertia{c.n - (c.n + 2) / 3, (c.n + 2) / 3, 0})) << c.name;
  }
}

/// Scales every off-diagonal value by `factor`.
CscMatrix scaled_off_diagonal(CscMatrix a, double factor) {
  for (std::uint64_t j = 0; j < a.n; ++j) {
    for (std::uint64_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
      if (a.row_idx[p] != j) a.values[p] *= factor;
    }
  }
  return a;
}

TEST(SolverFactor, Mc64CacheIsReusedWhileItServes) {
  const Fixture f = test::spd_fixture(60, 4);
  SolverOptions mc64 = SolverOptions::python_defaults();
  mc64.scaling = ScalingStrategy::of(ScalingStrategy::Kind::Mc64Symmetric);
  Solver s = sequential_solver(mc64);
  ASSERT_TRUE(s.factor(f.a).is_success());
  ASSERT_TRUE(s.mc64_cache());
  const Mc64Cache first = *s.mc64_cache();
  EXPECT_EQ(first.key, pattern_fingerprint(f.a));
  EXPECT_EQ(first.scaling, s.factor()->scaling);
  EXPECT_EQ(first.diag_mask, std::vector<std::uint8_t>(f.a.n, 1));
  EXPECT_GE(first.max_ratio, 1.0);

  // Slightly new values: the vector still serves and is taken as it is, with no new matching.
  ASSERT_TRUE(s.factor(scaled_off_diagonal(f.a, 1.01)).is_success());
  EXPECT_EQ(s.mc64_cache_hit_count(), 1u);
  EXPECT_EQ(s.factor()->scaling, first.scaling);
  EXPECT_EQ(s.mc64_cache()->scaling, first.scaling);

  // Off-diagonals a hundred times stronger: the cached vector no longer serves.
  ASSERT_TRUE(s.factor(scaled_off_diagonal(f.a, 100.0)).is_success());
  EXPECT_EQ(s.mc64_cache_hit_count(), 1u);
  ASSERT_TRUE(s.mc64_cache());
  EXPECT_NE(s.mc64_cache()->scaling, first.scaling);
  EXPECT_EQ(s.mc64_cache()->scaling, s.factor()->scaling);

  // Switching the cache off forgets it; with it off nothing is stored.
  s = std::move(s).with_mc64_cache(false);
  EXPECT_FALSE(s.mc64_cache());
  ASSERT_TRUE(s.factor(f.a).is_success());
  EXPECT_FALSE(s.mc64_cache());
  EXPECT_EQ(s.mc64_cache_hit_count(), 1u);

  // Inf-norm scaling stores no MC64 vector.
  SolverOptions inf = SolverOptions::python_defaults();
  inf.scaling = ScalingStrategy::of(ScalingStrategy::Kind::InfNorm);
  Solver t = sequential_solver(inf);
  ASSERT_TRUE(t.factor(f.a).is_success());
  EXPECT_FALSE(t.mc64_cache());
}

TEST(SolverFactor, NewPatternForgetsThePerPatternState) {
  Solver s = sequential_solver();
  s.set_auto_cascade_break(0.0);
  ASSERT_TRUE(s.factor(mc64_rescued()).is_success());
  ASSERT_TRUE(s.factor(mc64_rescued()).is_success());
  EXPECT_TRUE(s.auto_cb_armed());
  EXPECT_TRUE(s.auto_scaling_decision());
  const Fixture f = test::kkt_fixture(20, 10, 9);
  ASSERT_TRUE(s.factor(f.a).is_success());
  EXPECT_FALSE(s.auto_cb_armed());
  EXPECT_EQ(s.symbolic_call_count(), 2u);
  ASSERT_TRUE(s.auto_scaling_decision());
  EXPECT_EQ(s.auto_scaling_decision()->kind, auto_scaling_pick(f.a).kind);
}

/// Factors `a` `rounds` times in a child process with KELVO_AUTO_CB_DEBUG set and returns what
/// it wrote on standard error.
std::string auto_cb_lines(const CscMatrix& a, SolverOptions options, std::optional<double> beta,
                          int rounds) {
  const test::ChildOutput out = test::run_in_child([&] {
    ::setenv("KELVO_AUTO_CB_DEBUG", "", 1);
    Solver s = sequential_solver(options);
    s.set_auto_cascade_break(beta);
    std::string armed;
    for (int r = 0; r < rounds; ++r) {
      s.factor(a);
      armed += s.auto_cb_armed() ? '1' : '0';
    }
    return armed;
  });
  EXPECT_TRUE(out.ok);
  return out.result + "|" + out.stderr_text;
}

TEST(SolverFactor, AutomaticCascadeBreakArmsAfterManyDelays) {
  // The first factor of this KKT system has a supernode that receives 6 delayed columns (n = 30).
  const Fixture f = test::kkt_fixture(20, 10, 1);
  {
    Solver s = sequential_solver();
    ASSERT_TRUE(s.factor(f.a).is_success());
    ASSERT_EQ(s.prev_max_n_delayed_in(), std::optional<std::uint64_t>(6));
  }
  const SolverOptions python = SolverOptions::python_defaults();
  EXPECT_EQ(auto_cb_lines(f.a, python, 0.1, 3),
            "011|[auto-cb] not armed: prev_max_n_delayed_in=None n=30 \xce\xb2=0.100\n"
            "[auto-cb] armed: prev_max_n_delayed_in=6 n=30 \xce\xb2=0.100\n"
            "[auto-cb] armed: prev_max_n_delayed_in=" +
                std::to_string(6) + " n=30 \xce\xb2=0.100\n");
  // 6 < 30·0.5: never armed. The fixed three decimals round half to even.
  EXPECT_EQ(auto_cb_lines(f.a, python, 0.5, 2),
            "00|[auto-cb] not armed: prev_max_n_delayed_in=None n=30 \xce\xb2=0.500\n"
            "[auto-cb] not armed: prev_max_n_delayed_in=Some(6) n=30 \xce\xb2=0.500\n");
  EXPECT_EQ(auto_cb_lines(f.a, python, 0.0625, 1),
            "0|[auto-cb] not armed: prev_max_n_delayed_in=None n=30 \xce\xb2=0.062\n");
  // A configured cascade break keeps it from arming; the line still appears.
  EXPECT_EQ(auto_cb_lines(f.a, SolverOptions::c_handle_defaults(), 0.0, 2),
            "00|[auto-cb] not armed: prev_max_n_delayed_in=None n=30 \xce\xb2=0.000\n"
            "[auto-cb] not armed: prev_max_n_delayed_in=Some(6) n=30 \xce\xb2=0.000\n");
  EXPECT_EQ(auto_cb_lines(f.a, python, std::nullopt, 2), "00|");
}

TEST(SolverFactor, StopHalfWayDropsTheFactorAndTheNextFactorizationIsSound) {
  const Fixture f = test::kkt_fixture(100, 60, 21);
  Solver reference = sequential_solver();
  ASSERT_TRUE(reference.factor(f.a).is_success());

  Solver s = sequential_solver();
  ASSERT_TRUE(s.factor(shifted(f.a, 0.5)).is_success());
  const std::uint64_t half = s.symbolic()->num_supernodes() / 2;
  ASSERT_GT(half, 0u);
  // The seam stops one factorization only; whatever it leaves installed does no harm after.
  s.workspace().before_supernode = [half, fired = false](std::uint64_t sn) mutable {
    const bool stop = sn == half && !fired;
    fired = fired || stop;
    KELVO_REQUIRE(!stop, "test: stop half-way");
  };
  EXPECT_THROW(s.factor(f.a), Stop);
  EXPECT_FALSE(s.factor() || s.inertia() || s.nnz_a() || s.pattern_reused());
  EXPECT_FALSE(s.last_factor_stats());
  ASSERT_TRUE(s.symbolic());

  ASSERT_TRUE(s.factor(f.a).is_success());
  EXPECT_EQ(s.symbolic_call_count(), 1u);
  EXPECT_EQ(*s.inertia(), f.inertia);
  const NumericFactor& got = *s.factor();
  const NumericFactor& want = *reference.factor();
  ASSERT_EQ(got.supernodes.size(), want.supernodes.size());
  for (std::size_t k = 0; k < got.supernodes.size(); ++k) {
    const auto& x = got.supernodes[k].front.d_diag;
    const auto& y = want.supernodes[k].front.d_diag;
    ASSERT_EQ(x.size(), y.size());
    EXPECT_TRUE(test::same_bits(x, y)) << "supernode " << k;
  }
}

}  // namespace
}  // namespace kelvo
