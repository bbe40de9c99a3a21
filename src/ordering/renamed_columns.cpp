#include "ordering/renamed_columns.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/require.hpp"
#include "ordering/permuted_columns.hpp"

namespace kelvo {

namespace {

constexpr std::uint32_t kUnplaced = UINT32_MAX;

}  // namespace

RenamedColumns rename_columns(const SymmetricPattern& pattern,
                              std::span<const std::uint64_t> perm) {
  const std::uint64_t n = pattern.n;
  const std::uint64_t entries = pattern.row_idx.size();
  KELVO_REQUIRE(perm.size() == n && pattern.col_ptr.size() == n + 1 &&
                    pattern.col_ptr[n] == entries && RenamedColumns::fits(n, entries),
                "rename_columns: permutation or pattern does not fit the order");
  RenamedColumns out;
  out.n = n;
  out.position = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  std::uint32_t* const position = out.position.get();
  std::fill_n(position, n, kUnplaced);
  for (std::uint64_t k = 0; k < n; ++k) {
    KELVO_REQUIRE(perm[k] < n && position[perm[k]] == kUnplaced,
                  "rename_columns: permutation entry out of range or repeated");
    position[perm[k]] = static_cast<std::uint32_t>(k);
  }
  out.ptr = std::make_unique_for_overwrite<std::uint32_t[]>(n + 1);
  out.rows = std::make_unique_for_overwrite<std::uint32_t[]>(entries);
  const std::uint64_t* const ptr = pattern.col_ptr.data();
  const std::uint64_t* const rows = pattern.row_idx.data();
  std::uint32_t* const dst = out.rows.get();
  std::uint64_t w = 0;
  out.ptr[0] = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    prefetch_permuted_columns(ptr, rows, perm.data(), k, n);
    const std::uint64_t c = perm[k];
    const std::uint64_t end = ptr[c + 1];
    KELVO_REQUIRE(ptr[c] <= end && end - ptr[c] <= entries - w,
                  base::cat("rename_columns: column ", c, " overruns the pattern"));
    for (std::uint64_t p = ptr[c]; p < end; ++p) {
      const std::uint64_t r = rows[p];
      KELVO_REQUIRE(r < n, base::cat("rename_columns: row ", r, " out of range in column ", c));
      dst[w++] = position[r];
    }
    out.ptr[k + 1] = static_cast<std::uint32_t>(w);
  }
  return out;
}

void permute_renamed_into(const RenamedColumns& columns, std::span<const std::uint64_t> perm,
                          TreeWorkspace& workspace, SymmetricPattern& out) {
  const std::uint64_t n = columns.n;
  KELVO_REQUIRE(perm.size() == n, "permute_renamed_into: permutation does not fit the order");
  std::uint32_t* const from = workspace.take<std::uint32_t>(2 * n);
  std::uint32_t* const to = from + n;
  std::fill_n(to, n, kUnplaced);
  for (std::uint64_t k = 0; k < n; ++k) {
    KELVO_REQUIRE(perm[k] < n, "permute_renamed_into: permutation entry out of range");
    const std::uint32_t q = columns.position[perm[k]];
    KELVO_REQUIRE(to[q] == kUnplaced, "permute_renamed_into: permutation entry repeated");
    from[k] = q;
    to[q] = static_cast<std::uint32_t>(k);
  }
  permute_compact_pattern_into(n, columns.ptr.get(), columns.rows.get(), from, to, out);
}

}  // namespace kelvo
