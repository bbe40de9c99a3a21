// The deterministic random numbers of the nested-dissection orderings.
//
// One 64-bit state per ordering run, passed by reference through the whole recursion: results
// depend on the exact order of the draws, so every caller draws in a fixed order. The generator is
// SplitMix64; uniform indices use rejection so they are unbiased, and always draw at least once.
#pragma once

#include <cstdint>

#include "base/require.hpp"

namespace kelvo::metis::splitmix64 {

inline constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;

/// The state an ordering run starts from: the seed plus one step (wrapping).
constexpr std::uint64_t start(std::uint64_t seed) noexcept { return seed + kGamma; }

/// The next 64-bit output; advances the state.
constexpr std::uint64_t next(std::uint64_t& state) noexcept {
  state += kGamma;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

/// A uniform index in 0..k-1 for k ≥ 1; draws again while the output falls in the biased tail.
inline std::uint64_t below(std::uint64_t& state, std::uint64_t k) {
  KELVO_REQUIRE(k >= 1, "splitmix64::below: empty range");
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  const std::uint64_t limit = kMax - kMax % k;
  std::uint64_t z = next(state);
  while (z >= limit) z = next(state);
  return z % k;
}

}  // namespace kelvo::metis::splitmix64
