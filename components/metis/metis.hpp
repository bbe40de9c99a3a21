// The metis ordering: multilevel nested dissection on the graph toolkit of this component.
//
// The graph is taken apart into connected components; each is split by a small vertex separator
// found on a coarsened graph (matching-based coarsening, grown bisections refined by FM, a
// minimum vertex cover of the cut refined level by level), the separator numbered last, and the
// parts ordered recursively; subgraphs of at most `leaf_size` vertices go to minimum degree. Equal
// input and options give an equal permutation on every run and in every process.
#pragma once

#include <cstdint>
#include <vector>

#include "metis/nd_stats.hpp"
#include "metis/options.hpp"
#include "ordering-core/graph_view.hpp"
#include "ordering-core/ordering.hpp"

namespace kelvo::metis {

/// The nested-dissection permutation (position → vertex) of a symmetric pattern with the default
/// `MetisOptions`. Fails as `order_metis_with` does; the time and statistics are dropped.
ordering_core::OrderingExpected<std::vector<std::int32_t>> order_metis(
    const ordering_core::GraphView& graph);

/// The ordering with explicit options: the permutation, the wall time in whole microseconds and
/// the statistics. Fails with `MalformedInput` when `xadj` does not hold n+1 entries, with
/// `NonSymmetric` when the pattern (self loops and repeats dropped) is not symmetric, with
/// `IndexOverflow` when a leaf's adjacency with its diagonal would pass 2^31 − 1 entries, and with
/// the minimum-degree ordering's errors. `dense_quotient` and turning `coarse_separator` off are
/// not implemented (no caller asks for them): they are refused as `Internal` with a text saying
/// so.
///
/// The result has no leading optional fields: the nested-dissection orderings would leave them
/// empty, so the shared `OrderingResult` does not carry them.
ordering_core::OrderingExpected<ordering_core::OrderingResult<NdStats>> order_metis_with(
    const ordering_core::GraphView& graph, const MetisOptions& options);

}  // namespace kelvo::metis
