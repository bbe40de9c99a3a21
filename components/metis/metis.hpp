// Multilevel nested-dissection ordering: matching-based coarsening, bisection and separator
// refinement.
//
// The method itself is not built yet: until it is, `order_metis` reports that it is not available
// rather than handing back some other ordering under its name.
#pragma once

#include <cstdint>
#include <vector>

#include "ordering-core/graph_view.hpp"
#include "ordering-core/ordering.hpp"

namespace kelvo::metis {

/// The nested-dissection permutation (position to vertex) of a symmetric pattern with the built-in
/// default options. Fails with `MalformedInput` when `xadj` does not hold n+1 entries; for now
/// always `Internal("nested dissection ordering not available")`.
ordering_core::OrderingExpected<std::vector<std::int32_t>> order_metis(
    const ordering_core::GraphView& graph);

}  // namespace kelvo::metis
