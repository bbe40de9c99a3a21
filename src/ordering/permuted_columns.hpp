// Reading the columns of a pattern in a permuted order.
#pragma once

#include <cstdint>

namespace kelvo {

/// Before node i reads column perm[i]: the columns are visited in the scattered order `perm`, so
/// fetch a column's bounds and then its rows a few nodes ahead, and the misses overlap instead of
/// queueing. Only hints: nothing is read past the n entries of `perm`.
template <typename Offset, typename Row>
inline void prefetch_permuted_columns(const Offset* ptr, const Row* rows, const std::uint64_t* perm,
                                      std::uint64_t i, std::uint64_t n) {
  constexpr std::uint64_t kAhead = 8;
  if (i + 2 * kAhead < n) __builtin_prefetch(ptr + perm[i + 2 * kAhead]);
  if (i + kAhead < n) __builtin_prefetch(rows + ptr[perm[i + kAhead]]);
}

}  // namespace kelvo
