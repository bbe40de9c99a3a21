// Compression of indistinguishable vertices.
//
// Vertices with the same closed neighbourhood (the vertex itself and its neighbours) and the same
// weight are interchangeable for a fill-reducing ordering: they form a clique that touches the same
// outside vertices, so they can be ordered as one weighted vertex and placed next to each other.
// `compress_graph` merges every such class into one vertex of a smaller graph; the caller orders
// that graph and expands each class back into consecutive positions, members ascending.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "metis/graph.hpp"

namespace kelvo::scotch {

struct CompressedGraph {
  /// One vertex per class; vertex weights are the class weights, edge weights the summed weights
  /// of the edges between the members of two classes; neighbour lists ascend.
  metis::Graph graph;
  /// One entry per class (classes numbered in order of their lowest member): its members,
  /// ascending.
  std::vector<std::vector<std::int32_t>> vertex_map;
};

/// The compressed graph of `graph`, or nothing when compression is declined: for an empty graph,
/// or when (number of classes) / n reaches `compress_ratio`. The caller guarantees what the
/// working graph guarantees: ascending neighbour lists without self loops or repeats, symmetric.
std::optional<CompressedGraph> compress_graph(const metis::Graph& graph, double compress_ratio);

/// For each class of `vertex_map`, the sum of its members' weights in `graph`, saturating at the
/// 32-bit maximum.
std::vector<std::int32_t> compressed_vertex_weights(
    std::span<const std::vector<std::int32_t>> vertex_map, const metis::Graph& graph);

}  // namespace kelvo::scotch
