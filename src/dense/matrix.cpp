/*
 * Prepares the storage of a new square front from a used vector, clearing just the triangle that
 * kernels read.
 */
#include "dense/matrix.hpp"

#include <algorithm>

#include "base/require.hpp"
#include "base/saturate.hpp"

namespace kelvo {

DenseMatrix DenseMatrix::resize_zeroed(std::vector<double> buffer, std::uint64_t n) {
  const auto nn = base::checked_mul<std::uint64_t>(n, n);
  KELVO_REQUIRE(nn.has_value(), "resize_zeroed: n*n overflows");
  buffer.resize(*nn, 0.0);
  // The resize fills appended entries alone, so kept ones need this pass; n = 3 clears indices
  // 0–2, 4–5 and 8.
  for (std::uint64_t j = 0; j < n; ++j) {
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(j * n + j),
              buffer.begin() + static_cast<std::ptrdiff_t>(j * n + n), 0.0);
  }
  return DenseMatrix{std::move(buffer), n};
}

}  // namespace kelvo
