// Components and subgraph extraction.
#include "metis/subgraph.hpp"

#include "base/require.hpp"
#include "metis/work_meter.hpp"

namespace kelvo::metis {

// Finds connected components by depth-first search and cuts a graph into induced subgraphs. The
// cutting takes one of two routes: a map from parent to local numbers filled anew for each vertex
// list, or one grouping of all vertices that every extraction then shares. Both routes end in the
// same row copier, which drops edges leaving the chosen set. Each result carries the parent number
// of its local vertices, so numberings can be chained through nested subgraphs. Components are
// numbered by their lowest vertex, because the outer scan ascends and labels a whole component
// before moving on.
Components connected_components(const Graph& g) {
  count_work(static_cast<std::uint64_t>(g.n) + g.adjncy.size());
  Components c;
  c.component.assign(static_cast<std::size_t>(g.n), -1);
  std::vector<std::int32_t> stack;
  for (std::int32_t i = 0; i < g.n; ++i) {
    if (c.component[i] >= 0) continue;
    c.component[i] = c.count;
    stack.push_back(i);
    while (!stack.empty()) {
      const std::int32_t x = stack.back();
      stack.pop_back();
      for (std::int32_t p = g.xadj[x]; p < g.xadj[x + 1]; ++p) {
        const std::int32_t u = g.adjncy[p];
        KELVO_REQUIRE(u >= 0 && u < g.n, "connected_components: neighbour outside the graph");
        if (c.component[u] >= 0) continue;
        c.component[u] = c.count;
        stack.push_back(u);
      }
    }
    ++c.count;
  }
  return c;
}

namespace {

// The subgraph on `vertices` in list order; `local_of(u)` gives a parent neighbour's local number,
// negative to leave the edge out.
template <typename LocalOf>
Graph build_filtered(const Graph& parent, std::span<const std::int32_t> vertices,
                     LocalOf local_of) {
  // Rows are appended by their end offset alone, so a fresh Graph must already hold the leading 0
  // in xadj.
  Graph sub;
  std::uint64_t scanned = vertices.size() + 1;
  sub.n = static_cast<std::int32_t>(vertices.size());
  sub.xadj.reserve(vertices.size() + 1);
  sub.vwgt.reserve(vertices.size());
  for (const std::int32_t b : vertices) {
    KELVO_REQUIRE(b >= 0 && b < parent.n, "build_subgraph_csr: vertex outside the parent");
    sub.vwgt.push_back(parent.vwgt[b]);
    scanned += static_cast<std::uint64_t>(parent.xadj[b + 1] - parent.xadj[b]);
    for (std::int32_t p = parent.xadj[b]; p < parent.xadj[b + 1]; ++p) {
      const std::int32_t l = local_of(parent.adjncy[p]);
      // Kept neighbours stay in the parent's list order, and a symmetric parent gives a symmetric
      // subgraph because both directions of an edge pass or fail together.
      if (l < 0) continue;
      sub.adjncy.push_back(l);
      sub.adjwgt.push_back(parent.adjwgt[p]);
    }
    sub.xadj.push_back(static_cast<std::int32_t>(sub.adjncy.size()));
  }
  count_work(scanned);
  return sub;
}

}  // namespace

Graph build_subgraph_csr(const Graph& parent, std::span<const std::int32_t> vertices,
                         std::span<const std::int32_t> local) {
  // The map must agree with the list: local[vertices[k]] == k, and negative for vertices outside
  // it. Only its length is checked here.
  return build_filtered(parent, vertices, [local](std::int32_t u) {
    KELVO_REQUIRE(u >= 0 && static_cast<std::size_t>(u) < local.size(),
                  "build_subgraph_csr: neighbour outside the map");
    return local[static_cast<std::size_t>(u)];
  });
}

Subgraph induced_subgraph(const Graph& g, std::span<const std::int32_t> vertices) {
  count_work(static_cast<std::uint64_t>(g.n));
  std::vector<std::int32_t> local(static_cast<std::size_t>(g.n), -1);
  for (std::size_t k = 0; k < vertices.size(); ++k) {
    KELVO_REQUIRE(vertices[k] >= 0 && vertices[k] < g.n,
                  "induced_subgraph: vertex outside the graph");
    // The list must hold distinct vertices: a repeated one would get two rows, while edges would
    // point only to its later number.
    local[vertices[k]] = static_cast<std::int32_t>(k);
  }
  Subgraph s;
  s.graph = build_subgraph_csr(g, vertices, local);
  s.vertices.assign(vertices.begin(), vertices.end());
  return s;
}

// Each call scans all vertices of g, so taking many components one by one costs a full scan per
// component; split_into_groups groups them once instead.
Subgraph component_subgraph(const Graph& g, const std::vector<std::int32_t>& component,
                            std::int32_t c) {
  KELVO_REQUIRE(component.size() == static_cast<std::size_t>(g.n),
                "component_subgraph: component vector of the wrong length");
  count_work(static_cast<std::uint64_t>(g.n));
  std::vector<std::int32_t> list;
  for (std::int32_t v = 0; v < g.n; ++v) {
    if (component[v] == c) list.push_back(v);
  }
  return induced_subgraph(g, list);
}

// Computes out[i] = table[list[i]]: list {2, 0} with table {7, 8, 9} gives {9, 7}.
std::vector<std::int32_t> compose_index_map(std::span<const std::int32_t> list,
                                            std::span<const std::int32_t> table) {
  std::vector<std::int32_t> out;
  out.reserve(list.size());
  for (const std::int32_t v : list) {
    KELVO_REQUIRE(v >= 0 && static_cast<std::size_t>(v) < table.size(),
                  "compose_index_map: index outside the table");
    out.push_back(table[static_cast<std::size_t>(v)]);
  }
  return out;
}

// The span points into `members`, so it is valid only while this object lives and stays unchanged.
std::span<const std::int32_t> VertexGroups::vertices(std::int32_t k) const {
  KELVO_REQUIRE(k >= 0 && k < count, "VertexGroups::vertices: group out of range");
  return std::span<const std::int32_t>(members).subspan(start[k], start[k + 1] - start[k]);
}

// A counting sort that keeps vertices ascending within each group. For group {1, 0, -1, 1} and two
// groups, start becomes {0, 1, 3}, members {1, 0, 3} and local {0, 0, -1, 1}; the vertex with the
// negative number belongs to no group.
VertexGroups group_vertices(std::vector<std::int32_t> group, std::int32_t groups) {
  KELVO_REQUIRE(groups >= 0, "group_vertices: negative group count");
  count_work(group.size() + static_cast<std::uint64_t>(groups));
  VertexGroups out;
  out.count = groups;
  out.start.assign(static_cast<std::size_t>(groups) + 1, 0);
  for (const std::int32_t k : group) {
    if (k < 0) continue;
    KELVO_REQUIRE(k < groups, "group_vertices: group number out of range");
    ++out.start[static_cast<std::size_t>(k) + 1];
  }
  for (std::int32_t k = 0; k < groups; ++k) out.start[k + 1] += out.start[k];
  out.members.resize(static_cast<std::size_t>(out.start[groups]));
  out.local.assign(group.size(), -1);
  // The write positions are a copy because `start` must stay intact: local numbers are offsets
  // from it.
  std::vector<std::int32_t> fill(out.start.begin(), out.start.end() - 1);
  for (std::size_t v = 0; v < group.size(); ++v) {
    const std::int32_t k = group[v];
    if (k < 0) continue;
    out.local[v] = fill[k] - out.start[k];
    out.members[static_cast<std::size_t>(fill[k]++)] = static_cast<std::int32_t>(v);
  }
  out.group = std::move(group);
  return out;
}

Subgraph group_subgraph(const Graph& g, const VertexGroups& groups, std::int32_t k) {
  KELVO_REQUIRE(groups.group.size() == static_cast<std::size_t>(g.n),
                "group_subgraph: groups of another graph");
  const std::span<const std::int32_t> list = groups.vertices(k);
  Subgraph s;
  s.graph = build_filtered(g, list, [&groups, k](std::int32_t u) {
    // Local numbers restart at 0 in each group, so without the group test a neighbour elsewhere
    // would be taken for a member of k.
    return groups.group[static_cast<std::size_t>(u)] == k
               ? groups.local[static_cast<std::size_t>(u)]
               : -1;
  });
  s.vertices.assign(list.begin(), list.end());
  return s;
}

std::vector<Subgraph> split_into_groups(const Graph& g, std::span<const std::int32_t> group,
                                        std::int32_t groups) {
  KELVO_REQUIRE(group.size() == static_cast<std::size_t>(g.n),
                "split_into_groups: group vector of the wrong length");
  const VertexGroups sorted =
      group_vertices(std::vector<std::int32_t>(group.begin(), group.end()), groups);
  std::vector<Subgraph> out;
  out.reserve(static_cast<std::size_t>(groups));
  // An empty group still yields an empty subgraph, so out[k] is always group k.
  for (std::int32_t k = 0; k < groups; ++k) out.push_back(group_subgraph(g, sorted, k));
  return out;
}

}  // namespace kelvo::metis
