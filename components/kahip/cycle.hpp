// The two multilevel searches that give a connected subgraph its labelling.
//
// Both coarsen the subgraph with the toolkit, bisect the coarsest graph three times (greedy,
// breadth-first, greedy, each refined by edge FM; the first smallest cut wins) and carry the
// result back level by level. `multilevel_vertex_separator` turns the coarse bisection into a
// minimum vertex separator and refines that separator on every level; `flow_refined_bisection`
// refines the bisection by edge FM on every level and by a maximum flow in the band around the
// cut on the finest one. Every random draw comes from the ordering's one generator state.
#pragma once

#include <cstdint>
#include <optional>

#include "kahip/options.hpp"
#include "kahip/wide_graph.hpp"
#include "metis/graph.hpp"
#include "metis/options.hpp"

namespace kelvo::kahip {

/// The toolkit settings both searches run with.
metis::MetisOptions search_options(const KahipOptions& options);

/// Labels 0, 1 and 2 (separator) for every vertex of the connected graph g, or nothing when the
/// coarsest bisection yields no separator (an empty side or no cut edge). Counts one search.
std::optional<Labels> multilevel_vertex_separator(const metis::Graph& g,
                                                  const KahipOptions& options, std::uint64_t& rng,
                                                  KahipStats& stats);

/// A bisection (labels 0 and 1) of g. Counts one search.
Labels flow_refined_bisection(const metis::Graph& g, const KahipOptions& options,
                              std::uint64_t& rng, KahipStats& stats);

}  // namespace kelvo::kahip
