// Nested-dissection ordering with graph compression and vertex-separator refinement.
//
// A multilevel nested dissection on the toolkit of the metis component, with two differences:
// vertices with equal closed neighbourhoods are first merged into weighted vertices (the smaller
// graph is ordered and each merged vertex expanded into consecutive positions), and the separator
// of the coarsest graph comes from the two-queue refinement of this component before the
// toolkit's node-separator refinement carries it back through the levels.
#pragma once

#include <cstdint>

#include "ordering-core/graph_view.hpp"
#include "ordering-core/ordering.hpp"

namespace kelvo::scotch {

/// Every field is set by the caller (the ordering dispatch passes one fixed set).
struct ScotchOptions {
  /// Compression is declined when (number of classes) / n reaches this ratio.
  double compress_ratio = 0.0;
  /// Allowed imbalance of the two parts of a bisection.
  double imbalance = 0.0;
  /// Seed of the method's random numbers.
  std::uint64_t seed = 0;
  /// Subgraphs of at most this many vertices go to the minimum-degree leaf ordering.
  std::uint32_t leaf_size = 0;
  /// Coarsening stops at this many vertices.
  std::uint32_t coarsen_to = 0;
  /// Initial bisections tried on the coarsest graph.
  std::uint32_t init_tries = 0;
  /// Moves per separator refinement pass.
  std::uint32_t separator_moves = 0;
  /// Refinement passes per level.
  std::uint32_t fm_passes = 0;
  /// Merge indistinguishable vertices before dissecting.
  bool compress = false;
  /// Build the separator on the coarsest graph and refine it at every level. Only this way is
  /// built: the value is not read, and every caller passes true.
  bool coarse_separator = false;
};

struct ScotchStats {
  /// n minus the vertex count of the compressed graph; 0 when compression is off or declined.
  std::uint32_t compressed_away = 0;
  /// Coarsening levels kept, over all bisections.
  std::uint32_t levels = 0;
  /// Connected components of the graph ordered (the compressed graph when compression is used).
  std::uint32_t components = 0;
  /// Vertices placed in separators over the whole recursion (compressed vertices when compression
  /// is used); zero means the whole graph went to the minimum-degree leaf ordering.
  std::uint32_t separator_vertices = 0;
  /// The option `fm_passes` summed over every initial bisection try and every per-level separator
  /// refinement; the two refinements on the coarsest graph are not counted.
  std::uint32_t fm_passes = 0;
  /// Leaves ordered by minimum degree.
  std::uint32_t leaves = 0;
};

/// The nested-dissection ordering with its time (around the whole ordering) and statistics. Fails
/// with `MalformedInput` when `xadj` does not hold n+1 entries or the view breaks the working
/// graph's rules, `NonSymmetric` when an edge is stored at one end only, `IndexOverflow` for a
/// graph too large for 32-bit work arrays, and `Internal` when the result fails its own checks.
ordering_core::OrderingExpected<ordering_core::OrderingResult<ScotchStats>> order_scotch(
    const ordering_core::GraphView& graph, const ScotchOptions& options);

}  // namespace kelvo::scotch
