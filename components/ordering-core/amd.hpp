// The two minimum-degree orderings: approximate minimum degree (AMD) and approximate minimum fill
// (AMF), with their options and statistics.
//
// `order_amd` and `order_amf` are what the rest of the library calls (default options, the
// permutation alone); `order_amd_with` and `order_amf_with` take explicit options and return the
// time and statistics too. All four are single-threaded, keep no state between calls and may run
// concurrently on different graphs. Equal input always gives an equal permutation.
//
// Besides the rules `GraphView::create` checks, the orderings need every list to name a
// neighbour at most once and the pattern to be structurally symmetric (self loops are ignored);
// a view that breaks this is refused with `MalformedInput` (a repeated neighbour) or
// `NonSymmetric` (a missing mirror entry), whichever comes first in vertex order.
#pragma once

#include <cstdint>
#include <vector>

#include "ordering-core/graph_view.hpp"
#include "ordering-core/ordering.hpp"
#include "ordering-core/ordering_error.hpp"

namespace kelvo::ordering_core {

/// Options of `order_amd_with`.
struct AmdOptions {
  /// A variable whose degree exceeds min(n, max(16, ⌊dense_alpha·√n⌋)) is set aside as dense and
  /// ordered last. A negative or NaN value sets nothing aside.
  double dense_alpha = 10.0;
  /// Absorb every element whose external degree relative to the new pivot drops to zero. Only
  /// true is supported; false is refused with `MalformedInput`.
  bool aggressive = true;
};

/// Options of `order_amf_with` (AMF always absorbs aggressively).
struct AmfOptions {
  /// As `AmdOptions::dense_alpha`.
  double dense_alpha = 10.0;
};

/// Statistics of one AMD or AMF run.
struct AmdStats {
  /// Predicted number of off-diagonal nonzeros of L (exact when no variable is dense).
  std::uint64_t predicted_nnz_l = 0;
  /// Predicted multiply-subtract pairs of an LU factorization in this order.
  std::uint64_t lu_mult_subs = 0;
  /// Predicted multiply-subtract pairs of an LDLᵀ factorization in this order.
  std::uint64_t ldl_mult_subs = 0;
  /// Compactions of the workspace.
  std::uint32_t n_compressions = 0;
  /// Supervariables removed by mass elimination.
  std::uint32_t n_mass_eliminations = 0;
  /// Supervariables absorbed into an indistinguishable supervariable.
  std::uint32_t n_supervariable_merges = 0;
  /// Variables set aside as dense.
  std::uint32_t n_dense = 0;
};

/// AMD with `dense_alpha` 10 and aggressive absorption; the permutation alone.
OrderingExpected<std::vector<std::int32_t>> order_amd(const GraphView& graph);
/// AMF with `dense_alpha` 10; the permutation alone.
OrderingExpected<std::vector<std::int32_t>> order_amf(const GraphView& graph);
/// The same two, handing the spent workspace to `spent` (left as it was when the run fails).
OrderingExpected<std::vector<std::int32_t>> order_amd(const GraphView& graph,
                                                      SpentWorkspace& spent);
OrderingExpected<std::vector<std::int32_t>> order_amf(const GraphView& graph,
                                                      SpentWorkspace& spent);
/// AMD with explicit options: permutation, elapsed time and statistics.
OrderingExpected<OrderingResult<AmdStats>> order_amd_with(const GraphView& graph,
                                                          const AmdOptions& options);
/// AMF with explicit options: permutation, elapsed time and statistics.
OrderingExpected<OrderingResult<AmdStats>> order_amf_with(const GraphView& graph,
                                                          const AmfOptions& options);

}  // namespace kelvo::ordering_core
