// The scotch nested-dissection driver: compression, components and the recursion.
//
// The whole run shares one inverse permutation (vertex → position, −1 until assigned), one
// generator state and the statistics. Every recursion step orders its subgraph into a consecutive
// range of positions: components one after the other, or part A, then part B, then the separator
// last. Subgraphs of at most `leaf_size` vertices, and subgraphs whose bisection leaves a part
// empty, go to the minimum-degree leaf ordering.
#pragma once

#include <cstdint>
#include <vector>

#include "metis/graph.hpp"
#include "ordering-core/graph_view.hpp"
#include "ordering-core/ordering.hpp"
#include "scotch/scotch.hpp"

namespace kelvo::scotch {

/// The permutation (position → vertex) of `view`, counting into `stats` (which the caller
/// zeroes).
ordering_core::OrderingExpected<std::vector<std::int32_t>> node_nd(
    const ordering_core::GraphView& view, const ScotchOptions& options, ScotchStats& stats);

/// Orders every connected component of `graph` into consecutive positions of `iperm` (vertex →
/// position, n entries), components in order of their lowest vertex, starting at position 0;
/// stores the number of components in `stats`. `rng` is the run's generator state.
ordering_core::OrderingExpected<void> nd_components(const metis::Graph& graph,
                                                    std::vector<std::int32_t>& iperm,
                                                    const ScotchOptions& options,
                                                    std::uint64_t& rng, ScotchStats& stats);

/// Orders `graph`, whose vertex v is vertex ids[v] of the graph `iperm` belongs to, into positions
/// offset .. offset + n − 1 of `iperm`.
ordering_core::OrderingExpected<void> nd_recurse(metis::Graph graph, std::vector<std::int32_t> ids,
                                                 std::int32_t offset,
                                                 std::vector<std::int32_t>& iperm,
                                                 const ScotchOptions& options, std::uint64_t& rng,
                                                 ScotchStats& stats);

}  // namespace kelvo::scotch
