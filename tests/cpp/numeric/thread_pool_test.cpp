// The pool a factorization runs in: its thread count is what work inside it sees.
#include "numeric/thread_pool.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <stdexcept>

namespace kelvo {
namespace {

TEST(ParallelPool, ConcurrencyInsideIsTheThreadCount) {
  for (std::size_t threads : {1, 3, 8}) {
    ThreadPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    const int seen = pool.execute([] { return tbb::this_task_arena::max_concurrency(); });
    EXPECT_EQ(seen, static_cast<int>(threads));
    // The calling thread works inside the arena: it has a slot of its own.
    const int index = pool.execute([] { return tbb::this_task_arena::current_thread_index(); });
    EXPECT_GE(index, 0);
    EXPECT_LT(index, static_cast<int>(threads));
  }
  EXPECT_EQ(ThreadPool(0).threads(), 1u);
}

TEST(ParallelPool, ExceptionsReachTheCaller) {
  ThreadPool pool(2);
  EXPECT_THROW(pool.execute([]() -> int { throw std::runtime_error("inside"); }),
               std::runtime_error);
  EXPECT_EQ(pool.execute([] { return 7; }), 7);
}

TEST(ParallelPool, InsideMarkCoversTheWorkAndNests) {
  ThreadPool outer(2);
  ThreadPool inner(2);
  EXPECT_FALSE(inside_pool());
  const bool nested_ok = outer.execute([&] {
    const bool before = inside_pool();
    const bool within = inner.execute([] { return inside_pool(); });
    return before && within && inside_pool();
  });
  EXPECT_TRUE(nested_ok);
  EXPECT_FALSE(inside_pool());
  // A stop unwinding out of the work clears the mark too.
  EXPECT_THROW(outer.execute([]() -> int { throw std::runtime_error("inside"); }),
               std::runtime_error);
  EXPECT_FALSE(inside_pool());
}

TEST(ParallelPool, DefaultThreadsAreBoundedByTheLimitAndTheMachine) {
  EXPECT_EQ(default_pool_threads(0), 1u);
  EXPECT_GE(default_pool_threads(4), 1u);
  EXPECT_LE(default_pool_threads(4), 4u);
}

}  // namespace
}  // namespace kelvo
