// Maximum flow between two nodes of a small directed network, by push-relabel.
//
// The separator routines use it to turn a bisection into a minimum vertex cover of its cut edges
// and to move a cut within a band of vertices around it. Both need the flow's value and the set of
// nodes the source still reaches in the residual network (the source side of a minimum cut), which
// is the same for every maximum flow, so any exact maximum-flow method gives the same answer; this
// one is chosen for its speed on the shallow, wide networks those routines build.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ordering-core/ordering.hpp"

namespace kelvo::kahip {

/// One directed input edge.
struct FlowEdge {
  /// Tail node.
  std::uint64_t from = 0;
  /// Head node.
  std::uint64_t to = 0;
  /// Capacity, never negative.
  std::int64_t capacity = 0;
};

/// One arc of the residual network; arcs come in pairs (an edge and its partner).
struct FlowArc {
  /// Head node.
  std::uint64_t to = 0;
  /// Index of the partner arc.
  std::uint64_t reverse = 0;
  /// Capacity (0 for a partner arc).
  std::int64_t capacity = 0;
  /// Flow; residual capacity is capacity − flow.
  std::int64_t flow = 0;
};

/// A maximum flow's value and the source side of the minimum cut it certifies.
struct FlowResult {
  /// The flow value: the excess collected at the sink.
  std::int64_t value = 0;
  /// One flag per node: reached from the source over arcs of positive residual capacity.
  std::vector<std::uint8_t> source_side;
};

/// The maximum flow from `source` to `sink` in the network of `node_count` nodes and `edges`.
/// Self loops are ignored; parallel edges stay separate arcs. Fails with `MalformedInput` when
/// source and sink coincide, a node index is not below `node_count`, a capacity is negative, or
/// the capacities add up past the signed 64-bit range (no flow could be counted then).
ordering_core::OrderingExpected<FlowResult> max_flow(std::uint64_t node_count,
                                                     std::span<const FlowEdge> edges,
                                                     std::uint64_t source, std::uint64_t sink);

}  // namespace kelvo::kahip
