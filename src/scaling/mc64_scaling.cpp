// Symmetric scaling factors from an MC64 matching and its duals.
//
// With the logarithmic costs of the matching, exp(u_j) and exp(v_j) / max|column j| are a row and
// a column factor that bring every matched entry to magnitude 1 and no entry above it; the
// symmetric factor of variable j is their geometric mean. Where variable j's row or column is
// unmatched, or its column is empty, the factor stays 1.
#include "scaling/mc64_scaling.hpp"

#include <cmath>

namespace kelvo {

ScalingResult mc64_scaling_from_matching(const Mc64Matching& matching) {
  const std::uint64_t n = matching.matching.size();
  ScalingResult result{std::vector<double>(n, 1.0), ScalingOutcome::applied()};
  if (n == 0) return result;
  std::vector<std::uint8_t> row_matched(n, 0);
  for (const std::uint64_t i : matching.matching) {
    if (i != kUnmatched) row_matched[i] = 1;
  }
  for (std::uint64_t j = 0; j < n; ++j) {
    const double log_max = matching.log_col_max[j];
    if (!std::isfinite(log_max) || matching.matching[j] == kUnmatched || row_matched[j] == 0) {
      continue;
    }
    double d = (matching.u[j] + matching.v[j] - log_max) / 2.0;
    if (!std::isfinite(d)) continue;
    if (d < -kMc64MaxLogScale) d = -kMc64MaxLogScale;
    if (d > kMc64MaxLogScale) d = kMc64MaxLogScale;
    result.scaling[j] = std::exp(d);
  }
  if (matching.n_matched != n) {
    result.outcome = ScalingOutcome::partial_singular(n - matching.n_matched);
  }
  return result;
}

ScalingResult mc64_scaling(const CscMatrix& matrix) {
  return mc64_scaling_from_matching(mc64_matching(matrix));
}

}  // namespace kelvo
