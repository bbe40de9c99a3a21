// Degree-one reduction and its expansion.
//
// The reduction trusts nothing about the view beyond what `GraphView` guarantees (rows ascending)
// and checks the row bounds again; it symmetrises the pattern, so a list that names u under v but
// not v under u, or names a neighbour twice, counts as the clean symmetric edge. Its work is
// linear: the rows are built once, a removal touches only the removed vertex's row, and the stack
// receives only the vertex whose degree has just dropped to one.
//
// The expansion checks the log and `reduced_perm` against each other and never trusts either: a
// corrupt log cannot send it round an anchor cycle, and a permutation that repeats a survivor in
// place of another never comes out as a non-permutation.
#include "kahip/data_reduction.hpp"

#include <limits>

#include "base/require.hpp"

namespace kelvo::kahip {
namespace {

namespace oc = ordering_core;

constexpr std::uint32_t kNoVertex = std::numeric_limits<std::uint32_t>::max();

constexpr std::string_view kAnchorWritten =
    "KaHIP K1: surviving vertex had an anchor written \xE2\x80\x94 expansion invariant broken";
constexpr std::string_view kMissingSurvivor =
    "KaHIP K1: reduced_perm missing surviving vertices with anchored eliminations";
constexpr std::string_view kWrongCount = "KaHIP K1: expansion produced wrong vertex count";
constexpr std::string_view kLogOutOfRange =
    "KaHIP K1: elimination log names a vertex outside the graph";
constexpr std::string_view kBrokenChain =
    "KaHIP K1: anchor chain does not end at a surviving vertex";
constexpr std::string_view kRepeatedVertex = "KaHIP K1: expansion emitted a vertex twice";

bool rows_in_range(const oc::GraphView& graph) {
  const auto xadj = graph.xadj();
  const auto adjncy = graph.adjncy();
  const std::uint64_t n = graph.n();
  for (std::uint64_t v = 0; v < n; ++v) {
    const std::int64_t begin = xadj[v];
    const std::int64_t end = xadj[v + 1];
    if (begin < 0 || end < begin || static_cast<std::uint64_t>(end) > adjncy.size()) return false;
    for (std::int64_t k = begin; k < end; ++k) {
      if (adjncy[k] < 0 || static_cast<std::uint64_t>(adjncy[k]) >= n) return false;
    }
  }
  return true;
}

// Row v of the result is the merge of v's own (ascending) row and the vertices that list v (built
// ascending), self loops and repeats dropped.
ReductionState symmetrised(const oc::GraphView& graph) {
  const auto xadj = graph.xadj();
  const auto adjncy = graph.adjncy();
  const std::uint64_t n = graph.n();
  std::vector<std::uint64_t> t_start(n + 1, 0);
  for (std::uint64_t v = 0; v < n; ++v) {
    for (std::int32_t k = xadj[v]; k < xadj[v + 1]; ++k) ++t_start[adjncy[k] + 1];
  }
  for (std::uint64_t v = 0; v < n; ++v) t_start[v + 1] += t_start[v];
  std::vector<std::uint32_t> listed_by(t_start[n]);
  std::vector<std::uint64_t> fill(t_start.begin(), t_start.end() - 1);
  for (std::uint64_t v = 0; v < n; ++v) {
    for (std::int32_t k = xadj[v]; k < xadj[v + 1]; ++k) {
      listed_by[fill[adjncy[k]]++] = static_cast<std::uint32_t>(v);
    }
  }

  ReductionState s;
  s.xadj.assign(n + 1, 0);
  s.adjncy.reserve(2 * adjncy.size());
  for (std::uint64_t v = 0; v < n; ++v) {
    std::uint64_t a = static_cast<std::uint64_t>(xadj[v]);
    const std::uint64_t a_end = static_cast<std::uint64_t>(xadj[v + 1]);
    std::uint64_t b = t_start[v];
    const std::uint64_t b_end = t_start[v + 1];
    const std::uint64_t row_begin = s.adjncy.size();
    while (a < a_end || b < b_end) {
      std::uint32_t u;
      if (b == b_end || (a < a_end && static_cast<std::uint32_t>(adjncy[a]) <= listed_by[b])) {
        u = static_cast<std::uint32_t>(adjncy[a++]);
      } else {
        u = listed_by[b++];
      }
      if (u == v || (s.adjncy.size() > row_begin && s.adjncy.back() == u)) continue;
      s.adjncy.push_back(u);
    }
    s.xadj[v + 1] = s.adjncy.size();
  }
  s.degree.resize(n);
  for (std::uint64_t v = 0; v < n; ++v) {
    s.degree[v] = static_cast<std::uint32_t>(s.xadj[v + 1] - s.xadj[v]);
  }
  s.alive.assign(n, 1);
  return s;
}

std::uint32_t only_neighbour(const ReductionState& s, std::uint32_t v) {
  for (std::uint64_t k = s.xadj[v]; k < s.xadj[v + 1]; ++k) {
    if (s.alive[s.adjncy[k]] != 0) return s.adjncy[k];
  }
  KELVO_REQUIRE(false, "reduce_graph: a degree-one vertex without an alive neighbour");
  return kNoVertex;
}

void strip_degree_one(ReductionState& s, std::vector<Elimination>& log) {
  for (;;) {
    std::vector<std::uint32_t> stack = degree_one_candidates(s);
    std::uint64_t removed = 0;
    while (!stack.empty()) {
      const std::uint32_t v = stack.back();
      stack.pop_back();
      if (s.alive[v] == 0 || s.degree[v] != 1) continue;
      const std::uint32_t u = only_neighbour(s, v);
      remove_vertex(s, v);
      log.push_back({v, u});
      ++removed;
      if (s.alive[u] != 0 && s.degree[u] == 1) stack.push_back(u);
    }
    if (removed == 0) return;
  }
}

ReducedGraph reduced_graph(const ReductionState& s, std::vector<Elimination> log) {
  const std::uint64_t n = s.alive.size();
  std::vector<std::int32_t> reduced_index(n, -1);
  ReducedGraph r;
  for (std::uint64_t v = 0; v < n; ++v) {
    if (s.alive[v] == 0) continue;
    reduced_index[v] = static_cast<std::int32_t>(r.survivors.size());
    r.survivors.push_back(static_cast<std::uint32_t>(v));
  }
  r.n = r.survivors.size();
  r.xadj.reserve(r.n + 1);
  for (const std::uint32_t v : r.survivors) {
    for (std::uint64_t k = s.xadj[v]; k < s.xadj[v + 1]; ++k) {
      if (s.alive[s.adjncy[k]] != 0) r.adjncy.push_back(reduced_index[s.adjncy[k]]);
    }
    r.xadj.push_back(static_cast<std::int32_t>(r.adjncy.size()));
  }
  r.eliminations = std::move(log);
  return r;
}

// Roots: the survivor each logged vertex's anchor chain ends at, found once per vertex (a walk
// stops at the first vertex whose root is known and passes it to the whole path). A chain that
// returns to a vertex of its own path, or stops at a vertex that is neither a survivor nor logged,
// leaves the log corrupt.
bool resolve_roots(const std::vector<std::uint32_t>& anchor,
                   const std::vector<std::uint8_t>& is_survivor,
                   const std::vector<Elimination>& log, std::vector<std::uint32_t>& root) {
  const std::uint64_t n = anchor.size();
  root.assign(n, kNoVertex);
  for (std::uint64_t v = 0; v < n; ++v) {
    if (is_survivor[v] != 0) root[v] = static_cast<std::uint32_t>(v);
  }
  constexpr std::uint32_t kOnPath = kNoVertex - 1;
  std::vector<std::uint32_t> path;
  for (const Elimination& e : log) {
    std::uint32_t x = e.vertex;
    while (root[x] == kNoVertex) {
      if (anchor[x] == x) return false;
      root[x] = kOnPath;
      path.push_back(x);
      x = anchor[x];
    }
    if (root[x] == kOnPath) return false;
    for (const std::uint32_t p : path) root[p] = root[x];
    path.clear();
  }
  return true;
}

}  // namespace

oc::OrderingExpected<ReductionState> reduction_state(const oc::GraphView& graph) {
  if (!rows_in_range(graph)) return std::unexpected(oc::OrderingError::malformed_input());
  return symmetrised(graph);
}

void remove_vertex(ReductionState& state, std::uint32_t v) {
  KELVO_REQUIRE(v < state.alive.size(), "remove_vertex: vertex outside the graph");
  if (state.alive[v] == 0) return;
  for (std::uint64_t k = state.xadj[v]; k < state.xadj[v + 1]; ++k) {
    const std::uint32_t u = state.adjncy[k];
    if (state.alive[u] != 0) --state.degree[u];
  }
  state.degree[v] = 0;
  state.alive[v] = 0;
}

std::vector<std::uint32_t> degree_one_candidates(const ReductionState& state) {
  std::vector<std::uint32_t> out;
  for (std::uint64_t v = 0; v < state.alive.size(); ++v) {
    if (state.alive[v] != 0 && state.degree[v] == 1) out.push_back(static_cast<std::uint32_t>(v));
  }
  return out;
}

oc::OrderingExpected<std::variant<ReductionDeclined, ReducedGraph>> reduce_graph(
    const oc::GraphView& graph, double keep_ratio) {
  const std::uint64_t n = graph.n();
  if (n == 0) return ReducedGraph{};
  auto state = reduction_state(graph);
  if (!state) return std::unexpected(state.error());
  std::vector<Elimination> log;
  strip_degree_one(*state, log);
  const std::uint64_t survivors = n - log.size();
  if (static_cast<double>(survivors) > keep_ratio * static_cast<double>(n)) {
    return ReductionDeclined{};
  }
  return reduced_graph(*state, std::move(log));
}

oc::OrderingExpected<std::vector<std::int32_t>> expand_reduced_perm(
    const ReducedGraph& reduced, std::span<const std::int32_t> reduced_perm, std::uint64_t n) {
  const std::uint64_t n_r = reduced.n;
  if (reduced_perm.size() != n_r || reduced.survivors.size() != n_r) {
    return std::unexpected(oc::OrderingError::malformed_input());
  }
  std::vector<std::uint32_t> anchor(n);
  for (std::uint64_t v = 0; v < n; ++v) anchor[v] = static_cast<std::uint32_t>(v);
  for (const Elimination& e : reduced.eliminations) {
    if (e.vertex >= n || e.anchor >= n) {
      return std::unexpected(oc::OrderingError::internal(kLogOutOfRange));
    }
    anchor[e.vertex] = e.anchor;
  }
  std::vector<std::uint8_t> is_survivor(n, 0);
  for (const std::uint32_t s : reduced.survivors) {
    if (s >= n) return std::unexpected(oc::OrderingError::internal(kLogOutOfRange));
    is_survivor[s] = 1;
  }
  for (const std::uint32_t s : reduced.survivors) {
    if (anchor[s] != s) return std::unexpected(oc::OrderingError::internal(kAnchorWritten));
  }
  std::vector<std::uint32_t> root;
  if (!resolve_roots(anchor, is_survivor, reduced.eliminations, root)) {
    return std::unexpected(oc::OrderingError::internal(kBrokenChain));
  }
  for (const std::int32_t r : reduced_perm) {
    if (r < 0 || static_cast<std::uint64_t>(r) >= n_r) {
      return std::unexpected(oc::OrderingError::malformed_input());
    }
  }

  // Groups: the logged vertices of each root, in log order, laid out by root.
  std::vector<std::uint64_t> group_start(n + 1, 0);
  for (const Elimination& e : reduced.eliminations) ++group_start[root[e.vertex] + 1];
  for (std::uint64_t v = 0; v < n; ++v) group_start[v + 1] += group_start[v];
  std::vector<std::uint32_t> members(reduced.eliminations.size());
  std::vector<std::uint64_t> fill(group_start.begin(), group_start.end() - 1);
  for (const Elimination& e : reduced.eliminations) members[fill[root[e.vertex]]++] = e.vertex;

  std::vector<std::uint8_t> group_taken(n, 0);
  std::vector<std::int32_t> perm;
  perm.reserve(n);
  for (const std::int32_t r : reduced_perm) {
    const std::uint32_t s = reduced.survivors[r];
    if (group_taken[s] == 0) {
      group_taken[s] = 1;
      for (std::uint64_t k = group_start[s]; k < group_start[s + 1]; ++k) {
        perm.push_back(static_cast<std::int32_t>(members[k]));
      }
    }
    perm.push_back(static_cast<std::int32_t>(s));
  }
  for (std::uint64_t v = 0; v < n; ++v) {
    if (group_start[v + 1] > group_start[v] && group_taken[v] == 0) {
      return std::unexpected(oc::OrderingError::internal(kMissingSurvivor));
    }
  }
  if (perm.size() != n) return std::unexpected(oc::OrderingError::internal(kWrongCount));
  std::vector<std::uint8_t> emitted(n, 0);
  for (const std::int32_t v : perm) {
    if (emitted[v] != 0) return std::unexpected(oc::OrderingError::internal(kRepeatedVertex));
    emitted[v] = 1;
  }
  return perm;
}

}  // namespace kelvo::kahip
