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
  // The passes below run to the end without early exits, so that they compile to vector code.
  bool decreasing = false;
  for (std::size_t i = 1; i <= n; ++i) decreasing |= xadj[i] < xadj[i - 1];
  if (decreasing) return std::nullopt;
  if (n > max_vertices) return std::nullopt;
  // One pass over the lists checks the range of every neighbour and counts the descents of the
  // concatenated lists. Every list is non-decreasing exactly when each descent falls where a
  // non-empty list starts: the lists' starts are counted apart, and the two counts must agree.
  const std::size_t total = adjncy.size();
  const std::int32_t* const adj = adjncy.data();
  // Both tallies stay in 32 bits (the lists hold fewer than 2^31 entries), as the lists do.
  const auto limit = static_cast<std::uint32_t>(n);
  std::uint32_t out_of_range = 0;
  std::uint32_t descents = 0;
  if (total > 0) out_of_range = static_cast<std::uint32_t>(adj[0]) >= limit ? 1 : 0;
  for (std::size_t p = 1; p < total; ++p) {
    out_of_range |= static_cast<std::uint32_t>(adj[p]) >= limit ? 1 : 0;
    descents += adj[p] < adj[p - 1] ? 1 : 0;
  }
  if (out_of_range != 0) return std::nullopt;
  std::uint32_t at_starts = 0;
  for (std::size_t v = 0; v < n; ++v) {
    const auto first = static_cast<std::size_t>(xadj[v]);
    if (first > 0 && first < static_cast<std::size_t>(xadj[v + 1])) {
      at_starts += adj[first] < adj[first - 1] ? 1 : 0;
    }
  }
  if (descents != at_starts) return std::nullopt;
  return GraphView(xadj, adjncy, n);
}

}  // namespace kelvo::ordering_core
