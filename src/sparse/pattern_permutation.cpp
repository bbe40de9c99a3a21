// The permutation of a symmetric pattern, P·A·Pᵀ, and the ways it is computed. A small whole
// pattern is read in the new column order, which leaves every column sorted; a larger one is
// renamed column by column into its new columns, each then sorted by a sort suited to its length,
// or built row-wise and transposed by counting when long sparse columns would make those sorts
// slow. Compact columns renamed once for the tree stages are read in the new column order or
// renamed and sorted likewise. Every way gives the same pattern; the entry point picks one from
// the pattern's size and shape.
#include "sparse/pattern_permutation.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "base/format.hpp"
#include "base/large_array.hpp"
#include "base/require.hpp"
#include "base/saturate.hpp"
#include "sparse/pattern_checks.hpp"
#include "sparse/pattern_permutation_detail.hpp"

namespace kelvo {

using base::cat;

namespace {

/// Columns up to this length are sorted by insertion after their rows are renamed.
constexpr std::uint64_t kPermuteInsertionMax = 48;

/// A long column is sorted through a bitmap of all rows when it holds at least n / this many: the
/// scan then reads at most 16 bitmap words per row, less than the comparisons and mispredictions
/// of a comparison sort of a column that long.
constexpr std::uint64_t kBitmapDensityDivisor = 1024;

/// Long columns shorter than n / this many count towards the transposition: many such columns
/// together cost the scatter more, in comparisons or scanned bitmap words per row, than the two
/// passes of the transposition.
constexpr std::uint64_t kTransposeDensityDivisor = 16;

/// How many columns ahead the scatter prefetches the places it will write.
constexpr std::uint64_t kPrefetchAhead = 8;

/// Columns of these lengths are sorted by a fixed network of compare-exchanges. Shorter ones
/// cost an insertion sort only a misprediction or two, less than the network and its padding.
constexpr std::uint64_t kNetworkSortMin = 6;
constexpr std::uint64_t kNetworkSortMax = 8;
static_assert(kNetworkSortMin == 6 && kNetworkSortMax == 8,
              "sort_short_column has a network for six, seven and eight rows");

/// Orders a pair of values below 2^63 without a branch: the sign of b − a gives an all-ones mask
/// exactly when b < a, and the swap is an exclusive or under it. (A comparison would be turned
/// back into jumps by the compiler.)
inline void compare_exchange(std::uint64_t& a, std::uint64_t& b) noexcept {
  const auto mask = static_cast<std::uint64_t>(static_cast<std::int64_t>(b - a) >> 63);
  const std::uint64_t swap = (a ^ b) & mask;
  a ^= swap;
  b ^= swap;
}

/// Sorts a column of kNetworkSortMin to kNetworkSortMax rows. A column left in order by the
/// renaming (the rule when the permutation nearly keeps the order) is left as it is; any other
/// is sorted by the optimal network for its length: 12, 16 or 19 compare-exchanges for 6, 7 or 8
/// rows (the interior columns of a 7-point stencil hold seven). An insertion sort of a few
/// scattered values mispredicts its inner loop at nearly every row; a network has no branch at
/// all. The rows move in and out one by one: a copy loop would become a string move, whose
/// start-up costs more than the whole sort.
inline void sort_short_column(std::uint64_t* col, std::uint64_t len) noexcept {
  bool ascending = true;
  for (std::uint64_t p = 1; p < len; ++p) ascending &= col[p - 1] < col[p];
  if (ascending) return;
  std::uint64_t v0 = col[0], v1 = col[1], v2 = col[2], v3 = col[3], v4 = col[4], v5 = col[5];
  if (len == 6) {
    compare_exchange(v0, v5), compare_exchange(v1, v3), compare_exchange(v2, v4);
    compare_exchange(v1, v2), compare_exchange(v3, v4);
    compare_exchange(v0, v3), compare_exchange(v2, v5);
    compare_exchange(v0, v1), compare_exchange(v2, v3), compare_exchange(v4, v5);
    compare_exchange(v1, v2), compare_exchange(v3, v4);
    col[0] = v0, col[1] = v1, col[2] = v2, col[3] = v3, col[4] = v4, col[5] = v5;
    return;
  }
  std::uint64_t v6 = col[6];
  if (len == 7) {
    compare_exchange(v0, v6), compare_exchange(v2, v3), compare_exchange(v4, v5);
    compare_exchange(v0, v2), compare_exchange(v1, v4), compare_exchange(v3, v6);
    compare_exchange(v0, v1), compare_exchange(v2, v5), compare_exchange(v3, v4);
    compare_exchange(v1, v2), compare_exchange(v4, v6);
    compare_exchange(v2, v3), compare_exchange(v4, v5);
    compare_exchange(v1, v2), compare_exchange(v3, v4), compare_exchange(v5, v6);
    col[0] = v0, col[1] = v1, col[2] = v2, col[3] = v3, col[4] = v4, col[5] = v5, col[6] = v6;
    return;
  }
  std::uint64_t v7 = col[7];
  compare_exchange(v0, v2), compare_exchange(v1, v3);
  compare_exchange(v4, v6), compare_exchange(v5, v7);
  compare_exchange(v0, v4), compare_exchange(v1, v5);
  compare_exchange(v2, v6), compare_exchange(v3, v7);
  compare_exchange(v0, v1), compare_exchange(v2, v3);
  compare_exchange(v4, v5), compare_exchange(v6, v7);
  compare_exchange(v2, v4), compare_exchange(v3, v5);
  compare_exchange(v1, v4), compare_exchange(v3, v6);
  compare_exchange(v1, v2), compare_exchange(v3, v4);
  compare_exchange(v5, v6);
  col[0] = v0, col[1] = v1, col[2] = v2, col[3] = v3, col[4] = v4, col[5] = v5, col[6] = v6;
  col[7] = v7;
}

/// Sorts a short run of row indices by insertion.
void insertion_sort(std::uint64_t* rows, std::uint64_t len) noexcept {
  for (std::uint64_t k = 1; k < len; ++k) {
    const std::uint64_t r = rows[k];
    std::uint64_t q = k;
    for (; q > 0 && rows[q - 1] > r; --q) rows[q] = rows[q - 1];
    rows[q] = r;
  }
}

/// Sorts a long column of distinct rows below n through a bitmap of the n rows when the column is
/// dense enough for the scan of the bitmap to cost less than a comparison sort; otherwise (or when
/// the column repeats a row) sorts by comparison. `bits` is reused between columns and left clear.
void sort_long_column(std::uint64_t* col, std::uint64_t len, std::uint64_t n,
                      std::vector<std::uint64_t>& bits) {
  constexpr std::uint64_t kWord = 64;
  if (len < n / kBitmapDensityDivisor) {
    std::sort(col, col + len);
    return;
  }
  bits.resize((n + kWord - 1) / kWord);
  std::uint64_t distinct = 0;
  for (std::uint64_t p = 0; p < len; ++p) {
    std::uint64_t& word = bits[col[p] / kWord];
    const std::uint64_t bit = std::uint64_t{1} << (col[p] % kWord);
    distinct += (word & bit) == 0 ? 1 : 0;
    word |= bit;
  }
  if (distinct != len) {
    std::fill(bits.begin(), bits.end(), 0);
    std::sort(col, col + len);
    return;
  }
  std::uint64_t out = 0;
  for (std::uint64_t w = 0; w < bits.size(); ++w) {
    for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
      col[out++] = w * kWord + static_cast<std::uint64_t>(__builtin_ctzll(word));
    }
    bits[w] = 0;
  }
}

/// Columns of two to this many rows are sorted by sort_tiny_column.
constexpr std::uint64_t kTinyNetworkMax = 5;
static_assert(kTinyNetworkMax + 1 == kNetworkSortMin, "the networks cover 2 to 8 rows");

/// Sorts a column of two to kTinyNetworkMax rows by the optimal network for its length (1, 3, 5
/// or 9 compare-exchanges), with no test for an order already kept: on columns this short the
/// test costs about what the network does, and its branch would be mispredicted whenever the
/// renaming keeps some columns in order and not others. The insertion sort it replaces
/// mispredicted nearly every row of a scattered column; the short columns of paired and
/// constrained systems (two to five rows) are most of their columns.
inline void sort_tiny_column(std::uint64_t* col, std::uint64_t len) noexcept {
  std::uint64_t v0 = col[0], v1 = col[1];
  if (len == 2) {
    compare_exchange(v0, v1);
    col[0] = v0, col[1] = v1;
    return;
  }
  std::uint64_t v2 = col[2];
  if (len == 3) {
    compare_exchange(v0, v2), compare_exchange(v0, v1), compare_exchange(v1, v2);
    col[0] = v0, col[1] = v1, col[2] = v2;
    return;
  }
  std::uint64_t v3 = col[3];
  if (len == 4) {
    compare_exchange(v0, v1), compare_exchange(v2, v3);
    compare_exchange(v0, v2), compare_exchange(v1, v3);
    compare_exchange(v1, v2);
    col[0] = v0, col[1] = v1, col[2] = v2, col[3] = v3;
    return;
  }
  std::uint64_t v4 = col[4];
  compare_exchange(v0, v3), compare_exchange(v1, v4);
  compare_exchange(v0, v2), compare_exchange(v1, v3);
  compare_exchange(v0, v1), compare_exchange(v2, v4);
  compare_exchange(v1, v2), compare_exchange(v3, v4);
  compare_exchange(v2, v3);
  col[0] = v0, col[1] = v1, col[2] = v2, col[3] = v3, col[4] = v4;
}

/// Sorts a column of distinct renamed rows below n by the way that suits its length.
inline void sort_renamed_column(std::uint64_t* col, std::uint64_t len, std::uint64_t n,
                                std::vector<std::uint64_t>& bits) {
  if (len >= 2 && len <= kTinyNetworkMax) {
    sort_tiny_column(col, len);
  } else if (len >= kNetworkSortMin && len <= kNetworkSortMax) {
    sort_short_column(col, len);
  } else if (len <= kPermuteInsertionMax) {
    insertion_sort(col, len);
  } else {
    sort_long_column(col, len, n, bits);
  }
}

/// The permuted pattern by scattering: old column j, read in sequence, goes renamed to new column
/// inv[j] and is sorted there. Reading the old columns in order keeps the renaming lookups inv[r]
/// close together when the pattern has locality of its own (rows near their column), and the
/// scattered part is one run of writes per column; a gather in the new order would instead look
/// up the renamed rows all over inv. The fast path for the usual pattern, whose columns are short.
/// out.col_ptr already holds the new column starts.
template <typename Index>
void permute_by_scatter(const SymmetricPattern& pattern, const Index* inv, SymmetricPattern& out) {
  const std::uint64_t n = pattern.n;
  const std::uint64_t* const old_ptr = pattern.col_ptr.data();
  const std::uint64_t* const new_ptr = out.col_ptr.data();
  base::resize_for_overwrite(out.row_idx, new_ptr[n]);
  std::uint64_t* const dst = out.row_idx.data();
  const std::uint64_t* const src = pattern.row_idx.data();
  const Index* const rename = inv;
  std::vector<std::uint64_t> bits;
  for (std::uint64_t j = 0; j < n; ++j) {
    // The destination columns are scattered: fetch their starts and then their first rows a few
    // columns ahead, so that the misses overlap instead of queueing.
    if (j + 2 * kPrefetchAhead < n) __builtin_prefetch(new_ptr + rename[j + 2 * kPrefetchAhead]);
    if (j + kPrefetchAhead < n) __builtin_prefetch(dst + new_ptr[rename[j + kPrefetchAhead]], 1);
    const std::uint64_t b = old_ptr[j];
    const std::uint64_t len = old_ptr[j + 1] - b;
    std::uint64_t* const col = dst + new_ptr[rename[j]];
    for (std::uint64_t p = 0; p < len; ++p) {
      const std::uint64_t r = src[b + p];
      KELVO_REQUIRE(r < n, row_out_of_range("permute_pattern", r, j));
      col[p] = rename[r];
    }
    sort_renamed_column(col, len, n, bits);
  }
}

/// The permuted pattern by transposition: since P·A·Pᵀ is symmetric, its transpose equals it, so
/// it is built row-wise (new row inv[j] lists inv[r] for old column j, in any order) and
/// transposed by counting, which leaves every column sorted without a comparison sort. Used when
/// columns too long for insertion and too sparse for the bitmap hold many entries, where sorting
/// each column would cost a logarithmic factor.
template <typename Index>
void permute_by_transpose(const SymmetricPattern& pattern, const Index* inv,
                          SymmetricPattern& out) {
  const std::uint64_t n = pattern.n;
  const std::uint64_t nz = pattern.row_idx.size();
  std::vector<std::uint64_t> row_ptr(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    row_ptr[inv[j] + 1] = pattern.col_ptr[j + 1] - pattern.col_ptr[j];
  }
  for (std::uint64_t i = 0; i < n; ++i) row_ptr[i + 1] += row_ptr[i];
  std::vector<Index> col_of(nz);
  out.col_ptr.assign(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    std::uint64_t q = row_ptr[inv[j]];
    for (std::uint64_t k = pattern.col_ptr[j]; k < pattern.col_ptr[j + 1]; ++k) {
      KELVO_REQUIRE(pattern.row_idx[k] < n,
                    row_out_of_range("permute_pattern", pattern.row_idx[k], j));
      const Index c = inv[pattern.row_idx[k]];
      col_of[q++] = c;
      ++out.col_ptr[c + 1];
    }
  }
  for (std::uint64_t j = 0; j < n; ++j) out.col_ptr[j + 1] += out.col_ptr[j];
  out.row_idx.resize(nz);
  std::vector<std::uint64_t> next(out.col_ptr.begin(), out.col_ptr.end() - 1);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t q = row_ptr[i]; q < row_ptr[i + 1]; ++q) {
      out.row_idx[next[col_of[q]]++] = i;
    }
  }
}

/// Patterns of at most this many entries are permuted in the new column order (below); larger ones
/// by the scatter, whose writes are sequential: the scattered cursors and rows of the new order
/// then fall out of the near caches and cost more than the sorting they spare.
constexpr std::uint64_t kRowOrderMaxEntries = std::uint64_t{3} << 18;
/// Even below that size, the new column order pays off only for orders up to this many columns
/// (the cursors and their rows stay in the nearest caches)…
constexpr std::uint64_t kRowOrderMaxOrder = std::uint64_t{1} << 13;
/// …or for columns of at least this many entries on average: the scatter sorts most of them by
/// the six-to-eight-row networks (whose test for a kept order mispredicts) or by insertion, which
/// costs more than the scattered cursors (7-point 3D stencils, constrained QPs: 25–50% less time
/// for the pattern). The columns of planar and paired systems, two to five rows, are renamed
/// and sorted by the small networks faster (AUG2DC: 40% more time in the new column order).
constexpr std::uint64_t kRowOrderMinAverage = 5;

/// Compact columns (see permute_compact_columns) of at most this many entries are permuted
/// in the new column order when their columns hold kRowOrderMinAverage entries on average…
constexpr std::uint64_t kCompactRowOrderMaxEntries = std::uint64_t{1} << 22;
/// …and at most 1 / this share of the entries lie in columns longer than
/// kCompactRowOrderLongColumn: a long column spreads its appends over that many other columns,
/// all over the rows (the dense rows of BOYD1: 30% more time), where the scatter reads it
/// renamed and sorts it through a bitmap. Beyond the size the cursors' scattered appends fall
/// out of the caches (the 100^3 grid, 7 million entries: 12–33% more time). Within both, 20–30%
/// less time (2D and 3D grids of 50,000–200,000 columns, CONT-201, STOKES2D).
constexpr std::uint64_t kCompactRowOrderLongShare = 16;
constexpr std::uint64_t kCompactRowOrderLongColumn = 64;

/// The permuted pattern read in the new column order: new column k is old column perm[k], and by
/// symmetry its entry r stands for row k of new column inv[r]. Appending k to new column inv[r] for
/// k = 0, 1, … therefore fills every new column with its rows already ascending: no column is
/// sorted.
/// The fill relies on the pattern mirroring each entry, as a SymmetricPattern does. Returns false,
/// with the rows of `out` unspecified, when a row is out of range or a new column receives another
/// number of rows than its old column holds (a pattern that is not mirrored): the caller then
/// renames the entries by the scatter, which reports such rows. No write leaves the row array.
/// out.col_ptr already holds the new column starts. The cursors are written behind `inv` (n
/// entries, with room for n more), so that both share one buffer.
template <typename Index>
bool permute_in_new_order(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                          Index* inv, SymmetricPattern& out) {
  const std::uint64_t n = pattern.n;
  const std::uint64_t nz = pattern.row_idx.size();
  const std::uint64_t* const old_ptr = pattern.col_ptr.data();
  const std::uint64_t* const new_ptr = out.col_ptr.data();
  std::copy(new_ptr, new_ptr + n, inv + n);
  base::resize_for_overwrite(out.row_idx, nz);
  std::uint64_t* const dst = out.row_idx.data();
  const std::uint64_t* const src = pattern.row_idx.data();
  const Index* const rename = inv;
  Index* const next = inv + n;
  for (std::uint64_t k = 0; k < n; ++k) {
    // The old columns are read in the scattered order perm: fetch a column's rows a few ahead.
    if (k + kPrefetchAhead < n) __builtin_prefetch(src + old_ptr[perm[k + kPrefetchAhead]]);
    const std::uint64_t c = perm[k];
    for (std::uint64_t p = old_ptr[c]; p < old_ptr[c + 1]; ++p) {
      const std::uint64_t r = src[p];
      if (r >= n) return false;
      const Index at = next[rename[r]]++;
      if (at >= nz) return false;
      dst[at] = k;
    }
  }
  // Every column ends where the next begins exactly when each received its old column's count.
  bool filled = true;
  for (std::uint64_t k = 0; k < n; ++k) filled &= next[k] == new_ptr[k + 1];
  return filled;
}

/// The new column starts (new column k is old column perm[k], whole) into out.col_ptr, for a
/// permutation whose inverse the caller already holds; returns the entries in long columns that
/// count against the scatter (see permute_with).
std::uint64_t lay_out_new_columns(const SymmetricPattern& pattern,
                                  std::span<const std::uint64_t> perm, SymmetricPattern& out) {
  const std::uint64_t n = pattern.n;
  const std::uint64_t* const ptr = pattern.col_ptr.data();
  base::resize_for_overwrite(out.col_ptr, n + 1);
  std::uint64_t* const new_ptr = out.col_ptr.data();
  new_ptr[0] = 0;
  std::uint64_t long_entries = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t c = perm[k];
    KELVO_REQUIRE(ptr[c] <= ptr[c + 1], column_decreases("permute_pattern", c));
    const std::uint64_t len = ptr[c + 1] - ptr[c];
    new_ptr[k + 1] = new_ptr[k] + len;
    if (len > kPermuteInsertionMax && len < n / kTransposeDensityDivisor) long_entries += len;
  }
  out.n = n;
  return long_entries;
}

/// Whether a whole pattern is read in the new column order: `in_new_order` allows it and the
/// pattern is small enough for its scattered cursors (see kRowOrderMaxEntries).
bool takes_row_order(const SymmetricPattern& pattern, bool in_new_order) noexcept {
  const std::uint64_t n = pattern.n;
  const std::uint64_t nz = pattern.row_idx.size();
  return in_new_order && nz <= kRowOrderMaxEntries &&
         (n <= kRowOrderMaxOrder || nz >= kRowOrderMinAverage * n);
}

/// The permutation of a whole pattern through an inverse of its own, built and checked in the pass
/// that lays out the new columns. `in_new_order`: small patterns may take permute_in_new_order
/// (the renaming otherwise). The inverse order and the cursors take `scratch` when it holds them
/// (aligned for 64-bit entries), memory of their own otherwise.
template <typename Index>
void permute_with(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                  SymmetricPattern& out, bool in_new_order, std::span<std::byte> scratch) {
  const std::uint64_t n = pattern.n;
  // A repeated entry would leave a hole in inv and send the counts below past the end of the
  // arrays, so the permutation is checked in full (O(n), next to the O(nnz) work).
  constexpr Index kUnset = static_cast<Index>(-1);
  const bool row_order = takes_row_order(pattern, in_new_order);
  const std::uint64_t slots = row_order ? 2 * n : n;
  std::unique_ptr<Index[]> owned;
  Index* inv = nullptr;
  if (scratch.size() / sizeof(Index) >= slots) {
    inv = ::new (static_cast<void*>(scratch.data())) Index[slots];
  } else {
    owned = std::make_unique_for_overwrite<Index[]>(slots);
    inv = owned.get();
  }
  std::fill(inv, inv + n, kUnset);
  std::uint64_t long_entries = 0;
  const std::uint64_t* const ptr = pattern.col_ptr.data();
  // The same pass lays out the new columns: new column k is old column perm[k], whole.
  base::resize_for_overwrite(out.col_ptr, n + 1);
  std::uint64_t* const new_ptr = out.col_ptr.data();
  new_ptr[0] = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t c = perm[k];
    KELVO_REQUIRE(c < n, cat("permute_pattern: perm[", k, "] = ", c, " out of range"));
    KELVO_REQUIRE(inv[c] == kUnset, cat("permute_pattern: ", c, " repeated in perm"));
    inv[c] = static_cast<Index>(k);
    // The column ends were checked by the caller; the order of each column's bounds is checked
    // here, when the column is placed (every column is, once perm is known to repeat nothing).
    KELVO_REQUIRE(ptr[c] <= ptr[c + 1], column_decreases("permute_pattern", c));
    const std::uint64_t len = ptr[c + 1] - ptr[c];
    new_ptr[k + 1] = new_ptr[k] + len;
    // Only the long columns that the scatter sorts slowly count against it.
    if (len > kPermuteInsertionMax && len < n / kTransposeDensityDivisor) long_entries += len;
  }
  out.n = n;
  if (row_order && permute_in_new_order(pattern, perm, inv, out)) return;
  if (long_entries > pattern.row_idx.size() / 4) {
    permute_by_transpose(pattern, inv, out);
  } else {
    permute_by_scatter(pattern, inv, out);
  }
}

/// The permutation of a whole pattern, after the checks that every way of it relies on.
void permute_whole(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                   SymmetricPattern& out, bool in_new_order, std::span<std::byte> scratch) {
  const std::uint64_t n = pattern.n;
  KELVO_REQUIRE(perm.size() == n,
                cat("permute_pattern: perm has ", perm.size(), " entries, n = ", n));
  KELVO_REQUIRE(&out != &pattern, "permute_pattern: the output must not be the input");
  require_column_ends(pattern, "permute_pattern");
  // Renamed indices are kept in 32 bits when the order allows: half the traffic on the inverse.
  if (n < std::uint64_t{UINT32_MAX}) {
    permute_with<std::uint32_t>(pattern, perm, out, in_new_order, scratch);
  } else {
    permute_with<std::uint64_t>(pattern, perm, out, in_new_order, scratch);
  }
}

/// The same given an inverse of perm, which the caller guarantees (it is checked only by the
/// debug self-checks) when it has n entries: a pattern too large for the new column order is
/// renamed through it as it stands, with no pass to build and check one.
void permute_whole_by_inverse(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                              std::span<const std::uint64_t> perm_inv, SymmetricPattern& out,
                              std::span<std::byte> scratch) {
  const std::uint64_t n = pattern.n;
  if (takes_row_order(pattern, true) || perm_inv.size() != n) {
    permute_whole(pattern, perm, out, true, scratch);
    return;
  }
  KELVO_REQUIRE(perm.size() == n,
                cat("permute_pattern: perm has ", perm.size(), " entries, n = ", n));
  KELVO_REQUIRE(&out != &pattern, "permute_pattern: the output must not be the input");
  require_column_ends(pattern, "permute_pattern");
#ifndef NDEBUG
  for (std::uint64_t k = 0; k < n; ++k) {
    KELVO_REQUIRE(perm[k] < n && perm_inv[perm[k]] == k,
                  "permute_pattern: perm_inv is not the inverse of perm");
  }
#endif
  // The inverse is known: the renaming reads it as it stands, with no pass to build and check one.
  if (lay_out_new_columns(pattern, perm, out) > pattern.row_idx.size() / 4) {
    permute_by_transpose(pattern, perm_inv.data(), out);
  } else {
    permute_by_scatter(pattern, perm_inv.data(), out);
  }
}

/// The permuted pattern from compact columns that already hold it up to one more renaming: column k
/// of `out` is compact column from[k] (entries ptr[from[k]] … ptr[from[k] + 1]) with each row r
/// renamed to to[r], rows ascending. `from` and `to` are inverse permutations of 0 … n−1 and
/// every row is below n, which the caller guarantees. Large patterns already renamed for the tree
/// stages are permuted from their compact columns, half the bytes of the full pattern and read
/// nearly in sequence, instead of from the full pattern. `cursors` (n entries of work memory, or
/// null) lets columns that are neither too many nor too long be filled in the new column order,
/// ascending as filled, instead of renamed and sorted.
void permute_compact_columns(std::uint64_t n, const std::uint32_t* ptr, const std::uint32_t* rows,
                             const std::uint32_t* from, const std::uint32_t* to,
                             SymmetricPattern& out, std::uint64_t* cursors) {
  base::resize_for_overwrite(out.col_ptr, n + 1);
  std::uint64_t* const new_ptr = out.col_ptr.data();
  new_ptr[0] = 0;
  std::uint64_t long_entries = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t len = ptr[from[k] + 1] - ptr[from[k]];
    new_ptr[k + 1] = new_ptr[k] + len;
    if (len > kCompactRowOrderLongColumn) long_entries += len;
  }
  const std::uint64_t nz = new_ptr[n];
  base::resize_for_overwrite(out.row_idx, nz);
  out.n = n;
  std::uint64_t* const dst = out.row_idx.data();
  if (cursors != nullptr && nz <= kCompactRowOrderMaxEntries && nz >= kRowOrderMinAverage * n &&
      long_entries <= nz / kCompactRowOrderLongShare) {
    // In the new column order, as permute_in_new_order does: new column k holds row r exactly
    // when new column r holds row k, so appending k to every new column r of new column k's rows,
    // for k = 0, 1, …, leaves each column ascending with no sort.
    std::copy(new_ptr, new_ptr + n, cursors);
    for (std::uint64_t k = 0; k < n; ++k) {
      if (k + kPrefetchAhead < n) __builtin_prefetch(rows + ptr[from[k + kPrefetchAhead]]);
      const std::uint32_t* const col = rows + ptr[from[k]];
      const std::uint64_t len = new_ptr[k + 1] - new_ptr[k];
      for (std::uint64_t p = 0; p < len; ++p) dst[cursors[to[col[p]]]++] = k;
    }
    return;
  }
  std::vector<std::uint64_t> bits;
  for (std::uint64_t k = 0; k < n; ++k) {
    if (k + kPrefetchAhead < n) __builtin_prefetch(rows + ptr[from[k + kPrefetchAhead]]);
    const std::uint32_t* const col = rows + ptr[from[k]];
    const std::uint64_t len = new_ptr[k + 1] - new_ptr[k];
    std::uint64_t* const out_col = dst + new_ptr[k];
    for (std::uint64_t p = 0; p < len; ++p) out_col[p] = to[col[p]];
    sort_renamed_column(out_col, len, n, bits);
  }
}

/// The permutation read from compact columns: the orders between their columns and the new ones
/// (from[k] = position[perm[k]] and its inverse), checked as they are built, and the cursors of
/// the fill in the new column order take `scratch` when it holds 2n entries of 64 bits (aligned for
/// them), memory of their own otherwise.
void permute_compact(const CompactColumns& columns, std::span<const std::uint64_t> perm,
                     SymmetricPattern& out, std::span<std::byte> scratch) {
  const std::uint64_t n = columns.n;
  KELVO_REQUIRE(perm.size() == n,
                cat("permute_pattern: perm has ", perm.size(), " entries, n = ", n));
  std::unique_ptr<std::uint64_t[]> owned;
  void* words = scratch.data();
  if (scratch.size() / sizeof(std::uint64_t) < 2 * n) {
    owned = std::make_unique_for_overwrite<std::uint64_t[]>(2 * n);
    words = owned.get();
  }
  // The two orders, then (64-bit aligned) the cursors.
  std::uint32_t* const from = ::new (words) std::uint32_t[2 * n];
  std::uint32_t* const to = from + n;
  auto* const cursors = ::new (static_cast<void*>(from + 2 * n)) std::uint64_t[n];
  constexpr std::uint32_t kUnplaced = UINT32_MAX;
  std::fill_n(to, n, kUnplaced);
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t c = perm[k];
    KELVO_REQUIRE(c < n, cat("permute_pattern: perm[", k, "] = ", c, " out of range"));
    const std::uint32_t q = columns.position[c];
    KELVO_REQUIRE(to[q] == kUnplaced, cat("permute_pattern: ", c, " repeated in perm"));
    from[k] = q;
    to[q] = static_cast<std::uint32_t>(k);
  }
  permute_compact_columns(n, columns.ptr, columns.rows, from, to, out, cursors);
}

}  // namespace

void permute_pattern_into(PatternSource pattern, std::span<const std::uint64_t> perm,
                          SymmetricPattern& out, PermutationAids aids) {
  if (pattern.whole == nullptr) {
    permute_compact(pattern.compact, perm, out, aids.scratch);
  } else {
    permute_whole_by_inverse(*pattern.whole, perm, aids.perm_inv, out, aids.scratch);
  }
}

SymmetricPattern permute_pattern(const SymmetricPattern& pattern,
                                 std::span<const std::uint64_t> perm) {
  SymmetricPattern out;
  permute_pattern_into(pattern, perm, out);
  return out;
}

namespace detail {

void permute_pattern_renaming_into(const SymmetricPattern& pattern,
                                   std::span<const std::uint64_t> perm, SymmetricPattern& out) {
  permute_whole(pattern, perm, out, false, {});
}

}  // namespace detail

}  // namespace kelvo
