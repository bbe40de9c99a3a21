// Runs the chunks of a split front update as parallel tasks on the current arena.
//
// Debian's oneTBB is not built with ThreadSanitizer, so TSan cannot see that the caller's writes
// happen before a chunk starts, nor that every chunk ends before the caller's wait returns. The
// runner states both edges itself on one address of the call (a release before the loop and at
// every chunk's end, an acquire at every chunk's start and after the loop), and reads the task's
// copy of its own body and range unseen by TSan, since oneTBB writes them on another thread. What
// the chunks do to each other stays visible: a race between two chunk bodies is reported.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdint>

#include "base/sanitizer_edges.hpp"

namespace kelvo {

namespace chunk_detail {

/// The task body oneTBB copies into its range tasks: the chunk body and the call's edge address.
template <class Body>
struct ChunkLoop {
  const Body* body = nullptr;
  void* edge = nullptr;

  void operator()(const tbb::blocked_range<std::uint64_t>& range) const {
    const ChunkLoop self = base::closure_copy(*this);
    const tbb::blocked_range<std::uint64_t> mine = base::closure_copy(range);
    base::sanitizer_acquire(self.edge);
    for (std::uint64_t i = mine.begin(); i != mine.end(); ++i) (*self.body)(i);
    base::sanitizer_release(self.edge);
  }
};

}  // namespace chunk_detail

/// Runs body(i) for every chunk index i < count as parallel tasks on the current arena, one chunk
/// per task, in the caller's isolation. Every chunk sees what the caller wrote before the call,
/// and the caller sees every chunk's writes after it.
template <class Body>
void run_chunks(std::uint64_t count, const Body& body) {
  std::uint64_t edge = count;
  base::sanitizer_release(&edge);
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, 1),
                    chunk_detail::ChunkLoop<Body>{&body, &edge}, tbb::simple_partitioner());
  base::sanitizer_acquire(&edge);
}

/// `run_chunks` isolated, so that a waiting thread takes no unrelated work from outside.
template <class Body>
void for_each_chunk(std::uint64_t count, const Body& body) {
  tbb::this_task_arena::isolate([&] { run_chunks(count, body); });
}

}  // namespace kelvo
