/*
 * Tries the data reduction first, lets the dissection order either the reduced graph or the
 * untouched input, and expands a reduced result back to graph.n() positions. The entry point with
 * default options checks the length of the row starts, then forwards with counters that it
 * discards on return.
 */
#include "kahip/kahip.hpp"

#include <variant>

#include "kahip/data_reduction.hpp"
#include "kahip/node_nd.hpp"

namespace kelvo::kahip {

namespace oc = ordering_core;

oc::OrderingExpected<std::vector<std::int32_t>> order_kahip(const oc::GraphView& graph) {
  if (graph.xadj().size() != graph.n() + 1) {
    return std::unexpected(oc::OrderingError::malformed_input());
  }
  KahipStats stats;
  return order_kahip_with(graph, KahipOptions{}, stats);
}

oc::OrderingExpected<std::vector<std::int32_t>> order_kahip_with(const oc::GraphView& graph,
                                                                 const KahipOptions& options,
                                                                 KahipStats& stats) {
  auto reduction = reduce_graph(graph, kKeepRatio);
  if (!reduction) return std::unexpected(reduction.error());
  const auto* reduced = std::get_if<ReducedGraph>(&*reduction);
  // A reduction that removed no vertex is dropped as well: the input is then ordered directly, and
  // no expansion step is needed.
  if (reduced == nullptr || reduced->n >= graph.n()) {
    stats.nd_vertices = graph.n();
    return node_nd(graph, options, stats);
  }
  stats.nd_vertices = reduced->n;
  const auto view = oc::GraphView::create(reduced->n, reduced->xadj, reduced->adjncy);
  if (!view) return std::unexpected(oc::OrderingError::malformed_input());
  auto reduced_perm = node_nd(*view, options, stats);
  if (!reduced_perm) return std::unexpected(reduced_perm.error());
  return expand_reduced_perm(*reduced, *reduced_perm, graph.n());
}

}  // namespace kelvo::kahip
