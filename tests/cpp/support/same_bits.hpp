// Bit-for-bit comparison of results: the check behind every "the same on every path" test, where
// == would call −0.0 and 0.0 equal and a NaN unequal to itself.
#pragma once

#include <cstring>
#include <ranges>
#include <type_traits>

namespace kelvo::test {

/// True when a and b carry the same bits.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

/// True when both ranges hold as many elements and each pair carries the same bits. memcmp is
/// never handed the data pointer of an empty range: it may be null, which memcmp may not take
/// even for zero bytes.
template <std::ranges::contiguous_range A, std::ranges::contiguous_range B>
requires std::is_same_v<std::ranges::range_value_t<A>, std::ranges::range_value_t<B>> &&
    std::is_trivially_copyable_v<std::ranges::range_value_t<A>>
bool same_bits(const A& a, const B& b) {
  const auto count = std::ranges::size(a);
  return count == std::ranges::size(b) &&
         (count == 0 || std::memcmp(std::ranges::data(a), std::ranges::data(b),
                                    count * sizeof(std::ranges::range_value_t<A>)) == 0);
}

}  // namespace kelvo::test
