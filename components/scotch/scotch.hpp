// Nested-dissection ordering with graph compression and vertex-separator refinement.
//
// The method itself is not built yet: until it is, `order_scotch` reports that it is not available
// rather than handing back some other ordering under its name.
#pragma once

#include <cstdint>

#include "ordering-core/graph_view.hpp"
#include "ordering-core/ordering.hpp"

namespace kelvo::scotch {

/// Every field is set by the caller (the ordering dispatch passes one fixed set).
struct ScotchOptions {
  /// Compress the graph when the compressed vertex count is at most this share of n.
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
  /// Refine the separator on the coarse graphs too.
  bool coarse_separator = false;
};

struct ScotchStats {
  /// Vertices removed by graph compression.
  std::uint32_t compressed_away = 0;
  /// Coarsening levels.
  std::uint32_t levels = 0;
  /// Connected components ordered.
  std::uint32_t components = 0;
  /// Vertices placed in separators over the whole recursion; zero means the whole graph went to
  /// the minimum-degree leaf ordering.
  std::uint32_t separator_vertices = 0;
  /// Separator refinement passes.
  std::uint32_t refinement_passes = 0;
  /// Leaves ordered by minimum degree.
  std::uint32_t leaves = 0;
};

/// The nested-dissection ordering with its time and statistics. Fails with `MalformedInput` when
/// `xadj` does not hold n+1 entries; for now always `Internal("nested dissection ordering not
/// available")`.
ordering_core::OrderingExpected<ordering_core::OrderingResult<ScotchStats>> order_scotch(
    const ordering_core::GraphView& graph, const ScotchOptions& options);

}  // namespace kelvo::scotch
