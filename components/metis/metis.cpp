#include "metis/metis.hpp"

namespace kelvo::metis {

ordering_core::OrderingExpected<std::vector<std::int32_t>> order_metis(
    const ordering_core::GraphView& graph) {
  if (graph.xadj().size() != graph.n() + 1) {
    return std::unexpected(ordering_core::OrderingError::malformed_input());
  }
  return std::unexpected(
      ordering_core::OrderingError::internal("nested dissection ordering not available"));
}

}  // namespace kelvo::metis
