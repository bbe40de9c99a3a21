// The graph the flow routines work on: the toolkit's `Graph` with 64-bit indices and weights,
// every row sorted by neighbour and every weight at least 1.
//
// Flow networks are built from rows in ascending neighbour order so that equal graphs give equal
// networks whatever order coarsening left the rows in, and weights of at least 1 so that every
// edge and vertex counts in a cut or a balance.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "metis/graph.hpp"

namespace kelvo::kahip {

/// One byte per vertex: 0 and 1 for the two sides, 2 for a separator vertex.
using Labels = std::vector<std::uint8_t>;

struct WideGraph {
  /// n + 1 row starts, first entry 0.
  std::vector<std::uint64_t> xadj{0};
  /// Neighbours, each row ascending.
  std::vector<std::uint64_t> adjncy;
  /// Edge weights parallel to `adjncy`, each at least 1.
  std::vector<std::int64_t> adjwgt;
  /// Vertex weights, each at least 1.
  std::vector<std::int64_t> vwgt;
  /// Vertex count.
  std::uint64_t n = 0;

  /// The wide copy of g: rows sorted by neighbour, weights below 1 raised to 1.
  static WideGraph from_graph(const metis::Graph& g);

  /// Total weight of the edges whose ends carry different labels, each edge counted once. The
  /// caller guarantees one label per vertex.
  std::int64_t cut_weight(std::span<const std::uint8_t> labels) const;

  /// Sum of the vertex weights, saturating.
  std::int64_t total_vertex_weight() const;
};

}  // namespace kelvo::kahip
