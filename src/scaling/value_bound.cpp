/*
 * Builds a mask of the columns with a usable diagonal, then reduces the scaled matrix's per-row
 * diagonal and off-diagonal sizes to a few statistics over the masked rows. The mask from the
 * first step selects the rows of the second, so a later call with new values can pass the same
 * mask and measure the same rows.
 */
#include "scaling/value_bound.hpp"

#include <limits>

#include "base/format.hpp"
#include "base/require.hpp"
#include "scaling/row_dominance.hpp"

namespace kelvo {

ValueBound value_bound(const CscMatrix& matrix, std::span<const double> s) {
  const std::uint64_t n = matrix.n;
  ValueBound out;
  out.diag_mask.assign(n, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t k = matrix.col_ptr[j]; k < matrix.col_ptr[j + 1]; ++k) {
      if (matrix.row_idx[k] != j) continue;
      // NaN compares unequal to 0, so a NaN diagonal counts as present.
      out.diag_mask[j] = matrix.values[k] != 0.0 ? 1 : 0;
      break;
    }
  }
  // The mask is complete by here; the statistics below need n scaling entries.
  if (s.size() != n) return out;
  const DominanceStats st = scaled_dominance_stats(matrix, s, out.diag_mask);
  // Ratios 0.5 and 3 give bound 3 and count 1; 0.5 alone gives bound 1.
  out.bound = st.max_ratio > 1.0 ? st.max_ratio : 1.0;
  out.count_above_one = st.count_above_one;
  out.mean_diag = st.mean_diag;
  out.min_diag = st.min_diag;
  return out;
}

DominanceStats scaled_dominance_stats(const CscMatrix& matrix, std::span<const double> s,
                                      std::span<const std::uint8_t> mask) {
  const std::uint64_t n = matrix.n;
  KELVO_REQUIRE(mask.size() >= n,
                base::cat("scaled_dominance_stats: mask has ", mask.size(), " entries, need ", n));
  std::vector<double> diag;
  std::vector<double> off;
  scaled_diag_offdiag(matrix, s, diag, off);

  DominanceStats st;
  double sum = 0.0;
  double min = std::numeric_limits<double>::infinity();
  std::uint64_t k = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (mask[i] == 0) continue;
    const double ratio = dominance_ratio(diag[i], off[i]);
    // A NaN ratio fails both comparisons, leaving count and maximum unchanged.
    if (ratio > 1.0) ++st.count_above_one;
    if (ratio > st.max_ratio) st.max_ratio = ratio;
    sum += diag[i];
    ++k;
    if (diag[i] < min) min = diag[i];
  }
  // With no masked row this avoids 0/0 and keeps the infinite starting minimum out of the result.
  if (k > 0) {
    st.mean_diag = sum / static_cast<double>(k);
    st.min_diag = min;
  }
  return st;
}

}  // namespace kelvo
