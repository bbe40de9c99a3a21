// Minimum-cost bipartite assignment by shortest augmenting paths (the solver behind MC64).
//
// Columns are matched to rows in a matching of the largest size whose sum of costs is least for
// the rows and columns it covers (least among all perfect matchings when there is one), with the
// dual variables that prove it: u[i] + v[j] <= cost(i, j) on every entry and equality on matched
// ones (the duals reported for unmatched rows and columns are 0). A cheap greedy phase matches most
// columns; each remaining column is then augmented along a shortest path found with a binary heap
// (Dijkstra on reduced costs). Single-threaded; the per-row work arrays are reset through the lists
// of rows a search touched, so each search costs only what it reaches.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace kelvo {

/// "None" in an index array of the matching code: an unmatched column or row.
inline constexpr std::uint64_t kUnmatched = std::numeric_limits<std::uint64_t>::max();

/// The solver's infinity: the largest finite double halved, so that sums of two stay finite.
inline constexpr double kHungarianInf = 8.988465674311579e307;

/// A cost graph in compressed-column form. The solver reads `col_ptr`, `row_idx`, `cost` and `n`.
struct Mc64CostGraph {
  /// n+1 offsets.
  std::vector<std::uint64_t> col_ptr;
  /// Row of each entry, strictly ascending within a column.
  std::vector<std::uint64_t> row_idx;
  /// Cost of each entry.
  std::vector<double> cost;
  /// The order.
  std::uint64_t n = 0;
  /// Per column, ln of the largest magnitude in the full column; −inf for an empty column.
  std::vector<double> log_col_max;
};

struct HungarianResult {
  /// Per column, its matched row or kUnmatched.
  std::vector<std::uint64_t> matching;
  /// Per row, its dual; 0 for an unmatched row.
  std::vector<double> u;
  /// Per column, its dual; 0 for an unmatched column.
  std::vector<double> v;
  /// Number of matched columns.
  std::uint64_t n_matched = 0;
};

/// The assignment of a cost graph given as compressed columns. The caller guarantees a valid
/// compressed form (offsets non-decreasing from 0 to the number of entries, rows below n, as many
/// costs as rows); a violation stops with "hungarian_match: ...".
HungarianResult hungarian_match(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                std::span<const std::uint64_t> row_idx,
                                std::span<const double> cost);

/// The same with 32-bit row indices (orders below 2^32): a third less memory for the solver to
/// stream through on large graphs. The result is the one the 64-bit form gives.
HungarianResult hungarian_match(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                std::span<const std::uint32_t> row_idx,
                                std::span<const double> cost);

/// The same on a cost graph (its `log_col_max` is not read).
HungarianResult hungarian_match(const Mc64CostGraph& graph);

/// The solver with its per-row work indices 64 bits wide, the form it takes by itself only for
/// orders or columns of 2^31 − 1 and more; every smaller problem runs on 32-bit work indices. Kept
/// callable so that tests can hold the two forms to the same result bit for bit.
HungarianResult hungarian_match_wide_state(const Mc64CostGraph& graph);

/// The solver's binary min-heap of (distance, row), stored from position 1, with each row's heap
/// position (0 = not in the heap).
struct HungarianHeap {
  /// Positions 1 … size hold the pairs; slot 0 is unused.
  std::vector<double> key;
  std::vector<std::uint64_t> row;
  /// Per row, its position in the heap, 0 when absent.
  std::vector<std::uint64_t> pos;
  std::uint64_t size = 0;

  /// An empty heap for rows 0 … n_rows−1.
  explicit HungarianHeap(std::uint64_t n_rows) : key(n_rows + 1), row(n_rows + 1), pos(n_rows, 0) {}
};

/// Sift-up of `row` to `key`. The row already has its position (>= 1) recorded in `heap.pos`. A
/// key equal to its parent's stays below it.
void heap_decrease_key(HungarianHeap& heap, std::uint64_t row, double key);

}  // namespace kelvo
