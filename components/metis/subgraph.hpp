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

/// Vertices sorted into numbered groups: the vertices of group k, ascending, and each vertex's
/// number within its group. One map serves every group, since edges across groups are filtered
/// by group, not by the map.
struct VertexGroups {
  /// Per vertex: its group, negative for none.
  std::vector<std::int32_t> group;
  /// Per vertex: its number within its group (unspecified for vertices in none).
  std::vector<std::int32_t> local;
  /// The members of all groups, group by group, each group ascending.
  std::vector<std::int32_t> members;
  /// Length count+1: group k's members are members[start[k] .. start[k+1]).
  std::vector<std::int32_t> start;
  /// Number of groups.
  std::int32_t count = 0;

  std::span<const std::int32_t> vertices(std::int32_t k) const;
};

/// Sorts the vertices into `groups` groups by `group` (negative: no group), in O(n + groups).
VertexGroups group_vertices(std::vector<std::int32_t> group, std::int32_t groups);

/// The subgraph of group k: its vertices, and the edges between two of them. Equal to
/// `induced_subgraph` of the group's list, in time linear in the group's adjacency rather than
/// in the whole graph, so taking a graph apart into all its groups is O(n + m) overall.
Subgraph group_subgraph(const Graph& g, const VertexGroups& groups, std::int32_t k);

/// Every group's subgraph (see `group_subgraph`).
std::vector<Subgraph> split_into_groups(const Graph& g, std::span<const std::int32_t> group,
                                        std::int32_t groups);

}  // namespace kelvo::metis
