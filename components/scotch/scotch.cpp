#include "scotch/scotch.hpp"

namespace kelvo::scotch {

ordering_core::OrderingExpected<ordering_core::OrderingResult<ScotchStats>> order_scotch(
    const ordering_core::GraphView& graph, const ScotchOptions& /*options*/) {
  if (graph.xadj().size() != graph.n() + 1) {
    return std::unexpected(ordering_core::OrderingError::malformed_input());
  }
  return std::unexpected(
      ordering_core::OrderingError::internal("nested dissection ordering not available"));
}

}  // namespace kelvo::scotch
