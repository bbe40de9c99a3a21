// The options of the multilevel toolkit and of the metis ordering.
//
// Every toolkit routine reads the few fields it needs from one record; the nested-dissection
// orderings built on the toolkit fill it per bisection from their own options.
#pragma once

#include <cstdint>
#include <optional>

namespace kelvo::metis {

struct MetisOptions {
  /// Degree above which a vertex counts as dense. Read only with `dense_quotient`, which no
  /// caller switches on and which the ordering does not implement.
  std::optional<std::uint64_t> dense_threshold;
  /// Seed of the random generator of one ordering run.
  std::uint64_t seed = 1;
  /// Coarsening runs two-hop matching when matching left more than this fraction of vertices.
  double matching_ratio = 0.85;
  /// Allowed imbalance of the two parts: each may weigh up to ceil(W·(imbalance + 1)·0.5).
  double imbalance = 0.2;
  /// Number of initial bisections tried on the coarsest graph.
  std::uint32_t init_tries = 7;
  /// Coarsening stops at or below this many vertices.
  std::uint32_t coarsen_to = 120;
  /// Subgraphs of at most this many vertices are ordered by minimum degree.
  std::uint32_t leaf_size = 200;
  /// Passes per call of an FM refinement.
  std::uint32_t fm_passes = 10;
  /// Build the vertex separator on the coarsest graph and refine it at every level. Only true is
  /// implemented; no caller switches it off.
  bool coarse_separator = true;
  /// Remove dense vertices before ordering. Not implemented; no caller switches it on.
  bool dense_quotient = false;
};

}  // namespace kelvo::metis
