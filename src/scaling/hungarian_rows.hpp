// The assignment solver's per-row state and its first step, the row minima.
//
// The state is shared with the MC64 cost graph builder: the builder finishes the graph column by
// column in increasing order, which is the order in which the row minima visit the columns, so it
// takes each row's minimum while a finished column is still in cache and spares the solver a pass
// over the whole graph (hungarian_match_after_row_minima).
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

#include "scaling/hungarian.hpp"
#include "scaling/narrow_cost_graph.hpp"
#include "scaling/uninit_array.hpp"

namespace kelvo {

/// Per-row state, packed so that a search reaching a row loads one cache line instead of one
/// per array: on large matrices the searches are bound by these random accesses. Index is 32 bits
/// wide for orders that allow it (a row then takes 32 bytes, half a cache line).
template <typename Index>
struct AssignmentRow {
  /// The marks of `col` and `pred`: none.
  static constexpr Index kNone = std::numeric_limits<Index>::max();
  /// The mark of `pos` for a row taken from the heap in the current search (its distance is final).
  static constexpr Index kDone = std::numeric_limits<Index>::max();
  /// A row before the row minima: no entry seen.
  static constexpr AssignmentRow fresh() {
    return AssignmentRow{kHungarianInf, kHungarianInf, kNone, 0, kNone, 0};
  }

  /// The row's dual.
  double u;
  /// Its tentative distance in the current search; kHungarianInf when untouched. In the second
  /// cheap pass: the bound of the column of the same index.
  double dist;
  /// Its matched column, or kNone.
  Index col;
  /// Its heap position in the current search: 0 outside the heap, kDone once taken from it.
  Index pos;
  /// In a search: the column it was reached from…
  Index pred;
  /// …and the position of the entry that reached it within that column. In the cheap assignment:
  /// the position of its cheapest entry within column `col`; in the second cheap pass: the scan
  /// position within the column of the same index.
  Index reach;

  bool matched() const { return col != kNone; }

  /// Row minima: entry `pos` of column j, of cost c, becomes the row's dual and candidate when it
  /// costs no more than the cheapest entry so far (the later entry wins a tie). Selects through
  /// masks rather than a branch (which the compiler makes of a conditional): whether an entry
  /// undercuts its row's minimum is a coin toss the predictor loses.
  void take_if_cheaper(double c, std::uint64_t j, std::uint64_t pos_in_column) {
    const std::uint64_t take = 0 - static_cast<std::uint64_t>(c <= u);
    u = std::bit_cast<double>((std::bit_cast<std::uint64_t>(c) & take) |
                              (std::bit_cast<std::uint64_t>(u) & ~take));
    col = static_cast<Index>((j & take) | (col & ~take));
    reach = static_cast<Index>((pos_in_column & take) | (reach & ~take));
  }
};
static_assert(sizeof(AssignmentRow<std::uint32_t>) == 32, "two narrow row states per cache line");

/// The largest order whose indices, heap positions and the marks above fit in 32 bits.
inline constexpr std::uint64_t kNarrowAssignmentMaxOrder = std::uint64_t{UINT32_MAX} - 1;

/// The row states of an order up to kNarrowAssignmentMaxOrder.
using NarrowAssignmentRows = UninitArray<AssignmentRow<std::uint32_t>>;

/// hungarian_match on the matching's own graph, of order n <= kNarrowAssignmentMaxOrder, whose
/// builder already ran the row minima: `rows` started as n fresh states and took every entry of
/// columns 0 … n−1 in order through take_if_cheaper, with the entry's position within its column.
/// Every record holds kNone as its matched entry. The graph is trusted, not checked. The result
/// is the one hungarian_match gives on the same costs.
HungarianResult hungarian_match_after_row_minima(std::uint64_t n, NarrowCostGraph& graph,
                                                 NarrowAssignmentRows rows);

}  // namespace kelvo
