// Deterministic random values for the benchmarks: a xorshift stream, so that every run and every
// benchmark sees the same inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo::bench {

/// n values uniform in [-0.5, 0.5), fixed by `seed`.
inline std::vector<double> random_values(std::size_t n, std::uint64_t seed) {
  std::vector<double> v(n);
  std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (double& x : v) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    x = static_cast<double>(s >> 11) * 0x1.0p-53 - 0.5;
  }
  return v;
}

}  // namespace kelvo::bench
