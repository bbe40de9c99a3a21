// The kahip nested dissection of one graph: components apart, small graphs to minimum degree, and
// otherwise a separator numbered last between its two recursively ordered sides.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kahip/options.hpp"
#include "metis/graph.hpp"
#include "ordering-core/graph_view.hpp"
#include "ordering-core/ordering.hpp"

namespace kelvo::kahip {

/// The nested-dissection permutation (position to vertex) of `view`. Sets `components`; the
/// searches count `separator_runs` and `largest_flow_graph`.
ordering_core::OrderingExpected<std::vector<std::int32_t>> node_nd(
    const ordering_core::GraphView& view, const KahipOptions& options, KahipStats& stats);

/// Gives the vertices of g (global ids `ids`) the positions offset .. offset + n − 1 of
/// `inverse`.
ordering_core::OrderingExpected<void> nd_recurse(metis::Graph g, std::vector<std::int32_t> ids,
                                                 std::int32_t offset,
                                                 std::vector<std::int32_t>& inverse,
                                                 const KahipOptions& options, std::uint64_t& rng,
                                                 KahipStats& stats);

/// Gives the vertices of g their positions from offset on in the minimum-degree order of g.
ordering_core::OrderingExpected<void> order_leaf_amd(const metis::Graph& g,
                                                     std::span<const std::int32_t> ids,
                                                     std::int32_t offset,
                                                     std::vector<std::int32_t>& inverse);

}  // namespace kelvo::kahip
