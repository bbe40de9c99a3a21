// The leaf ordering of the nested dissections: minimum degree on a small subgraph.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "metis/graph.hpp"
#include "metis/nd_stats.hpp"
#include "ordering-core/ordering.hpp"

namespace kelvo::metis {

/// Orders `g` by AMD (each vertex listed as its own neighbour, as a matrix pattern with its
/// diagonal) into positions offset .. offset+n-1: the vertex at AMD position k gets
/// inverse[ids[vertex]] = offset + k. Adds 1 to `leaves`, also for an empty graph.
/// `IndexOverflow` when the adjacency with its diagonal would pass 2^31 − 1 entries;
/// `MalformedInput` when the ordering core refuses the adjacency; AMD's own errors unchanged.
ordering_core::OrderingExpected<void> order_leaf_amd(const Graph& g,
                                                     std::span<const std::int32_t> ids,
                                                     std::int32_t offset,
                                                     std::vector<std::int32_t>& inverse,
                                                     std::uint32_t& leaves);

/// The same, counting the call in `stats.leaves`.
ordering_core::OrderingExpected<void> order_leaf_amd(const Graph& g,
                                                     std::span<const std::int32_t> ids,
                                                     std::int32_t offset,
                                                     std::vector<std::int32_t>& inverse,
                                                     NdStats& stats);

}  // namespace kelvo::metis
