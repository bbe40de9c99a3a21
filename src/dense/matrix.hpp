// The dense square matrix of every frontal matrix and contribution block.
//
// Column-major, `n`·`n` entries, entry (i, j) at j·n + i. Only the lower triangle, diagonal
// included, is significant: no kernel reads above the diagonal, where values of an earlier front
// may remain.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvo {

struct DenseMatrix {
  /// Exactly n·n entries, column-major.
  std::vector<double> data;
  /// The order.
  std::uint64_t n = 0;

  /// Turns a recycled buffer into the next front of order n: exactly n·n entries, every entry on
  /// or below the diagonal 0.0; entries above the diagonal keep what the buffer held. The
  /// allocation only grows. Stops when n·n overflows.
  static DenseMatrix resize_zeroed(std::vector<double> buffer, std::uint64_t n);

  double& at(std::uint64_t i, std::uint64_t j) noexcept { return data[j * n + i]; }
  double at(std::uint64_t i, std::uint64_t j) const noexcept { return data[j * n + i]; }
};

}  // namespace kelvo
