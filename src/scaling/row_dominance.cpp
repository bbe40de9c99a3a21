/*
 * One pass over the stored triangle gathers both magnitudes, crediting an off-diagonal entry to
 * its row and its column because the mirrored entry is not stored.
 */
#include "scaling/row_dominance.hpp"

#include <cmath>

#include "base/format.hpp"
#include "base/require.hpp"

namespace kelvo {

namespace {

[[noreturn, gnu::cold, gnu::noinline]] void stop_row_out_of_range(std::uint64_t r,
                                                                  std::uint64_t n) {
  base::stop(base::cat("scaled_diag_offdiag: row index ", r, " out of range for n=", n));
}

}  // namespace

void scaled_diag_offdiag(const CscMatrix& matrix, std::span<const double> s,
                         std::vector<double>& diag, std::vector<double>& off) {
  const std::uint64_t n = matrix.n;
  KELVO_REQUIRE(s.size() >= n,
                base::cat("scaled_diag_offdiag: scaling has ", s.size(), " entries, need ", n));
  diag.assign(n, 0.0);
  off.assign(n, 0.0);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t k = matrix.col_ptr[j]; k < matrix.col_ptr[j + 1]; ++k) {
      const std::uint64_t r = matrix.row_idx[k];
      // Tested before r indexes s, diag or off, which are only known to reach n entries.
      if (r >= n) [[unlikely]]
        stop_row_out_of_range(r, n);
      const double m = std::fabs(matrix.values[k] * s[r] * s[j]);
      if (r == j) {
        diag[j] = m;
        continue;
      }
      // With s = {2, 3}, a value of -4 at row 1, column 0 gives m = 24, which competes in both
      // off[1] and off[0].
      if (m > off[r]) off[r] = m;
      if (m > off[j]) off[j] = m;
    }
  }
}

}  // namespace kelvo
