#include "ordering/renamed_columns.hpp"

#include <algorithm>
#include <new>

#include "base/format.hpp"
#include "base/large_array.hpp"
#include "base/require.hpp"

namespace kelvo {

namespace {

constexpr std::uint32_t kUnplaced = UINT32_MAX;

/// How many columns ahead the renaming fetches the column starts it will read (and, half as far,
/// the places it will write).
constexpr std::uint64_t kAhead = 16;

}  // namespace

RenamedColumns rename_columns(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                              ReusableOrderingBuffers&& spare) {
  const std::uint64_t n = pattern.n;
  const std::uint64_t entries = pattern.row_idx.size();
  KELVO_REQUIRE(perm.size() == n && pattern.col_ptr.size() == n + 1 &&
                    pattern.col_ptr[n] == entries && RenamedColumns::fits(n, entries),
                "rename_columns: permutation or pattern does not fit the order");
  RenamedColumns out;
  out.n = n;
  const std::uint64_t slots = n + 1 + entries;
  ordering_core::WorkspaceStorage& words = spare.workspace.storage;
  if (words.capacity() * 2 >= slots) {
    // 32-bit entries take the place of the first words; the others are left for the tree stages.
    words.resize(words.capacity());
    out.words = std::move(words);
    out.columns = ::new (static_cast<void*>(out.words.data())) std::int32_t[slots];
  } else {
    if (spare.pattern != nullptr && spare.pattern_size >= slots) {
      out.owned = std::move(spare.pattern);
    } else {
      out.owned = std::make_unique_for_overwrite<std::int32_t[]>(slots);
    }
    out.columns = out.owned.get();
  }
  // The permutation's vector holds exactly its n entries: resizing it to n keeps its memory.
  out.positions = std::move(spare.perm);
  base::resize_for_overwrite(out.positions, n);
  const std::uint64_t* const ptr = pattern.col_ptr.data();
  const std::uint64_t* const rows = pattern.row_idx.data();
  std::uint32_t* const position = out.position();
  std::uint32_t* const starts = out.ptr();
  std::uint32_t* const dst = out.rows();
  // The new columns are laid out in the order first; the rows are then renamed column by column
  // of the pattern, read in sequence, each column written to its place in the order. The scattered
  // accesses are thus writes of 32-bit rows instead of reads of 64-bit ones (the column starts are
  // read scattered either way), and a write need not wait for its line.
  std::fill_n(position, n, kUnplaced);
  starts[0] = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    if (k + kAhead < n) __builtin_prefetch(ptr + perm[k + kAhead]);
    const std::uint64_t c = perm[k];
    KELVO_REQUIRE(c < n && position[c] == kUnplaced,
                  "rename_columns: permutation entry out of range or repeated");
    position[c] = static_cast<std::uint32_t>(k);
    const std::uint64_t end = ptr[c + 1];
    KELVO_REQUIRE(ptr[c] <= end && end - ptr[c] <= entries - starts[k],
                  base::cat("rename_columns: column ", c, " overruns the pattern"));
    starts[k + 1] = static_cast<std::uint32_t>(starts[k] + (end - ptr[c]));
  }
  // Every column is placed (the order repeats nothing) and the columns together fit the entries.
  for (std::uint64_t c = 0; c < n; ++c) {
    if (c + kAhead < n) __builtin_prefetch(starts + position[c + kAhead]);
    if (c + kAhead / 2 < n) __builtin_prefetch(dst + starts[position[c + kAhead / 2]], 1);
    std::uint32_t* out_col = dst + starts[position[c]];
    for (std::uint64_t p = ptr[c]; p < ptr[c + 1]; ++p) {
      const std::uint64_t r = rows[p];
      KELVO_REQUIRE(r < n, base::cat("rename_columns: row ", r, " out of range in column ", c));
      *out_col++ = position[r];
    }
  }
  return out;
}

}  // namespace kelvo
