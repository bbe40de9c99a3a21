// The builder behind the pattern of BᵀB, in the index width its caller wants.
//
// The public 64-bit form keeps each column in its own list; the column ordering asks for 32-bit
// indices without the column itself (the minimum-degree core wants no repeated or self entries)
// and must stop as soon as the pattern outgrows 32 bits, before it has been built in full, so that
// a huge basis gets its error instead of exhausting memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "lu/lu_matrix.hpp"

namespace kelvo {

/// Appends each column's list of neighbours to `adjncy` and its end to `xadj` (which holds its
/// leading 0 already). Rows with more than `lu_dense_row_limit` entries are left out. Returns
/// false as soon as an offset or an index would exceed `limit`; offsets are counted with each
/// column in its own list whether or not `keep_self` stores it, so the limit means the same in
/// both forms.
template <typename Index>
bool build_column_adjacency(const LuMatrix& b, std::uint64_t limit, bool keep_self,
                            std::vector<Index>& xadj, std::vector<Index>& adjncy) {
  const std::uint64_t n = b.n();
  if (n > 0 && n - 1 > limit) return false;
  const auto col_ptr = b.col_ptr();
  const auto row_idx = b.row_idx();

  // Row lists: the columns holding an entry in each row, ascending (one pass over the columns).
  std::vector<std::uint64_t> row_ptr(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) ++row_ptr[row_idx[p] + 1];
  }
  for (std::uint64_t r = 0; r < n; ++r) row_ptr[r + 1] += row_ptr[r];
  std::vector<Index> row_cols(row_ptr[n]);
  {
    std::vector<std::uint64_t> fill(row_ptr.begin(), row_ptr.end() - 1);
    for (std::uint64_t j = 0; j < n; ++j) {
      for (std::uint64_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
        row_cols[fill[row_idx[p]]++] = static_cast<Index>(j);
      }
    }
  }

  const std::uint64_t row_limit = lu_dense_row_limit(n);
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> marker(n, kNone);
  std::uint64_t total = 0;
  std::vector<Index> list;
  for (std::uint64_t j = 0; j < n; ++j) {
    list.clear();
    marker[j] = j;
    if (keep_self) list.push_back(static_cast<Index>(j));
    for (std::uint64_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
      const std::uint64_t r = row_idx[p];
      const std::uint64_t count = row_ptr[r + 1] - row_ptr[r];
      if (count < 1 || count > row_limit) continue;
      for (std::uint64_t q = row_ptr[r]; q < row_ptr[r + 1]; ++q) {
        const auto c = static_cast<std::uint64_t>(row_cols[q]);
        if (marker[c] == j) continue;
        marker[c] = j;
        list.push_back(row_cols[q]);
      }
    }
    // The elements are distinct, so any sort gives the same list.
    std::sort(list.begin(), list.end());
    total += list.size() + (keep_self ? 0 : 1);
    if (total > limit) return false;
    adjncy.insert(adjncy.end(), list.begin(), list.end());
    xadj.push_back(static_cast<Index>(total - (keep_self ? 0 : j + 1)));
  }
  return true;
}

}  // namespace kelvo
