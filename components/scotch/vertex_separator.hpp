// Two-queue vertex-separator refinement: turns a bisection into a vertex separator and shrinks it.
//
// The separator starts as the boundary of the lighter part. A move takes a separator vertex into
// one part and pulls its neighbours in the other part into the separator, so every intermediate
// labelling stays a valid separator. One priority queue per destination part holds the candidate
// moves; the queue towards the lighter part leads, which keeps the parts balanced while the
// separator shrinks.
#pragma once

#include <cstdint>
#include <vector>

#include "metis/bisect.hpp"
#include "metis/graph.hpp"

namespace kelvo::scotch {

/// For every vertex labelled 2 (separator), the weights of its neighbours labelled 0 (`nbw0`) and
/// labelled 1 (`nbw1`); 0 for every other vertex. Both vectors are resized to n.
void separator_side_weights(const metis::Graph& graph, const metis::Labels& labels,
                            std::vector<std::int64_t>& nbw0, std::vector<std::int64_t>& nbw1);

/// Turns the 0/1 labelling `labels` into a separator labelling (0/1/2, no edge between 0 and 1)
/// and refines it with at most `separator_moves` moves per pass and at most `passes` passes,
/// keeping each part within ceil((imbalance + 1) · W · 0.5) at every kept prefix. Returns the
/// separator weight. The caller guarantees `labels` has n entries, each 0 or 1.
std::int64_t refine_vertex_separator(const metis::Graph& graph, metis::Labels& labels,
                                     std::uint32_t separator_moves, std::uint32_t passes,
                                     double imbalance);

}  // namespace kelvo::scotch
