// Multilevel coarsening: a hierarchy of ever smaller graphs built by contracting matched pairs.
//
// Each level matches vertices in a random lowest-degree-first order along their heaviest edges,
// pairs the vertices left alone through a shared neighbour when too few were matched, and
// contracts every pair into one coarse vertex whose weight, and whose edge weights, are saturating
// sums of the finer ones. `cmap` carries a level back: a label on the coarse graph of level k
// belongs to every vertex v of the next finer graph (the coarse graph of level k−1, or the input
// for level 0) through cmap[v]. Projection is the caller's.
#pragma once

#include <cstdint>
#include <vector>

#include "metis/graph.hpp"
#include "metis/options.hpp"

namespace kelvo::metis {

struct CoarseLevel {
  /// The contracted graph.
  Graph graph;
  /// One entry per vertex of the next finer graph: the coarse vertex it was merged into.
  std::vector<std::int32_t> cmap;
};

/// One level of coarsening of `g`. Adds 1 to `two_hop` when two-hop matching ran.
CoarseLevel coarsen_once(const Graph& g, std::uint64_t& rng, std::uint32_t& two_hop,
                         double matching_ratio);

/// Levels, finest first, until at most `coarsen_to` vertices remain or a level stops shrinking
/// well. Reads only `coarsen_to` and `matching_ratio`; adds to `two_hop` per two-hop level.
std::vector<CoarseLevel> coarsen(const Graph& g, const MetisOptions& options, std::uint64_t& rng,
                                 std::uint32_t& two_hop);

/// Carries a label vector of a coarse graph to the next finer graph through `cmap`.
std::vector<std::uint8_t> project_labels(const std::vector<std::int32_t>& cmap,
                                         const std::vector<std::uint8_t>& coarse_labels);

}  // namespace kelvo::metis
