#include "numeric/thread_pool.hpp"

#include <oneapi/tbb/info.h>

#include <algorithm>
#include <climits>

namespace kelvo {

namespace {

thread_local bool t_inside_pool = false;

int arena_concurrency(std::size_t threads) {
  return static_cast<int>(std::min<std::size_t>(threads, INT_MAX));
}

}  // namespace

// One slot is reserved for the thread that calls `execute`, so a pool of T threads runs the
// caller plus at most T − 1 workers.
ThreadPool::ThreadPool(std::size_t threads)
    : threads_(std::max<std::size_t>(threads, 1)), arena_(arena_concurrency(threads_), 1) {}

ThreadPool::PoolMark::PoolMark() noexcept : previous_(t_inside_pool) { t_inside_pool = true; }

ThreadPool::PoolMark::~PoolMark() { t_inside_pool = previous_; }

bool inside_pool() noexcept { return t_inside_pool; }

std::size_t default_pool_threads(std::size_t limit) {
  const int cores = tbb::info::default_concurrency();
  const std::size_t available = cores > 0 ? static_cast<std::size_t>(cores) : 1;
  return std::max<std::size_t>(std::min(limit, available), 1);
}

}  // namespace kelvo
