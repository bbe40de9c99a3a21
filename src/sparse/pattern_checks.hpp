// The checks of a matrix's or pattern's column pointers that the pattern operations make before
// they read any row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.hpp"
#include "base/require.hpp"

namespace kelvo {

/// Stops unless the column pointers of a matrix or pattern fit its row array: n+1 of them, from 0
/// to nnz (require_column_ends, O(1)), non-decreasing (O(n)). The pattern operations read rows only
/// through these pointers and check each row against n where they use it, so fields that a caller
/// filled wrongly stop the operation instead of reaching outside an array.
template <typename Pattern>
inline void require_column_ends(const Pattern& p, std::string_view op) {
  KELVO_REQUIRE(!p.col_ptr.empty() && p.col_ptr.size() - 1 == p.n,
                base::cat(op, ": col_ptr has ", p.col_ptr.size(), " entries for n = ", p.n));
  KELVO_REQUIRE(p.col_ptr[0] == 0 && p.col_ptr[p.n] == p.row_idx.size(),
                base::cat(op, ": col_ptr does not span row_idx"));
}

[[gnu::cold, gnu::noinline]] inline std::string column_decreases(std::string_view op,
                                                                 std::uint64_t j) {
  return base::cat(op, ": col_ptr decreases at column ", j);
}

template <typename Pattern>
inline void require_columns(const Pattern& p, std::string_view op) {
  require_column_ends(p, op);
  for (std::uint64_t j = 0; j < p.n; ++j) {
    KELVO_REQUIRE(p.col_ptr[j] <= p.col_ptr[j + 1], column_decreases(op, j));
  }
}

[[gnu::cold, gnu::noinline]] inline std::string row_out_of_range(std::string_view op,
                                                                 std::uint64_t r, std::uint64_t c) {
  return base::cat(op, ": row index ", r, " out of range in column ", c);
}

}  // namespace kelvo
