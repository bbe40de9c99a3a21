// Building the working graph from a validated view, and its accessors.
#include "metis/graph.hpp"

#include <limits>

#include "base/require.hpp"

namespace kelvo::metis {

namespace oc = ordering_core;

namespace {
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
}  // namespace

oc::OrderingExpected<Graph> Graph::from_view(const oc::GraphView& view) {
  const std::uint64_t n = view.n();
  if (n > static_cast<std::uint64_t>(kI32Max)) {
    return std::unexpected(oc::OrderingError::index_overflow());
  }
  const auto vx = view.xadj();
  const auto va = view.adjncy();
  // A view always holds n+1 offsets; a caller that skipped its own length check still must not
  // make us read past the end.
  if (vx.size() < n + 1) return std::unexpected(oc::OrderingError::malformed_input());
  Graph g;
  g.n = static_cast<std::int32_t>(n);
  g.xadj.reserve(n + 1);
  g.adjncy.reserve(va.size());
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::int64_t begin = vx[i];
    const std::int64_t end = vx[i + 1];
    if (begin < 0 || end < begin || static_cast<std::uint64_t>(end) > va.size()) {
      return std::unexpected(oc::OrderingError::malformed_input());
    }
    const std::size_t list_start = g.adjncy.size();
    for (std::int64_t p = begin; p < end; ++p) {
      const std::int32_t u = va[static_cast<std::size_t>(p)];
      if (static_cast<std::uint64_t>(u) == i) continue;
      if (u < 0 || static_cast<std::uint64_t>(u) >= n) {
        return std::unexpected(oc::OrderingError::malformed_input());
      }
      // The view's lists ascend, so a repeated neighbour follows its first copy directly.
      if (g.adjncy.size() > list_start && g.adjncy.back() == u) continue;
      g.adjncy.push_back(u);
    }
    if (g.adjncy.size() > static_cast<std::uint64_t>(kI32Max)) {
      return std::unexpected(oc::OrderingError::index_overflow());
    }
    g.xadj.push_back(static_cast<std::int32_t>(g.adjncy.size()));
  }
  g.vwgt.assign(n, 1);
  g.adjwgt.assign(g.adjncy.size(), 1);
  return g;
}

std::span<const std::int32_t> Graph::neighbours(std::int32_t v) const {
  KELVO_REQUIRE(v >= 0 && v < n, "Graph::neighbours: vertex out of range");
  const std::int32_t b = xadj[v];
  const std::int32_t e = xadj[v + 1];
  KELVO_REQUIRE(0 <= b && b <= e && static_cast<std::size_t>(e) <= adjncy.size(),
                "Graph::neighbours: range outside the adjacency");
  return std::span<const std::int32_t>(adjncy).subspan(b, e - b);
}

std::span<const std::int32_t> Graph::edge_weights(std::int32_t v) const {
  KELVO_REQUIRE(v >= 0 && v < n, "Graph::edge_weights: vertex out of range");
  const std::int32_t b = xadj[v];
  const std::int32_t e = xadj[v + 1];
  KELVO_REQUIRE(0 <= b && b <= e && static_cast<std::size_t>(e) <= adjwgt.size(),
                "Graph::edge_weights: range outside the weights");
  return std::span<const std::int32_t>(adjwgt).subspan(b, e - b);
}

bool is_symmetric(const Graph& g) {
  // Visiting the vertices in ascending order meets the mirror entries of each list in ascending
  // order too, so one cursor per list checks every edge in one sweep.
  std::vector<std::int32_t> cursor(g.xadj.begin(), g.xadj.end() - 1);
  for (std::int32_t i = 0; i < g.n; ++i) {
    for (std::int32_t p = g.xadj[i]; p < g.xadj[i + 1]; ++p) {
      const std::int32_t j = g.adjncy[p];
      if (cursor[j] >= g.xadj[j + 1] || g.adjncy[cursor[j]] != i) return false;
      ++cursor[j];
    }
  }
  for (std::int32_t j = 0; j < g.n; ++j) {
    if (cursor[j] != g.xadj[j + 1]) return false;
  }
  return true;
}

std::int64_t total_vertex_weight(const Graph& g) noexcept {
  std::int64_t w = 0;
  for (const std::int32_t x : g.vwgt) w += x;
  return w;
}

}  // namespace kelvo::metis
