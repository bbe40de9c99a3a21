// The weighted working graph of the nested-dissection toolkit.
//
// Every multilevel routine (coarsening, bisection, separators, subgraphs) works on a `Graph`: a
// compressed adjacency with 32-bit vertex and edge weights. Invariants every routine relies on:
// no vertex lists itself, no neighbour appears twice in one list, and each edge is stored at both
// ends with the same weight. Symmetry is taken from the input, never checked here: a caller that
// needs it checked does so itself (see `is_symmetric`). A graph built from a `GraphView` has unit
// weights and ascending lists; subgraphs keep that order, coarse graphs do not. Weights of coarse
// graphs are sums that saturate at the 32-bit maximum.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ordering-core/graph_view.hpp"
#include "ordering-core/ordering.hpp"

namespace kelvo::metis {

struct Graph {
  /// Length n+1: the neighbours of v are adjncy[xadj[v] .. xadj[v+1]); xadj[0] = 0.
  std::vector<std::int32_t> xadj{0};
  /// The neighbour lists, concatenated; length xadj[n].
  std::vector<std::int32_t> adjncy;
  /// Length n: the weight of each vertex.
  std::vector<std::int32_t> vwgt;
  /// Parallel to `adjncy`: the weight of each stored edge.
  std::vector<std::int32_t> adjwgt;
  /// Number of vertices.
  std::int32_t n = 0;

  /// The working graph of a view: self loops dropped, adjacent repeats kept once, unit weights.
  /// `MalformedInput` for a neighbour range or neighbour out of bounds; `IndexOverflow` for 2^31
  /// or more vertices or more than 2^31 − 1 kept entries. Symmetry is not checked.
  static ordering_core::OrderingExpected<Graph> from_view(const ordering_core::GraphView& view);

  /// The neighbour list of v; v outside 0..n-1 stops the operation.
  std::span<const std::int32_t> neighbours(std::int32_t v) const;
  /// The edge weights parallel to `neighbours(v)`.
  std::span<const std::int32_t> edge_weights(std::int32_t v) const;
  /// Number of neighbours of v (no bounds check: the caller guarantees 0 ≤ v < n).
  std::int32_t degree(std::int32_t v) const noexcept { return xadj[v + 1] - xadj[v]; }
};

/// Whether every stored edge (u, v) is stored as (v, u) too. The caller guarantees ascending
/// neighbour lists without repeats (a graph fresh from `from_view`); O(n + m).
bool is_symmetric(const Graph& g);

/// Sum of all vertex weights, in 64 bits.
std::int64_t total_vertex_weight(const Graph& g) noexcept;

}  // namespace kelvo::metis
