// Structural validation of a borrowed adjacency: the rules every `GraphView` satisfies.
#include "ordering-core/graph_view.hpp"

#include <cstddef>

namespace kelvo::ordering_core {

namespace {

/// The largest vertex count a view may have: vertices are signed 32-bit indices.
constexpr std::uint64_t max_vertices = 2147483647;

}  // namespace

std::optional<GraphView> GraphView::create(std::uint64_t n, std::span<const std::int32_t> xadj,
                                           std::span<const std::int32_t> adjncy) noexcept {
  // n+1 is formed only once n is known to be small; before that, compare without adding.
  if (n >= xadj.size() || xadj.size() - n != 1) return std::nullopt;
  if (xadj[0] != 0) return std::nullopt;
  const std::int32_t end = xadj[n];
  if (end < 0 || static_cast<std::uint64_t>(end) != adjncy.size()) return std::nullopt;
  for (std::size_t i = 1; i <= n; ++i) {
    if (xadj[i] < xadj[i - 1]) return std::nullopt;
  }
  if (n > max_vertices) return std::nullopt;
  for (const std::int32_t w : adjncy) {
    if (static_cast<std::uint32_t>(w) >= n) return std::nullopt;
  }
  for (std::size_t v = 0; v < n; ++v) {
    const auto first = static_cast<std::size_t>(xadj[v]);
    const auto last = static_cast<std::size_t>(xadj[v + 1]);
    for (std::size_t p = first + 1; p < last; ++p) {
      if (adjncy[p] < adjncy[p - 1]) return std::nullopt;
    }
  }
  return GraphView(xadj, adjncy, n);
}

}  // namespace kelvo::ordering_core
