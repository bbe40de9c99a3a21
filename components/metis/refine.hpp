// Fiduccia–Mattheyses refinement of a two-part labelling by its edge cut.
#pragma once

#include <cstdint>

#include "metis/bisect.hpp"
#include "metis/graph.hpp"

namespace kelvo::metis {

/// Improves a 0/1 labelling in place by moving single vertices to the other part, at most
/// `passes` passes; each part may weigh up to `part_bound(W, imbalance)`. Returns the cut of the
/// final labels (capped at the i32 maximum). A pass that never reaches a balanced state keeps all
/// its moves; otherwise it rolls back to its best balanced prefix.
std::int32_t fm_refine_bisection(const Graph& g, Labels& labels, std::uint32_t passes,
                                 double imbalance);

}  // namespace kelvo::metis
