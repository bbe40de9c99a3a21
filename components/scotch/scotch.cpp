/*
 * Runs node_nd behind a length check and a steady clock, returning permutation, statistics and
 * time together, or the first error.
 */
#include "scotch/scotch.hpp"

#include <chrono>

#include "scotch/node_nd.hpp"

namespace kelvo::scotch {

ordering_core::OrderingExpected<ordering_core::OrderingResult<ScotchStats>> order_scotch(
    const ordering_core::GraphView& graph, const ScotchOptions& options) {
  // An empty graph still needs one entry: n = 0 requires size 1.
  if (graph.xadj().size() != graph.n() + 1) {
    return std::unexpected(ordering_core::OrderingError::malformed_input());
  }
  const auto start = std::chrono::steady_clock::now();
  // Default initialisers zero the statistics, which node_nd only counts into.
  ordering_core::OrderingResult<ScotchStats> result;
  auto perm = node_nd(graph, options, result.stats);
  if (!perm) return std::unexpected(perm.error());
  result.perm = std::move(*perm);
  // The cast truncates: 1999 ns is stored as 1.
  result.elapsed_us =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  return result;
}

}  // namespace kelvo::scotch
