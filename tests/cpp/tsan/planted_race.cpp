// A race planted in the chunk bodies of a split front update, for the thread-sanitizer run: the
// suppressions drop only oneTBB's own accesses, so a race between two of our chunks must still be
// reported. ctest expects the report; a run that prints none fails.
//
// Each chunk first waits (on a relaxed counter, which orders nothing for the sanitizer) until the
// other chunk has started too, or ten seconds have passed, then writes one plain counter. Both
// writes then fall between the two chunks' starts and ends, so the edges the chunk runner states
// (an acquire at a chunk's start, a release at its end) cannot order them.
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "dense/front/parallel_chunks.hpp"

namespace {

constexpr std::uint64_t kChunks = 2;
constexpr auto kWaitLimit = std::chrono::seconds(10);

std::uint64_t planted_counter = 0;
std::atomic<std::uint64_t> arrived{0};

void planted_chunk(std::uint64_t) {
  arrived.fetch_add(1, std::memory_order_relaxed);
  const auto start = std::chrono::steady_clock::now();
  while (arrived.load(std::memory_order_relaxed) < kChunks &&
         std::chrono::steady_clock::now() - start < kWaitLimit) {
  }
  planted_counter += 1;
}

}  // namespace

int main() {
  tbb::task_arena arena(static_cast<int>(kChunks));
  arena.execute([] { kelvo::for_each_chunk(kChunks, [](std::uint64_t i) { planted_chunk(i); }); });
  std::printf("planted counter %llu\n", static_cast<unsigned long long>(planted_counter));
  return 0;
}
