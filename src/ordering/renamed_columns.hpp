// The columns of a permuted pattern in compact form, for the tree stages of large patterns.
//
// The elimination tree and the column counts can read a pattern's columns in a permuted order
// straight from the pattern (see etree.hpp, column_counts.hpp), but on a pattern far beyond the
// caches every column read in the scattered order, and every row renamed through the inverse
// order, is a miss; both stages pay them again. Renaming the columns once into 32-bit arrays in
// the new order pays those misses a single time: the tree then reads its columns in sequence,
// and the column counts, which visit the columns in a postorder of that tree, nearly so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ordering/reusable_ordering_buffers.hpp"
#include "sparse/csc_matrix.hpp"
#include "sparse/pattern_permutation.hpp"

namespace kelvo {

/// The pattern of P·A·Pᵀ by columns, in 32-bit indices: column k holds the rows of column perm[k]
/// of A's pattern renamed to their positions, in no particular order.
struct RenamedColumns {
  /// The order.
  std::uint64_t n = 0;
  /// The n + 1 column starts, then the renamed rows column after column (32-bit signed storage
  /// read as unsigned): in `owned` or in `words`, memory the ordering may have left behind (see
  /// reusable_ordering_buffers.hpp).
  std::int32_t* columns = nullptr;
  std::unique_ptr<std::int32_t[]> owned;
  /// The ordering's workspace storage when the columns were written there; whoever takes it back
  /// after the last use of the columns gets words of unspecified value.
  ordering_core::WorkspaceStorage words;
  /// The position of each column of A in the order: the renaming of the rows.
  std::vector<std::int32_t> positions;

  /// n + 1 column starts in `rows()`.
  const std::uint32_t* ptr() const noexcept {
    return reinterpret_cast<const std::uint32_t*>(columns);
  }
  std::uint32_t* ptr() noexcept { return reinterpret_cast<std::uint32_t*>(columns); }
  const std::uint32_t* rows() const noexcept { return ptr() + n + 1; }
  std::uint32_t* rows() noexcept { return ptr() + n + 1; }
  const std::uint32_t* position() const noexcept {
    return reinterpret_cast<const std::uint32_t*>(positions.data());
  }
  std::uint32_t* position() noexcept { return reinterpret_cast<std::uint32_t*>(positions.data()); }
  /// The columns as `permute_pattern_into` reads them: A's pattern permuted by any order (not
  /// only the one they were renamed by) comes from them, and a later order that refines the
  /// renaming one (a postorder of its tree) reads them nearly in sequence, where the full pattern
  /// would be read in scattered columns of twice the bytes.
  CompactColumns compact() const noexcept { return {n, ptr(), rows(), position()}; }
  /// The bytes of `words` past the columns (none when the columns are not there).
  std::span<std::byte> spare_words() noexcept {
    if (words.empty()) return {};
    const std::uint64_t used = (n + 1 + ptr()[n] + 1) / 2;
    return std::as_writable_bytes(std::span<std::uint64_t>(words).subspan(used));
  }

  /// True when an order-n pattern with `entries` entries fits the 32-bit indices.
  static bool fits(std::uint64_t n, std::uint64_t entries) noexcept {
    return n < std::uint64_t{UINT32_MAX} && entries < std::uint64_t{UINT32_MAX};
  }
};

/// The columns of `pattern` renamed by `perm` (position to column, a permutation of 0 … n−1). The
/// caller guarantees that the pattern fits (RenamedColumns::fits). The arrays are written into
/// `spare` where it is large enough (the workspace storage first, then the narrowed pattern), and
/// into fresh memory otherwise.
RenamedColumns rename_columns(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                              ReusableOrderingBuffers&& spare = {});

}  // namespace kelvo
