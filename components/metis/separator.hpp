// Vertex separators: a labelling where 2 marks the separator and no edge joins a vertex labelled 0
// to one labelled 1.
#pragma once

#include <cstdint>

#include "metis/bisect.hpp"
#include "metis/graph.hpp"

namespace kelvo::metis {

/// Turns a 0/1 labelling into a separator in place: a minimum vertex cover of the cut edges (by a
/// maximum matching and König's theorem) is relabelled 2. Returns the number relabelled; 0 and no
/// change when no edge is cut. Vertices labelled 2 already are ignored.
std::int32_t separator_from_bisection(const Graph& g, Labels& labels);

/// Node-separator FM refinement of a valid separator, in place, at most `passes` passes; passes
/// alternate the part separator vertices move into (0 first). A move never lets the destination
/// part exceed `part_bound(W, imbalance)` and never joins a 0 to a 1, so the result is again a
/// valid separator, never heavier than the one given. Returns the separator weight.
std::int64_t fm_refine_separator(const Graph& g, Labels& labels, std::uint32_t passes,
                                 double imbalance);

}  // namespace kelvo::metis
