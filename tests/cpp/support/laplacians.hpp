// Grid Laplacians, the model problems several areas' tests factor: the 5-point operator of a
// k × k grid and the 7-point operator of a k × k × k grid, vertex x + k·y (+ k²·z), written into a
// triplet list so that a test may add entries of its own beside them.
#pragma once

#include <cstdint>

#include "support/triplets.hpp"

namespace kelvo::test {

/// The 5-point Laplacian of a k × k grid (4 on the diagonal, −1 to each neighbour) on vertices
/// 0 … k²−1.
inline void add_laplacian_2d(Triplets& t, std::uint64_t k) {
  const std::uint64_t n = k * k;
  for (std::uint64_t j = 0; j < n; ++j) {
    t.add(j, j, 4.0);
    if (j % k + 1 < k) t.add(j + 1, j, -1.0);
    if (j + k < n) t.add(j + k, j, -1.0);
  }
}

/// The 7-point Laplacian of a k × k × k grid minus shift·I on vertices 0 … k³−1: indefinite for a
/// shift inside its spectrum (0 … 12).
inline void add_laplacian_3d(Triplets& t, std::uint64_t k, double shift = 0.0) {
  const std::uint64_t n = k * k * k;
  for (std::uint64_t j = 0; j < n; ++j) {
    t.add(j, j, 6.0 - shift);
    if (j % k + 1 < k) t.add(j + 1, j, -1.0);
    if (j / k % k + 1 < k) t.add(j + k, j, -1.0);
    if (j + k * k < n) t.add(j + k * k, j, -1.0);
  }
}

}  // namespace kelvo::test
