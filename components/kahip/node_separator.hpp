// A vertex separator from a two-way bisection: the fewest vertices that cover every cut edge.
//
// The cut edges form a bipartite graph between the boundary vertices of the two sides; a minimum
// vertex cover of it is read off one maximum flow (source to every side-0 boundary vertex,
// side-0 to side-1 along the cut edges with unbounded capacity, every side-1 boundary vertex to
// the sink, unit capacities at the ends). Every boundary vertex counts 1 whatever its weight: the
// separator has as few vertices as possible, which is what the dissection's fill depends on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kahip/wide_graph.hpp"

namespace kelvo::kahip {

/// The vertices of `side` whose boundary flag is set, ascending. The caller guarantees labels and
/// flags of equal length.
std::vector<std::uint64_t> boundary_vertices(std::span<const std::uint8_t> labels,
                                             std::span<const std::uint8_t> boundary,
                                             std::uint8_t side);

/// A copy of the bisection `labels` (0 and 1 only) in which a minimum vertex cover of the cut
/// edges carries label 2; no edge then joins side 0 to side 1. Nothing when the labelling does not
/// have one label per vertex, holds a label above 1, or one side has no boundary vertex.
std::optional<Labels> vertex_separator_from_bisection(const WideGraph& g,
                                                      std::span<const std::uint8_t> labels);

}  // namespace kelvo::kahip
