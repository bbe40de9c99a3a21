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

#include "base/uninit_allocator.hpp"
#include "scaling/hungarian.hpp"
#include "scaling/narrow_cost_graph.hpp"

namespace kelvo {

/// Per-row state, packed so that a search reaching a row loads one cache line instead of one
/// per array: on large matrices the searches are bound by these random accesses. It holds only
/// what every phase needs of every row; what a search keeps about the rows it reaches lives in a
/// small array of search slots that stays in cache. Index is 32 bits wide for orders that allow it
/// (a row then takes 16 bytes, four to a cache line).
template <typename Index>
struct AssignmentRow {
  /// The mark of `col`: none.
  static constexpr Index kNone = std::numeric_limits<Index>::max();
  /// A row before the row minima: no entry seen.
  static constexpr AssignmentRow fresh() { return AssignmentRow{kHungarianInf, kNone, 0}; }

  /// The row's dual.
  double u;
  /// Its matched column, or kNone.
  Index col;
  /// In the row minima and the cheap assignment: the position of its cheapest entry within column
  /// `col`. In the second cheap pass: the scan position within the column of the same index. In
  /// the searches: its slot in the current search, 0 while the search has not reached it, with the
  /// top bit set once the search has taken it from its heap.
  Index tag;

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
    tag = static_cast<Index>((pos_in_column & take) | (tag & ~take));
  }
};
static_assert(sizeof(AssignmentRow<std::uint32_t>) == 16, "four narrow row states per cache line");

/// The largest order whose indices, heap positions and the marks above fit in 32 bits, with the
/// top bit of a row's search slot number left free for the search's mark.
inline constexpr std::uint64_t kNarrowAssignmentMaxOrder = (std::uint64_t{1} << 31) - 2;

/// The row states of an order up to kNarrowAssignmentMaxOrder.
using NarrowAssignmentRows = base::UninitArray<AssignmentRow<std::uint32_t>>;

/// hungarian_match on the matching's own graph, of order n <= kNarrowAssignmentMaxOrder, whose
/// builder already ran the row minima: `rows` started as n fresh states and took every entry of
/// columns 0 … n−1 in order through take_if_cheaper, with the entry's position within its column.
/// Every record holds kNone as its matched entry. The graph is trusted, not checked. The result
/// is the one hungarian_match gives on the same costs.
HungarianResult hungarian_match_after_row_minima(std::uint64_t n, NarrowCostGraph& graph,
                                                 NarrowAssignmentRows rows);

}  // namespace kelvo
