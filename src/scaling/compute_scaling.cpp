#include "scaling/compute_scaling.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "base/format.hpp"
#include "scaling/infnorm.hpp"
#include "scaling/mc64_scaling.hpp"
#include "scaling/row_dominance.hpp"

namespace kelvo {

namespace {

/// Share of diagonal-only columns below which MC64 is not tried.
constexpr double kMinDiagonalOnlyShare = 0.3;
/// A variable with more non-zero neighbours than this makes MC64 worth trying.
constexpr std::uint64_t kDenseDegree = 32;
/// An inf-norm vector whose spread is below this is kept without running MC64.
constexpr double kAcceptableInfNormSpread = 1000.0;
/// An MC64 vector whose spread exceeds 2^52 is degenerate.
constexpr double kDegenerateSpread = 4503599627370496.0;
/// A diagonal spread at or above this, or an MC64 dominance ratio at or below it, keeps MC64.
constexpr double kDominanceLimit = 1e6;
/// MC64 loses when its dominance ratio exceeds the inf-norm one by more than this factor.
constexpr double kWorseFactor = 1e5;

/// Smallest and largest magnitude over the entries that are neither zero nor NaN.
struct Extent {
  double lo = std::numeric_limits<double>::infinity();
  double hi = 0.0;
  void add(double x) {
    if (x == 0.0 || std::isnan(x)) return;
    const double a = std::fabs(x);
    if (a < lo) lo = a;
    if (a > hi) hi = a;
  }
  bool usable() const { return lo > 0.0 && lo < std::numeric_limits<double>::infinity(); }
  double spread() const { return hi / lo; }
};

Extent extent_of(std::span<const double> v) {
  Extent e;
  for (double x : v) e.add(x);
  return e;
}

Extent diagonal_extent(const CscMatrix& matrix) {
  Extent e;
  for (std::uint64_t j = 0; j < matrix.n; ++j) {
    for (std::uint64_t k = matrix.col_ptr[j]; k < matrix.col_ptr[j + 1]; ++k) {
      if (matrix.row_idx[k] == j) e.add(matrix.values[k]);
    }
  }
  return e;
}

ScalingResult mc64_vector(const CscMatrix& matrix, const Mc64Matching* cached_matching) {
  return cached_matching != nullptr ? mc64_scaling_from_matching(*cached_matching)
                                    : mc64_scaling(matrix);
}

ScalingResult fallback(ScalingResult inf, Mc64FallbackReason reason) {
  inf.outcome = ScalingOutcome::mc64_fallback_to_infnorm(reason);
  return inf;
}

/// The value-based comparison of `Auto` once the structural rule has asked for MC64.
ScalingResult auto_compare(const CscMatrix& matrix, const Mc64Matching* cached_matching) {
  ScalingResult inf = infnorm_scaling(matrix);
  const Extent inf_extent = extent_of(inf.scaling);
  if (inf_extent.usable() && inf_extent.spread() < kAcceptableInfNormSpread) {
    return fallback(std::move(inf), Mc64FallbackReason::InfNormSpreadAcceptable);
  }
  ScalingResult mc = mc64_vector(matrix, cached_matching);
  const Extent mc_extent = extent_of(mc.scaling);
  if (!mc_extent.usable() || mc_extent.spread() > kDegenerateSpread) {
    return fallback(std::move(inf), Mc64FallbackReason::Mc64ScalingDegenerate);
  }
  if (matrix.n > 0) {
    const Extent diag = diagonal_extent(matrix);
    if (!diag.usable() || diag.spread() >= kDominanceLimit) return mc;
  }
  const double r_mc = max_offdiag_ratio(matrix, mc.scaling);
  if (r_mc <= kDominanceLimit) return mc;
  const double r_inf = max_offdiag_ratio(matrix, inf.scaling);
  // A NaN quotient (both ratios infinite) is not above the factor: MC64 is kept.
  if (!(r_inf > 0.0) || r_mc / r_inf > kWorseFactor) {
    return fallback(std::move(inf), Mc64FallbackReason::Mc64WorseThanInfnorm);
  }
  return mc;
}

/// The largest full-matrix degree exceeds kDenseDegree (each non-zero (r, j) counts for j and,
/// off the diagonal, for r).
bool has_dense_degree(const CscMatrix& matrix) {
  std::vector<std::uint64_t> degree(matrix.n, 0);
  for (std::uint64_t j = 0; j < matrix.n; ++j) {
    for (std::uint64_t k = matrix.col_ptr[j]; k < matrix.col_ptr[j + 1]; ++k) {
      if (matrix.values[k] == 0.0) continue;
      const std::uint64_t r = matrix.row_idx[k];
      ++degree[j];
      if (r != j) ++degree[r];
    }
  }
  for (std::uint64_t d : degree) {
    if (d > kDenseDegree) return true;
  }
  return false;
}

}  // namespace

ScalingStrategy auto_scaling_pick(const CscMatrix& matrix) {
  using Kind = ScalingStrategy::Kind;
  const std::uint64_t n = matrix.n;
  if (n == 0) return ScalingStrategy::of(Kind::InfNorm);
  std::uint64_t diagonal_only = 0;
  std::uint64_t cmax = 0;
  for (std::uint64_t j = 0; j < n; ++j) {
    std::uint64_t count = 0;
    bool has_diag = false;
    for (std::uint64_t k = matrix.col_ptr[j]; k < matrix.col_ptr[j + 1]; ++k) {
      if (matrix.values[k] == 0.0) continue;  // NaN is not equal to 0, so it counts
      ++count;
      if (matrix.row_idx[k] == j) has_diag = true;
    }
    if (count == 1 && has_diag) ++diagonal_only;
    if (count > cmax) cmax = count;
  }
  if (static_cast<double>(diagonal_only) / static_cast<double>(n) < kMinDiagonalOnlyShare) {
    return ScalingStrategy::of(Kind::InfNorm);
  }
  // A column count never exceeds its degree, so one long column settles it without counting.
  if (cmax > kDenseDegree || has_dense_degree(matrix)) {
    return ScalingStrategy::of(Kind::Mc64Symmetric);
  }
  return ScalingStrategy::of(Kind::InfNorm);
}

double max_offdiag_ratio(const CscMatrix& matrix, std::span<const double> s) {
  if (matrix.n == 0) return 0.0;
  std::vector<double> diag;
  std::vector<double> off;
  scaled_diag_offdiag(matrix, s, diag, off);
  double best = 0.0;
  for (std::uint64_t i = 0; i < matrix.n; ++i) {
    const double ratio = dominance_ratio(diag[i], off[i]);
    if (ratio > best) best = ratio;
  }
  return best;
}

Result<ScalingResult> compute_scaling(const CscMatrix& matrix, const ScalingStrategy& strategy,
                                      const Mc64Matching* cached_matching) {
  using Kind = ScalingStrategy::Kind;
  const std::uint64_t n = matrix.n;
  switch (strategy.kind) {
    case Kind::InfNorm: return infnorm_scaling(matrix);
    case Kind::Mc64Symmetric: return mc64_vector(matrix, cached_matching);
    case Kind::Identity:
      return ScalingResult{std::vector<double>(n, 1.0), ScalingOutcome::not_applied()};
    case Kind::External:
      if (strategy.external.size() != n) {
        return fail(CoreError::invalid_input(base::cat(
            "external scaling has length ", strategy.external.size(), " but matrix has n=", n)));
      }
      return ScalingResult{strategy.external, ScalingOutcome::applied()};
    case Kind::Auto:
      if (auto_scaling_pick(matrix).kind == Kind::InfNorm) return infnorm_scaling(matrix);
      return auto_compare(matrix, cached_matching);
  }
  return infnorm_scaling(matrix);
}

}  // namespace kelvo
