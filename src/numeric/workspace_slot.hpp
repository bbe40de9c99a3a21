// Per-thread workspaces of the task trees that run on a `Solver`'s pool (the parallel
// factorization and the tree-parallel solve).
//
// A run holds one slot per thread of the pool, indexed by the thread's index in its arena, and
// one more, the last, for a thread that is no worker of an arena. Each slot has its own lock and
// builds its workspace the first time its thread runs a task: a workspace holds n-entry maps, and
// most of a large pool's slots may never be used. A task holds its slot's lock while it works in
// the workspace and never waits for other tasks while it holds it.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>

namespace kelvo {

/// One thread's workspace behind its own lock, on a cache line of its own.
template <typename Workspace>
struct alignas(64) WorkspaceSlot {
  std::mutex lock;
  std::optional<Workspace> workspace;
};

/// The slot of the calling thread among `n_workspaces` (at least 1): distinct pool threads have
/// distinct slots; the last slot serves a thread outside the pool.
inline std::size_t workspace_slot(std::size_t n_workspaces) {
  const int index = tbb::this_task_arena::current_thread_index();
  if (index < 0) return n_workspaces - 1;
  return std::min(static_cast<std::size_t>(index), n_workspaces - 1);
}

/// The threads of the current arena (of the default one outside any pool), at least 1.
inline std::size_t arena_threads() {
  const int concurrency = tbb::this_task_arena::max_concurrency();
  return concurrency > 0 ? static_cast<std::size_t>(concurrency) : 1;
}

}  // namespace kelvo
