// Nested-dissection ordering with degree-one data reduction and flow-based separators.
//
// Three stages: the trees hanging off the graph are stripped (they order without fill, leaves
// first); what remains is ordered by nested dissection whose separators come from multilevel
// searches improved by maximum flows; the stripped vertices are put back just before the vertex
// their tree hangs from. Single-threaded, no state between calls, nothing printed; the only
// random numbers come from one generator seeded by `KahipOptions::seed`, so equal input gives an
// equal permutation on every run.
#pragma once

#include <cstdint>
#include <vector>

#include "kahip/options.hpp"
#include "ordering-core/graph_view.hpp"
#include "ordering-core/ordering.hpp"

namespace kelvo::kahip {

/// The share of vertices that may survive the reduction for it to go ahead.
inline constexpr double kKeepRatio = 0.99;

/// The nested-dissection permutation (position to vertex) of a symmetric pattern (its diagonal, if
/// listed, is ignored) with the default options. `MalformedInput` when `xadj` does not hold n+1
/// entries; otherwise the errors of `order_kahip_with`.
ordering_core::OrderingExpected<std::vector<std::int32_t>> order_kahip(
    const ordering_core::GraphView& graph);

/// The same with explicit options, counting into `stats`. Errors: `MalformedInput` and
/// `IndexOverflow` for a pattern the working graph cannot hold, errors of the minimum-degree leaf
/// ordering unchanged, and `Internal` when an internal consistency check fails.
ordering_core::OrderingExpected<std::vector<std::int32_t>> order_kahip_with(
    const ordering_core::GraphView& graph, const KahipOptions& options, KahipStats& stats);

}  // namespace kelvo::kahip
