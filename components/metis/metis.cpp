// Entry points of the metis ordering: validation, the clock and the defaults.
#include "metis/metis.hpp"

#include <chrono>

#include "metis/nd.hpp"

namespace kelvo::metis {

namespace oc = ordering_core;

oc::OrderingExpected<std::vector<std::int32_t>> order_metis(const oc::GraphView& graph) {
  auto r = order_metis_with(graph, MetisOptions{});
  if (!r) return std::unexpected(r.error());
  return std::move(r->perm);
}

oc::OrderingExpected<oc::OrderingResult<NdStats>> order_metis_with(const oc::GraphView& graph,
                                                                   const MetisOptions& options) {
  if (graph.xadj().size() != graph.n() + 1) {
    return std::unexpected(oc::OrderingError::malformed_input());
  }
  // Neither variant has a design yet and no caller asks for one: refused, never ignored.
  if (options.dense_quotient) {
    return std::unexpected(oc::OrderingError::internal("metis dense_quotient is not implemented"));
  }
  if (!options.coarse_separator) {
    return std::unexpected(
        oc::OrderingError::internal("metis without coarse_separator is not implemented"));
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  oc::OrderingResult<NdStats> result;
  auto perm = node_nd(graph, options, result.stats);
  if (!perm) return std::unexpected(perm.error());
  result.perm = std::move(*perm);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  result.elapsed_us = static_cast<std::uint64_t>(us.count());
  return result;
}

}  // namespace kelvo::metis
