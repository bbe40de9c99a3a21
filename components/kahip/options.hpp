// The settings and the counters of the kahip ordering.
#pragma once

#include <cstdint>

namespace kelvo::kahip {

/// Settings of `order_kahip_with`. `order_kahip` always uses these defaults.
struct KahipOptions {
  /// Seed of the ordering's random numbers, and the seed of every toolkit options record filled
  /// for a separator search.
  std::uint64_t seed = 1;
  /// Effort of the separator search (see `effort_settings`). Level 0 runs one flow iteration per
  /// search, on the finest graph only.
  std::uint8_t effort = 0;
  /// Find each separator by the multilevel vertex-separator search (falling back to the
  /// flow-refined bisection). Only true is built; false takes the same path.
  bool coarse_separator = true;
};

/// What an effort level selects for the dissection and its separator searches.
struct EffortSettings {
  /// Connected subgraphs of at most this many vertices are ordered by minimum degree.
  std::int32_t leaf_size = 200;
  /// Initial bisections tried on the coarsest graph of a search.
  std::uint32_t init_tries = 3;
  /// Coarsening stops at or below this many vertices.
  std::uint32_t coarsen_to = 120;
  /// Passes per call of the toolkit's FM refinements.
  std::uint32_t fm_passes = 5;
  /// How far from the cut, in edges, the flow refinement's band reaches.
  std::int32_t flow_band_depth = 2;
};

/// The settings of an effort level. Only level 0 is defined: every level gets its settings.
constexpr EffortSettings effort_settings(std::uint8_t /*effort*/) { return EffortSettings{}; }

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
