#include "ordering/renamed_columns.hpp"

#include "base/format.hpp"
#include "base/require.hpp"
#include "ordering/permuted_columns.hpp"

namespace kelvo {

RenamedColumns rename_columns(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                              TreeWorkspace& workspace) {
  const std::uint64_t n = pattern.n;
  const std::uint64_t entries = pattern.row_idx.size();
  KELVO_REQUIRE(perm.size() == n && pattern.col_ptr.size() == n + 1 &&
                    pattern.col_ptr[n] == entries && RenamedColumns::fits(n, entries),
                "rename_columns: permutation or pattern does not fit the order");
  std::uint32_t* const position = workspace.take<std::uint32_t>(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    KELVO_REQUIRE(perm[k] < n, "rename_columns: permutation entry out of range");
    position[perm[k]] = static_cast<std::uint32_t>(k);
  }
  RenamedColumns out;
  out.n = n;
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

}  // namespace kelvo
