// The matching's own cost graph: compressed columns with 32-bit rows and one record per column.
//
// A search that takes a row from its heap reads, for the row's column, where the column starts and
// ends and which of its entries is matched. Kept in an offsets array and a matched-entry array,
// these are two cache lines on two pages per step; a column's record holds its start and its
// matched entry side by side, and the next record, which gives the end, is almost always on the
// same line. 32-bit starts halve the offsets besides.
#pragma once

#include <cstdint>
#include <limits>

#include "base/uninit_allocator.hpp"

namespace kelvo {

/// Where a column's entries start, and its matched entry.
struct ColumnRecord {
  std::uint32_t start;
  /// Position of the matched entry within the column, or NarrowCostGraph::kNone. While the graph
  /// is built: first the column's count, then the number of entries placed so far.
  std::uint32_t matched;
};

struct NarrowCostGraph {
  /// "None" in a record's `matched`.
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  /// Whether a graph of `nnz` entries can be addressed by 32-bit starts.
  static constexpr bool addressable(std::uint64_t nnz) {
    return nnz <= std::numeric_limits<std::uint32_t>::max();
  }

  /// n + 1 records; the last one's start is the number of entries.
  base::UninitArray<ColumnRecord> record;
  /// Row of each entry, ascending within a column.
  base::UninitArray<std::uint32_t> row_idx;
  base::UninitArray<double> cost;
};

}  // namespace kelvo
