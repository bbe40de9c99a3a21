// Connected components and induced subgraphs of a working graph.
//
// A subgraph is always built from an ascending list of parent vertices, so its local numbers keep
// the parent's order and ascending neighbour lists stay ascending. Vertex and edge weights are
// copied. Global ids (a subgraph's local number → vertex of the input graph) are composed with
// `compose_index_map`.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "metis/graph.hpp"

namespace kelvo::metis {

struct Components {
  /// Per vertex: its component number. Numbers follow the lowest vertex of each component.
  std::vector<std::int32_t> component;
  /// Number of components.
  std::int32_t count = 0;
};

struct Subgraph {
  Graph graph;
  /// The parent vertex of each local vertex, ascending.
  std::vector<std::int32_t> vertices;
};

/// Components by depth-first search from each unassigned vertex in ascending order.
Components connected_components(const Graph& g);

/// The subgraph of component `c`: every vertex of that component, ascending. O(n) per call; to
/// take a graph apart into all its components use `split_into_groups`.
Subgraph component_subgraph(const Graph& g, const std::vector<std::int32_t>& component,
                            std::int32_t c);

/// The subgraph induced by an ascending vertex list, with a copy of the list.
Subgraph induced_subgraph(const Graph& g, std::span<const std::int32_t> vertices);

/// The subgraph on `vertices` (in list order): `local` maps a parent vertex to its local number,
/// negative for vertices outside the list; edges to such vertices are left out.
Graph build_subgraph_csr(const Graph& parent, std::span<const std::int32_t> vertices,
                         std::span<const std::int32_t> local);

/// table[list[i]] for every i: turns a subgraph's parent vertex numbers into global ids.
std::vector<std::int32_t> compose_index_map(std::span<const std::int32_t> list,
                                            std::span<const std::int32_t> table);

/// Every group's subgraph in one sweep: group k holds the vertices v with group[v] = k, ascending;
/// vertices with a negative group belong to none; an edge between different groups is left out.
/// Equal to `induced_subgraph` of each group's list, in O(n + m) for all groups together, where
/// one call per group would cost O(n) each (a star's separator leaves one group per leaf).
std::vector<Subgraph> split_into_groups(const Graph& g, std::span<const std::int32_t> group,
                                        std::int32_t groups);

}  // namespace kelvo::metis
