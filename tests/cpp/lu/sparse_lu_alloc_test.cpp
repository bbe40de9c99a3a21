// The solves of the LU engines allocate nothing once warmed up: the sparse engine's with dense and
// with sparse right-hand sides, and the dense engine's. Counted by replacing the global allocation
// functions of this test program; the sanitizer builds keep their own allocator, so the count is
// taken only in the plain builds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "lu/dense_lu.hpp"
#include "lu/sparse_lu.hpp"
#include "sparse_lu_support.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVO_COUNT_ALLOCATIONS 0
#else
#define KELVO_COUNT_ALLOCATIONS 1
#endif

#if KELVO_COUNT_ALLOCATIONS
namespace {
bool g_counting = false;
std::size_t g_allocations = 0;
/// While counting, the allocation with this number fails (0: none does).
std::size_t g_fail_at = 0;
}  // namespace

// The replacements are kept out of line: inlined into a caller, their malloc() and free() would
// meet the compiler's own pairing of new with delete and be reported as a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (g_counting && ++g_allocations == g_fail_at) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace kelvo {
namespace {

TEST(SparseLuSolve, NoAllocationAfterWarmUp) {
#if !KELVO_COUNT_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted only without sanitizers";
#else
  const std::uint64_t n = 300;
  const LuMatrix b = lu_test::generate(lu_test::Shape::LpLike, n, 5);
  for (const auto scaling : {LuScaling::None, LuScaling::Mc64}) {
    LuParams params;
    params.scaling = scaling;
    params.hyper_sparse_max_density = 1.0;  // every reach is solved sparsely
    SparseLu lu = lu_test::factor_or_die(b, params);
    std::vector<double> a = lu_test::dense_column(b, 7);
    a[(7 * 13) % n] += 0.5;
    ASSERT_TRUE(lu.update(7, a).has_value());
    std::vector<std::vector<double> > rhs;
    for (std::uint64_t k = 0; k < n; k += 37) {
      std::vector<double> e(n, 0.0);
      e[k] = 1.0;
      rhs.push_back(e);
    }
    rhs.push_back(std::vector<double>(n, 1.0));
    // Warm-up: the reach lists grow to the longest reach of these vectors.
    for (auto v : rhs) {
      ASSERT_TRUE(lu.ftran(v).has_value());
      ASSERT_TRUE(lu.btran(v).has_value());
    }
    std::vector<std::vector<double> > copies = rhs;
    g_allocations = 0;
    g_counting = true;
    for (auto& v : copies) {
      (void)lu.ftran(v);
      (void)lu.btran(v);
    }
    g_counting = false;
    EXPECT_EQ(g_allocations, 0u);
  }
#endif
}

TEST(SparseLuUpdate, AllocationFailureAnywhereLeavesTheEngineAsItWas) {
#if !KELVO_COUNT_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted only without sanitizers";
#else
  const std::uint64_t n = 60;
  const LuMatrix b = lu_test::generate(lu_test::Shape::LpLike, n, 8);
  for (const bool search : {false, true}) {
    LuParams params;
    params.update_pivot_search = search;
    SparseLu lu = lu_test::factor_or_die(b, params);
    int failures = 0;
    for (std::uint64_t slot = 0; slot < n; slot += 7) {
      // An entering column that keeps the basis nonsingular and needs an elimination: the leaving
      // column with an entry added elsewhere.
      std::vector<double> a = lu_test::dense_column(b, slot);
      a[(slot * 11 + 5) % n] += 2.0;
      for (std::size_t fail_at = 1;; ++fail_at) {
        const lu_test::Snapshot before = lu_test::Snapshot::of(lu);
        g_allocations = 0;
        g_fail_at = fail_at;
        g_counting = true;
        bool threw = false;
        Result<void> r;
        try {
          r = lu.update(slot, a);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        g_counting = false;
        g_fail_at = 0;
        ASSERT_EQ(lu.check_invariants(), std::nullopt) << "slot " << slot << " at " << fail_at;
        if (!threw) break;
        ++failures;
        ASSERT_EQ(lu_test::Snapshot::of(lu), before) << "slot " << slot << " at " << fail_at;
      }
    }
    EXPECT_GT(failures, 10);
  }
#endif
}

TEST(SparseLuHyper, NoAllocationAfterWarmUp) {
#if !KELVO_COUNT_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted only without sanitizers";
#else
  const std::uint64_t n = 300;
  const LuMatrix b = lu_test::generate(lu_test::Shape::LpLike, n, 6);
  for (const double density : {0.0, 0.1, 1.0}) {
    LuParams params;
    params.sparse_rhs_max_density = density;
    SparseLu lu = lu_test::factor_or_die(b, params);
    ASSERT_TRUE(lu.update(3, lu_test::dense_column(b, 3)).has_value());
    using Entries = std::vector<std::pair<std::uint64_t, double> >;
    std::vector<Entries> rhs;
    for (std::uint64_t k = 0; k < n; k += 29) rhs.push_back({{k, 1.0}, {(k * 7) % n, -2.0}});
    Entries all;
    for (std::uint64_t k = 0; k < n; ++k) all.push_back({k, 1.0});
    rhs.push_back(all);
    Entries out;
    // Warm-up: the workspace is sized and the lists grow to the longest reach of these.
    for (const auto& r : rhs) {
      ASSERT_TRUE(lu.ftran_sparse(r, out).has_value());
      ASSERT_TRUE(lu.btran_sparse(r, out).has_value());
    }
    g_allocations = 0;
    g_counting = true;
    for (const auto& r : rhs) {
      (void)lu.ftran_sparse(r, out);
      (void)lu.btran_sparse(r, out);
    }
    g_counting = false;
    EXPECT_EQ(g_allocations, 0u) << "density " << density;
  }
#endif
}

TEST(DenseLu, SolvesAllocateNothing) {
#if !KELVO_COUNT_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted only without sanitizers";
#else
  const std::uint64_t n = 40;
  const LuMatrix b = lu_test::generate(lu_test::Shape::Banded, n, 7);
  std::vector<std::vector<double> > cols(n);
  for (std::uint64_t j = 0; j < n; ++j) cols[j] = lu_test::dense_column(b, j);
  for (const auto scaling : {LuScaling::None, LuScaling::InfNorm}) {
    LuParams params;
    params.scaling = scaling;
    auto lu = DenseLu::factor(cols, n, params);
    ASSERT_TRUE(lu.has_value());
    ASSERT_TRUE(lu->update(5, cols[5]).has_value());
    std::vector<double> v(n, 1.0);
    g_allocations = 0;
    g_counting = true;
    (void)lu->ftran(v);
    (void)lu->btran(v);
    (void)lu->ftran_spike(v);
    g_counting = false;
    EXPECT_EQ(g_allocations, 0u);
  }
#endif
}

}  // namespace
}  // namespace kelvo
