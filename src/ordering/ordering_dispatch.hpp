// The one place where a chosen ordering method becomes a permutation.
//
// `compute_ordering` turns a full symmetric pattern into the 32-bit adjacency the orderings take,
// runs the method through an `OrderingTable`, checks what came back and reports which method
// actually produced the permutation. The table holds the five orderings; the library's own is
// `library_orderings()`, and tests pass a table of fakes to drive the checks. The automatic
// choices (Auto, AutoRace) and External are handled by the symbolic analysis, never here.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "error.hpp"
#include "ordering-core/graph_view.hpp"
#include "ordering-core/ordering.hpp"
#include "ordering/ordering_method.hpp"
#include "ordering/reusable_ordering_buffers.hpp"
#include "scotch/scotch.hpp"
#include "sparse/csc_matrix.hpp"

namespace kelvo {

/// The orderings `compute_ordering` dispatches to, one entry per method. An ordering that works in
/// a workspace of its own may hand the spent workspace to its second argument.
struct OrderingTable {
  using PermOrdering = std::function<ordering_core::OrderingExpected<std::vector<std::int32_t>>(
      const ordering_core::GraphView&, ordering_core::SpentWorkspace&)>;
  using ScotchOrdering = std::function<
      ordering_core::OrderingExpected<ordering_core::OrderingResult<scotch::ScotchStats>>(
          const ordering_core::GraphView&, const scotch::ScotchOptions&)>;

  PermOrdering amd;
  PermOrdering amf;
  PermOrdering metis;
  ScotchOrdering scotch;
  PermOrdering kahip;
};

/// The library's orderings: order_amd, order_amf, order_metis, order_scotch, order_kahip.
const OrderingTable& library_orderings();

/// The fixed options the dispatch hands to the Scotch-style ordering.
scotch::ScotchOptions dispatch_scotch_options() noexcept;

/// A permutation (position to matrix index) and the method that produced it.
struct ComputedOrdering {
  std::vector<std::uint64_t> perm;
  OrderingMethod used = OrderingKind::Amd;
};

/// Runs `method` (Amd, Amf, MetisND, ScotchND or KahipND) on the full symmetric `pattern` and
/// checks the result; every failure is InvalidInput. Auto, AutoRace and External break the
/// contract and stop the operation.
Result<ComputedOrdering> compute_ordering(const OrderingMethod& method,
                                          const SymmetricPattern& pattern,
                                          const OrderingTable& table);

/// As above, and hands the 32-bit arrays and the workspace the ordering has finished with to
/// `buffers` (left empty when the run fails).
Result<ComputedOrdering> compute_ordering(const OrderingMethod& method,
                                          const SymmetricPattern& pattern,
                                          const OrderingTable& table,
                                          ReusableOrderingBuffers& buffers);

/// Success when `perm` holds each of 0 … n−1 exactly once; otherwise InvalidInput naming the
/// first fault in position order.
Result<void> validate_external_perm(std::span<const std::uint64_t> perm, std::uint64_t n);

}  // namespace kelvo
