// The thread pool a factorization runs in: a oneTBB arena with an explicit thread count.
//
// Work handed to `execute` runs inside the arena, so everything it spawns (factor tasks,
// intra-front column chunks) stays on these threads, and `this_task_arena::max_concurrency()`
// inside it reports the pool's thread count. The calling thread joins the arena as one of its
// threads while it waits. The pool has at least one thread.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace kelvo {

class ThreadPool {
 public:
  /// A pool of `threads` threads; 0 is taken as 1. oneTBB starts at most (cores − 1) workers
  /// unless a `tbb::global_control` allows more, so on a small machine some slots may stay idle.
  explicit ThreadPool(std::size_t threads);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  /// The thread count the pool was built with.
  std::size_t threads() const noexcept { return threads_; }

  /// Runs f() inside the arena and returns its result; an exception thrown by f reaches the
  /// caller. While f runs, `inside_pool()` is true on the thread that runs it.
  template <typename F>
  std::invoke_result_t<F> execute(F&& f) {
    return arena_.execute([&f]() -> std::invoke_result_t<F> {
      const PoolMark mark;
      return std::forward<F>(f)();
    });
  }

  tbb::task_arena& arena() noexcept { return arena_; }

 private:
  /// Marks the running thread as inside a pool for its lifetime, restoring the previous mark.
  class PoolMark {
   public:
    PoolMark() noexcept;
    ~PoolMark();
    PoolMark(const PoolMark&) = delete;
    PoolMark& operator=(const PoolMark&) = delete;

   private:
    bool previous_;
  };

  std::size_t threads_;
  tbb::task_arena arena_;
};

/// True while the calling thread runs work handed to a pool's `execute`. Drivers that would
/// spread work over threads check it: outside a pool their tasks would land on the thread
/// library's global arena, on every core of the machine.
bool inside_pool() noexcept;

/// The pool size a caller asking for "up to `limit` threads" gets on this machine:
/// min(limit, available processors), at least 1.
std::size_t default_pool_threads(std::size_t limit);

}  // namespace kelvo
