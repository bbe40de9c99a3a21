// The metis nested-dissection recursion.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "metis/graph.hpp"
#include "metis/nd_stats.hpp"
#include "metis/options.hpp"
#include "ordering-core/graph_view.hpp"
#include "ordering-core/ordering.hpp"

namespace kelvo::metis {

/// The permutation (position → vertex) of a view: the working graph (refused with `NonSymmetric`
/// when its pattern is not symmetric), taken apart into components ordered in consecutive position
/// ranges by their lowest vertex, each ordered by `nd_recurse`. Adds to `stats`.
ordering_core::OrderingExpected<std::vector<std::int32_t>> node_nd(
    const ordering_core::GraphView& view, const MetisOptions& options, NdStats& stats);

/// Orders subgraph `g` (local vertex v is input vertex ids[v]) into positions offset ..
/// offset+n-1 of `inverse`: components one after the other; a leaf of at most `leaf_size`
/// vertices by minimum degree; otherwise a multilevel vertex separator numbered last, part 0's
/// whole subtree, then part 1's. The first error ends the ordering.
ordering_core::OrderingExpected<void> nd_recurse(Graph g, std::vector<std::int32_t> ids,
                                                 std::int32_t offset,
                                                 std::vector<std::int32_t>& inverse,
                                                 const MetisOptions& options, std::uint64_t& rng,
                                                 NdStats& stats);

}  // namespace kelvo::metis
