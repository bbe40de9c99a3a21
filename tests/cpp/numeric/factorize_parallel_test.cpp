// The parallel task-tree driver against the sequential one: the factors must agree bit for bit,
// whatever the thread count, the task cut or the intra-front chunking, because every entry's
// arithmetic is independent of which thread runs it and of chunk boundaries.
#include "numeric/factorize_parallel.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/require.hpp"
#include "numeric/factorize.hpp"
#include "numeric/front_assembly.hpp"
#include "numeric/thread_pool.hpp"
#include "solve_support.hpp"
#include "support/etree_patterns.hpp"
#include "support/front_compare.hpp"
#include "support/same_bits.hpp"
#include "support/scoped_env.hpp"
#include "support/triplets.hpp"
#include "symbolic/pipeline.hpp"

namespace kelvo {
namespace {

// ---- fixtures ------------------------------------------------------------------------------

using Draws = test::SplitMix;

// [[H, Aᵀ], [A, 0]]: H a 2D grid operator with random positive weights, A random sparse rows.
// The zero (2,2) block makes constraint pivots fail their 1×1 tests, so columns are delayed.
CscMatrix random_kkt(std::uint64_t k, std::uint64_t m, std::uint64_t seed) {
  Draws d{seed};
  const std::uint64_t np = k * k;
  test::Triplets t;
  for (std::uint64_t j = 0; j < k; ++j) {
    for (std::uint64_t i = 0; i < k; ++i) {
      const std::uint64_t p = i + k * j;
      t.add(p, p, 4.0 + d.unit());
      if (i + 1 < k) t.add(p + 1, p, -0.5 - d.unit());
      if (j + 1 < k) t.add(p + k, p, -0.5 - d.unit());
    }
  }
  for (std::uint64_t r = 0; r < m; ++r) {
    std::set<std::uint64_t> cols;
    const std::uint64_t centre = d.below(np);
    cols.insert(centre);
    while (cols.size() < 4) cols.insert((centre + d.below(3 * k)) % np);
    for (std::uint64_t c : cols) t.add(np + r, c, d.unit() - 0.5);
    t.add(np + r, np + r, 0.0);
  }
  return t.build(np + m);
}

struct Fixture {
  std::string name;
  CscMatrix matrix;
  SymbolicAnalysis symbolic;
  SolverOptions options;
};

SymbolicAnalysis amd(const CscMatrix& m) {
  return symbolic_factorize_with_method(m, SymbolicOptions{}, OrderingKind::Amd).value();
}

// The KKT fixture once more with every non-root delay capacity at 0: each supernode that receives
// a delayed column becomes a cascade break.
Fixture cascade_fixture() {
  Fixture f{"kkt-cascade", random_kkt(24, 200, 7), {}, SolverOptions::defaults()};
  f.symbolic = amd(f.matrix);
  for (SymbolicSupernode& sn : f.symbolic.supernodes) sn.delay_capacity = 0;
  return f;
}

std::vector<Fixture> fixtures() {
  std::vector<Fixture> out;
  out.push_back({"grid-12", test::laplacian_3d(12, 1.3), {}, SolverOptions::python_defaults()});
  out.push_back({"kkt", random_kkt(30, 300, 3), {}, SolverOptions::python_defaults()});
  for (Fixture& f : out) f.symbolic = amd(f.matrix);
  out.push_back(cascade_fixture());
  return out;
}

// ---- comparison ----------------------------------------------------------------------------

using test::same_bits;

void expect_same_factor(const NumericFactor& a, const NumericFactor& b, const std::string& what) {
  EXPECT_EQ(a.perm, b.perm) << what;
  EXPECT_EQ(a.perm_inv, b.perm_inv) << what;
  EXPECT_TRUE(same_bits(a.scaling, b.scaling)) << what;
  EXPECT_EQ(a.parents, b.parents) << what;
  EXPECT_EQ(a.ordering, b.ordering) << what;
  EXPECT_EQ(a.n, b.n) << what;
  EXPECT_EQ(a.needs_refinement, b.needs_refinement) << what;
  EXPECT_EQ(a.inertia.positive, b.inertia.positive) << what;
  EXPECT_EQ(a.inertia.negative, b.inertia.negative) << what;
  EXPECT_EQ(a.inertia.zero, b.inertia.zero) << what;
  ASSERT_EQ(a.supernodes.size(), b.supernodes.size()) << what;
  for (std::size_t s = 0; s < a.supernodes.size(); ++s) {
    const SupernodeFactor& x = a.supernodes[s];
    const SupernodeFactor& y = b.supernodes[s];
    const std::string where = what + " supernode " + std::to_string(s);
    EXPECT_EQ(x.rows, y.rows) << where;
    const std::uint64_t cx[] = {x.first_col, x.exp_ncol, x.nelim, x.n_del_in,
                                x.nrow,      x.pos,      x.neg,   x.zero};
    const std::uint64_t cy[] = {y.first_col, y.exp_ncol, y.nelim, y.n_del_in,
                                y.nrow,      y.pos,      y.neg,   y.zero};
    EXPECT_TRUE(std::equal(std::begin(cx), std::end(cx), std::begin(cy))) << where;
    EXPECT_EQ(x.cb, y.cb) << where;
    EXPECT_EQ(test::front_difference(x.front, y.front), "") << where;
    if (::testing::Test::HasFailure()) return;  // one broken supernode says enough
  }
}

// ---- environment ---------------------------------------------------------------------------

using test::ScopedEnv;

// oneTBB starts at most cores − 1 workers unless told otherwise; the tests ask for 8 threads on
// any machine. The intra-front chunk threshold is read once per process: lowering it before the
// first front lets the small fixtures split their trailing updates too.
class ParallelEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("KELVO_INTRAFRONT_MIN_AREA", "256", 0);
    allow_ = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, 9);
  }
  void TearDown() override { allow_.reset(); }

 private:
  std::unique_ptr<tbb::global_control> allow_;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ParallelEnvironment);

Result<NumericFactor> sequential(const Fixture& f) {
  NumericWorkspace ws;
  return factorize_sequential(f.matrix, f.symbolic, f.options, ws);
}

Result<NumericFactor> parallel(const Fixture& f, std::size_t threads,
                               const ParallelRunHooks& hooks = {}) {
  ThreadPool pool(threads);
  NumericWorkspace ws;
  return pool.execute(
      [&] { return factorize_parallel(f.matrix, f.symbolic, f.options, ws, hooks); });
}

// ---- tests ---------------------------------------------------------------------------------

// Every child of a branching supernode becomes a task, and the parallel path runs whatever the
// number of seeds: the most task boundaries a tree can have.
class ParallelTasks : public ::testing::Test {
 protected:
  ScopedEnv seeds_{"KELVO_PAR_MIN_SEEDS", "0"};
  ScopedEnv cutoff_{"KELVO_PAR_TASK_MIN_FLOPS", "0"};
};

TEST(ParallelFactor, EqualsSequentialBitForBit) {
  ScopedEnv seeds("KELVO_PAR_MIN_SEEDS", "0");
  for (const Fixture& f : fixtures()) {
    const auto reference = sequential(f);
    ASSERT_TRUE(reference) << f.name;
    for (const char* cutoff : {"0", "20000"}) {
      ScopedEnv cut("KELVO_PAR_TASK_MIN_FLOPS", cutoff);
      for (const char* intra : {"1", "off"}) {
        ScopedEnv in("KELVO_INTRAFRONT", intra);
        for (std::size_t threads : {1, 2, 3, 8}) {
          const std::string what =
              f.name + " cutoff=" + cutoff + " intra=" + intra + " T=" + std::to_string(threads);
          const auto got = parallel(f, threads);
          ASSERT_TRUE(got) << what << ": " << got.error().display();
          expect_same_factor(*got, *reference, what);
          if (HasFailure()) return;
        }
      }
    }
  }
}

// The fixtures exercise what they are named for: delayed columns and cascade breaks.
TEST(ParallelFactor, FixturesDelayAndBreak) {
  std::uint64_t delayed = 0;
  std::uint64_t breaks = 0;
  for (const Fixture& f : fixtures()) {
    const auto factor = sequential(f);
    ASSERT_TRUE(factor) << f.name;
    for (const SupernodeFactor& s : factor->supernodes) {
      delayed += s.n_del_in;
      breaks += s.cb ? 1 : 0;
    }
  }
  EXPECT_GT(delayed, 0u);
  EXPECT_GT(breaks, 0u);
}

TEST_F(ParallelTasks, TemporaryWorkspacesGiveTheSameFactor) {
  const Fixture f = cascade_fixture();
  const auto reference = sequential(f);
  ASSERT_TRUE(reference);
  ParallelRunHooks hooks;
  hooks.force_temporary_workspace = true;
  for (std::size_t threads : {1, 3}) {
    const auto got = parallel(f, threads, hooks);
    ASSERT_TRUE(got);
    expect_same_factor(*got, *reference, "temporary T=" + std::to_string(threads));
  }
}

// Storage made ahead for every front that outgrows its thread's buffer, and every spent buffer
// either cleared again for storage made ahead or a front, or freed by a pool job. The fixtures'
// delayed columns make some fronts outgrow the storage made for them. With a pause before each
// supernode the jobs finish first and the fronts take their storage; without, some fronts start
// while their job still runs and go ahead without it. The factor is the same either way.
TEST_F(ParallelTasks, StorageMadeAheadAndFreedOnThePoolGivesTheSameFactor) {
  for (const Fixture& f : fixtures()) {
    const auto reference = sequential(f);
    ASSERT_TRUE(reference) << f.name;
    for (const bool pause : {false, true}) {
      for (std::size_t threads : {2, 3, 8}) {
        const std::string what =
            f.name + (pause ? " paused" : "") + " T=" + std::to_string(threads);
        std::atomic<std::uint64_t> taken{0};
        ParallelRunHooks hooks;
        hooks.prepared_front_min_entries = 0;
        hooks.released_on_pool_min_entries = 0;
        hooks.took_prepared_front = [&taken](std::uint64_t) { taken.fetch_add(1); };
        if (pause) {
          hooks.before_supernode = [](std::uint64_t) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          };
        }
        const auto got = parallel(f, threads, hooks);
        ASSERT_TRUE(got) << what << ": " << got.error().display();
        expect_same_factor(*got, *reference, what);
        if (pause) {
          EXPECT_GT(taken.load(), 0u) << what;
        }
        if (HasFailure()) return;
      }
    }
  }
}

// Fronts and blocks large enough to be zeroed and added on the pool, factored twice with one
// caller workspace: the second run starts from the largest front buffer of the first, stale values
// and all. Both runs equal the sequential factor. Kept out of the ThreadSanitizer run (its name
// does not start with "Parallel"): on fronts this large TSan's history no longer holds the writes
// of the dense kernels' column chunks, whose hand-off through oneTBB it cannot see, so the
// suppressions cannot match them; the split assembly itself is checked under TSan by the
// ParallelAssembly tests.
class LargeFrontTasks : public ParallelTasks {};

TEST_F(LargeFrontTasks, FrontsOnThePoolAndRecycledFrontBuffers) {
  Fixture f{"grid-22", test::laplacian_3d(22, 1.2), {}, SolverOptions::python_defaults()};
  f.symbolic = amd(f.matrix);
  auto triangle = [](std::uint64_t m) { return m * (m + 1) / 2; };
  std::uint64_t largest_front = 0;
  std::uint64_t largest_block = 0;
  for (const SymbolicSupernode& sn : f.symbolic.supernodes) {
    largest_front = std::max(largest_front, sn.nrow);
    largest_block = std::max(largest_block, sn.nrow - sn.ncol);
  }
  ASSERT_GE(triangle(largest_block), kParallelAssemblyMinEntries);  // the split paths run
  const auto reference = sequential(f);
  ASSERT_TRUE(reference);
  for (std::size_t threads : {2, 8}) {
    ThreadPool pool(threads);
    NumericWorkspace ws;
    for (int round = 0; round < 2; ++round) {
      const std::string what = "T=" + std::to_string(threads) + " round " + std::to_string(round);
      const auto got =
          pool.execute([&] { return factorize_parallel(f.matrix, f.symbolic, f.options, ws); });
      ASSERT_TRUE(got) << what;
      expect_same_factor(*got, *reference, what);
      EXPECT_GE(ws.front_buffer.capacity(), largest_front * largest_front) << what;
    }
  }
}

TEST(ParallelFactor, PlanLineAndSequentialFallback) {
  const std::vector<Fixture> all = fixtures();
  const Fixture& f = all.front();
  const auto reference = sequential(f);
  ASSERT_TRUE(reference);
  ScopedEnv debug("KELVO_DEBUG_TASK_PLAN", "");
  const std::string n = std::to_string(f.symbolic.num_supernodes());
  {
    ScopedEnv seeds("KELVO_PAR_MIN_SEEDS", "1000000");
    ::testing::internal::CaptureStderr();
    const auto got = parallel(f, 2);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got);
    expect_same_factor(*got, *reference, "fallback");
    EXPECT_EQ(err.rfind("task_plan: n_snodes=" + n + " seeds=", 0), 0u) << err;
    EXPECT_NE(err.find(" cutoff=1000000 min_seeds=1000000 -> sequential\n"), std::string::npos)
        << err;
  }
  {
    ScopedEnv seeds("KELVO_PAR_MIN_SEEDS", "0");
    ::testing::internal::CaptureStderr();
    const auto got = parallel(f, 2);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got);
    EXPECT_EQ(err.rfind("task_plan: n_snodes=" + n + " n_tasks=", 0), 0u) << err;
    EXPECT_NE(err.find(" cutoff=1000000 min_seeds=0\n"), std::string::npos) << err;
  }
}

// Zeroes every value in the columns of one leaf supernode: under the Fail policy with delays
// forbidden, that leaf cannot pivot and stops the factorization.
TEST_F(ParallelTasks, FailingLeafReturnsItsErrorAndItsAncestorsNeverRun) {
  Fixture f{"grid", test::laplacian_3d(10, 0.5), {}, SolverOptions::python_defaults()};
  f.symbolic = amd(f.matrix);
  f.options.zero_pivot = ZeroPivotPolicy::fail();
  f.options.delay_allowed = false;
  const auto& sns = f.symbolic.supernodes;
  std::uint64_t leaf = 0;
  while (!sns[leaf].children.empty() || sns[leaf].ncol == 0) ++leaf;
  std::vector<bool> in_leaf(f.matrix.n, false);
  for (std::uint64_t p = sns[leaf].first_col; p < sns[leaf].first_col + sns[leaf].ncol; ++p) {
    in_leaf[f.symbolic.perm[p]] = true;
  }
  for (std::uint64_t j = 0; j < f.matrix.n; ++j) {
    for (std::uint64_t k = f.matrix.col_ptr[j]; k < f.matrix.col_ptr[j + 1]; ++k) {
      if (in_leaf[j] || in_leaf[f.matrix.row_idx[k]]) f.matrix.values[k] = 0.0;
    }
  }
  f.options.scaling = ScalingStrategy::of(ScalingStrategy::Kind::Identity);
  const auto reference = sequential(f);
  ASSERT_FALSE(reference);

  std::vector<std::uint64_t> parent(sns.size(), sns.size());
  for (std::uint64_t s = 0; s < sns.size(); ++s) {
    for (std::uint64_t c : sns[s].children) parent[c] = s;
  }
  for (std::size_t threads : {1, 2, 8}) {
    std::mutex lock;
    std::set<std::uint64_t> started;
    ParallelRunHooks hooks;
    hooks.before_supernode = [&](std::uint64_t s) {
      std::lock_guard<std::mutex> g(lock);
      started.insert(s);
    };
    const auto got = parallel(f, threads, hooks);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), reference.error()) << got.error().display();
    EXPECT_TRUE(started.count(leaf));
    for (std::uint64_t a = parent[leaf]; a < sns.size(); a = parent[a]) {
      EXPECT_FALSE(started.count(a)) << "ancestor " << a << " of the failed leaf ran";
    }
  }
}

// A matrix of order 0 has no supernode and no task: the parallel path still returns the empty
// factor the sequential driver gives.
TEST_F(ParallelTasks, EmptyMatrixGivesTheEmptyFactor) {
  Fixture f{"empty",
            CscMatrix::from_triplet(0, {}, {}, {}).value(),
            {},
            SolverOptions::python_defaults()};
  f.symbolic = amd(f.matrix);
  const auto reference = sequential(f);
  ASSERT_TRUE(reference);
  const auto got = parallel(f, 2);
  ASSERT_TRUE(got);
  expect_same_factor(*got, *reference, "empty");
  EXPECT_TRUE(got->supernodes.empty());
}

// A stop thrown inside a task reaches the caller once the running tasks have ended, and the next
// call on the same pool is unaffected.
TEST_F(ParallelTasks, StopInsideATaskReachesTheCaller) {
  const Fixture f = cascade_fixture();
  const auto reference = sequential(f);
  ASSERT_TRUE(reference);
  ThreadPool pool(4);
  ParallelRunHooks hooks;
  hooks.before_supernode = [](std::uint64_t s) {
    KELVO_REQUIRE(s != 3, "test_hook: stop at supernode 3");
  };
  NumericWorkspace ws;
  EXPECT_THROW(
      pool.execute([&] { return factorize_parallel(f.matrix, f.symbolic, f.options, ws, hooks); }),
      base::Stop);
  const auto again =
      pool.execute([&] { return factorize_parallel(f.matrix, f.symbolic, f.options, ws); });
  ASSERT_TRUE(again);
  expect_same_factor(*again, *reference, "after stop");
}

TEST(ParallelFactor, ProfileGetsOneTimingPerSupernode) {
  ScopedEnv seeds("KELVO_PAR_MIN_SEEDS", "0");
  Fixture f = fixtures().front();
  f.options.profile = std::make_shared<SharedNumericProfile>();
  ASSERT_TRUE(parallel(f, 3));
  std::vector<std::uint64_t> seen;
  for (const SupernodeTiming& t : f.options.profile->profile.timings) seen.push_back(t.supernode);
  std::sort(seen.begin(), seen.end());
  std::vector<std::uint64_t> all(f.symbolic.num_supernodes());
  for (std::uint64_t s = 0; s < all.size(); ++s) all[s] = s;
  EXPECT_EQ(seen, all);
  EXPECT_EQ(f.options.profile->profile.total_us, 0u);  // the parallel driver records no totals
}

// Hundreds of factorizations with random thread counts, cuts and fixtures, each against its
// sequential reference, under a deadline that turns a scheduling stall into a failure.
TEST(ParallelStress, RandomThreadsAndFixtures) {
  constexpr int kRuns = 300;
  constexpr auto kDeadline = std::chrono::seconds(240);
  ScopedEnv seeds("KELVO_PAR_MIN_SEEDS", "0");
  std::vector<Fixture> pool_of;
  pool_of.push_back({"grid-6", test::laplacian_3d(6, 1.1), {}, SolverOptions::python_defaults()});
  pool_of.push_back({"kkt-small", random_kkt(12, 60, 11), {}, SolverOptions::python_defaults()});
  for (Fixture& f : pool_of) f.symbolic = amd(f.matrix);
  pool_of.push_back(cascade_fixture());
  std::vector<NumericFactor> references;
  for (const Fixture& f : pool_of) references.push_back(sequential(f).value());

  auto body = std::async(std::launch::async, [&] {
    Draws d{2024};
    for (int run = 0; run < kRuns && !::testing::Test::HasFailure(); ++run) {
      const std::size_t which = d.below(pool_of.size());
      const std::size_t threads = 1 + d.below(8);
      ScopedEnv cut("KELVO_PAR_TASK_MIN_FLOPS", d.below(2) ? "0" : "5000");
      const auto got = parallel(pool_of[which], threads);
      EXPECT_TRUE(got);
      if (got) expect_same_factor(*got, references[which], "run " + std::to_string(run));
    }
  });
  if (body.wait_for(kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "stress run did not finish in time (a stalled task graph?)";
    std::abort();
  }
  body.get();
}

}  // namespace
}  // namespace kelvo
