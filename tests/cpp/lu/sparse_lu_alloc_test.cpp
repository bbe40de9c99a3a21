// The solves of the sparse engine allocate nothing once warmed up. Counted by replacing the global
// allocation functions of this test program; the sanitizer builds keep their own allocator, so
// the count is taken only in the plain builds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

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

void* operator new(std::size_t size) {
  if (g_counting && ++g_allocations == g_fail_at) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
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
    std::vector<std::vector<double>> rhs;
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
    std::vector<std::vector<double>> copies = rhs;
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

}  // namespace
}  // namespace kelvo
