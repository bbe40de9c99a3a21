// The statistics of one metis ordering run.
#pragma once

#include <cstdint>

namespace kelvo::metis {

/// Six counters, all starting at 0; sums saturate at the 32-bit maximum.
struct NdStats {
  /// Coarsening levels kept over all multilevel steps.
  std::uint32_t levels = 0;
  /// Connected components of the input graph.
  std::uint32_t components = 0;
  /// Vertices numbered as separators over the whole recursion.
  std::uint32_t separator_vertices = 0;
  /// Sum of the option `fm_passes` over every FM refinement call (each try and each separator
  /// refinement).
  std::uint32_t fm_passes = 0;
  /// Coarsening levels that ran two-hop matching.
  std::uint32_t two_hop_matchings = 0;
  /// Calls of the leaf ordering.
  std::uint32_t leaves = 0;
};

}  // namespace kelvo::metis
