// The settings and the counters of the kahip ordering.
#pragma once

#include <cstdint>

namespace kelvo::kahip {

/// Settings of `order_kahip_with`. `order_kahip` always uses these defaults.
struct KahipOptions {
  /// Seed of the ordering's random numbers, and the seed of every toolkit options record filled
  /// for a separator search.
  std::uint64_t seed = 1;
  /// Effort of the separator search. Only 0 is built: leaves of at most 200 vertices, three
  /// initial bisections, coarsening to 120 vertices, five passes per FM call, a flow band two
  /// edges deep, one flow iteration, on the finest graph only. Other values select the same.
  std::uint8_t effort = 0;
  /// Find each separator by the multilevel vertex-separator search (falling back to the
  /// flow-refined bisection). Only true is built; false takes the same path.
  bool coarse_separator = true;
};

/// Counters kept while the ordering runs; all start at zero.
struct KahipStats {
  /// Vertex count of the graph handed to the dissection (the reduced graph when the reduction
  /// went ahead, else the input).
  std::uint64_t nd_vertices = 0;
  /// Largest vertex count of a graph on which a flow refinement started.
  std::uint64_t largest_flow_graph = 0;
  /// Multilevel separator searches started (both kinds), saturating.
  std::uint64_t separator_runs = 0;
  /// Connected components of the graph handed to the dissection.
  std::uint32_t components = 0;
};

}  // namespace kelvo::kahip
