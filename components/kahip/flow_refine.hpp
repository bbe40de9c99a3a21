// Flow refinement of a two-way bisection: the cut moves within the band of vertices at most two
// edges from it.
//
// The band's outermost layer on side 0 is tied to a source and on side 1 to a sink with more
// capacity than all band edges together, so a minimum cut of that network cuts band edges only
// and is a bisection of the whole graph that agrees with the input outside the band. Of the two
// extreme minimum cuts (the one closest to the source, and the one closest to the sink), the
// first that cuts less than the input without putting more than 1.2·⌈W/2⌉ vertex weight on one
// side replaces it; the second wins only with a strictly smaller cut.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kahip/options.hpp"
#include "kahip/wide_graph.hpp"
#include "metis/graph.hpp"

namespace kelvo::kahip {

/// Vertices whose distance is at least 0, ascending.
std::vector<std::uint64_t> flow_region_vertices(std::span<const std::int32_t> distances);

/// Refines the bisection `labels` of h (0 and 1 only) once. Leaves it unchanged when h is empty,
/// the labelling does not fit (wrong length, a label above 1), there is no cut, the band is too
/// small or lacks a side, or no candidate is better. Raises `largest_flow_graph` to h's vertex
/// count in any case.
void flow_refine(const metis::Graph& h, Labels& labels, KahipStats& stats);

}  // namespace kelvo::kahip
