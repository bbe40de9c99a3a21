/*
 * Both searches share one start: coarsen g, then bisect the last level's graph, or g itself when
 * coarsening yields no level. They then walk the levels from last to first, projecting the labels
 * through each `cmap` and refining them on the graph one step finer, so the walk ends with a label
 * for each vertex of g. The caller's `rng` runs by reference through coarsening and then
 * bisection, so swapping those calls would change the results.
 */
#include "kahip/cycle.hpp"

#include <limits>
#include <vector>

#include "base/saturate.hpp"
#include "kahip/flow_refine.hpp"
#include "kahip/node_separator.hpp"
#include "metis/bisect.hpp"
#include "metis/coarsen.hpp"
#include "metis/refine.hpp"
#include "metis/separator.hpp"

namespace kelvo::kahip {
namespace {

/// The toolkit's matching ratio and allowed imbalance, the same at every effort.
constexpr double kMatchingRatio = 0.85;
constexpr double kImbalance = 0.2;

/// The hierarchy of one search and the best bisection of its coarsest graph.
struct Start {
  std::vector<metis::CoarseLevel> levels;
  Labels bisection;
};

Start common_start(const metis::Graph& g, const metis::MetisOptions& mo, std::uint64_t& rng,
                   KahipStats& stats) {
  Start s;
  std::uint32_t two_hop = 0;
  s.levels = metis::coarsen(g, mo, rng, two_hop);
  // Counted before the bisection, so a search that ends without a separator still counts.
  stats.separator_runs = base::saturating_add<std::uint64_t>(stats.separator_runs, 1);
  const metis::Graph& coarsest = s.levels.empty() ? g : s.levels.back().graph;
  s.bisection = metis::multi_try_bisection(coarsest, mo, rng);
  return s;
}

// The graph that level k's `cmap` projects onto.
const metis::Graph& finer_graph(const metis::Graph& g,
                                const std::vector<metis::CoarseLevel>& levels, std::size_t k) {
  // With three levels, k = 2, 1, 0 gives levels[1].graph, levels[0].graph and g.
  return k == 0 ? g : levels[k - 1].graph;
}

}  // namespace

metis::MetisOptions search_options(const KahipOptions& options) {
  const EffortSettings effort = effort_settings(options.effort);
  metis::MetisOptions mo;
  mo.dense_threshold = std::nullopt;
  mo.seed = options.seed;
  mo.matching_ratio = kMatchingRatio;
  mo.imbalance = kImbalance;
  mo.init_tries = effort.init_tries;
  mo.coarsen_to = effort.coarsen_to;
  mo.leaf_size = static_cast<std::uint32_t>(effort.leaf_size);
  mo.fm_passes = effort.fm_passes;
  mo.coarse_separator = true;
  mo.dense_quotient = false;
  return mo;
}

std::optional<Labels> multilevel_vertex_separator(const metis::Graph& g,
                                                  const KahipOptions& options, std::uint64_t& rng,
                                                  KahipStats& stats) {
  const metis::MetisOptions mo = search_options(options);
  Start s = common_start(g, mo, rng, stats);
  const metis::Graph& coarsest = s.levels.empty() ? g : s.levels.back().graph;
  std::optional<Labels> labels =
      vertex_separator_from_bisection(WideGraph::from_graph(coarsest), s.bisection);
  if (!labels) return std::nullopt;
  metis::fm_refine_separator(coarsest, *labels, mo.fm_passes, mo.imbalance);
  // The test decrements k before the body: two levels visit 1 then 0, and no levels skip the loop,
  // leaving the labels just refined on g.
  for (std::size_t k = s.levels.size(); k-- > 0;) {
    *labels = metis::project_labels(s.levels[k].cmap, *labels);
    metis::fm_refine_separator(finer_graph(g, s.levels, k), *labels, mo.fm_passes, mo.imbalance);
  }
  return labels;
}

Labels flow_refined_bisection(const metis::Graph& g, const KahipOptions& options,
                              std::uint64_t& rng, KahipStats& stats) {
  const metis::MetisOptions mo = search_options(options);
  Start s = common_start(g, mo, rng, stats);
  Labels labels = std::move(s.bisection);
  // Without levels the loop below has nothing to walk, so g gets its edge refinement here.
  if (s.levels.empty()) {
    metis::fm_refine_bisection(g, labels, mo.fm_passes, mo.imbalance);
    return labels;
  }
  for (std::size_t k = s.levels.size(); k-- > 0;) {
    labels = metis::project_labels(s.levels[k].cmap, labels);
    metis::fm_refine_bisection(finer_graph(g, s.levels, k), labels, mo.fm_passes, mo.imbalance);
    // Only at k = 0 do the labels index g's own vertices, already projected and edge-refined.
    if (k == 0) flow_refine(g, labels, stats);
  }
  return labels;
}

}  // namespace kelvo::kahip
