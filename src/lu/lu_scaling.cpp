#include "lu/lu_scaling.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "scaling/hungarian.hpp"

namespace kelvo {

namespace {

/// The matching's duals are clamped so that exp() of them stays a finite, nonzero double.
constexpr double kMaxLogScale = 709.0;

/// How one equilibration pass forms the scaled magnitude of an entry: the plain equilibration
/// multiplies r·b·c, the pass after the matching b·r·c. The two orders round differently.
enum class ProductOrder { RowFirst, ValueFirst };

/// Inverse of a permutation of 0 … n−1.
std::vector<std::uint64_t> invert(std::span<const std::uint64_t> perm) {
  std::vector<std::uint64_t> inv(perm.size());
  for (std::uint64_t k = 0; k < perm.size(); ++k) inv[perm[k]] = k;
  return inv;
}

/// A new factor f/√max, kept only when it is positive and finite.
void rescale(double& factor, double max_abs) {
  if (!(max_abs > 0.0)) return;
  const double t = factor / std::sqrt(max_abs);
  if (t > 0.0 && std::isfinite(t)) factor = t;
}

/// One pass: row and column maxima of |A| under the current factors, both taken before either
/// factor vector changes. `pos_of_row` maps a row of B to its position (empty: the identity).
void equilibration_pass(const LuMatrix& b, std::span<const std::uint64_t> pos_of_row,
                        ProductOrder order, LuScalingFactors& f, std::vector<double>& row_max,
                        std::vector<double>& col_max) {
  const std::uint64_t n = b.n();
  std::fill(row_max.begin(), row_max.end(), 0.0);
  std::fill(col_max.begin(), col_max.end(), 0.0);
  const auto rows = b.row_idx();
  const auto vals = b.values();
  for (std::uint64_t j = 0; j < n; ++j) {
    const double cj = f.col_scale[j];
    for (std::uint64_t p = b.col_begin(j); p < b.col_end(j); ++p) {
      const std::uint64_t k = pos_of_row.empty() ? rows[p] : pos_of_row[rows[p]];
      const double t = order == ProductOrder::RowFirst ? std::fabs(f.row_scale[k] * vals[p] * cj)
                                                       : std::fabs(vals[p] * f.row_scale[k] * cj);
      if (t > row_max[k]) row_max[k] = t;
      if (t > col_max[j]) col_max[j] = t;
    }
  }
  for (std::uint64_t k = 0; k < n; ++k) rescale(f.row_scale[k], row_max[k]);
  for (std::uint64_t j = 0; j < n; ++j) rescale(f.col_scale[j], col_max[j]);
}

void equilibrate(const LuMatrix& b, std::span<const std::uint64_t> pos_of_row, ProductOrder order,
                 int passes, LuScalingFactors& f) {
  std::vector<double> row_max(b.n());
  std::vector<double> col_max(b.n());
  for (int pass = 0; pass < passes; ++pass) {
    equilibration_pass(b, pos_of_row, order, f, row_max, col_max);
  }
}

}  // namespace

LuScalingFactors identity_lu_scaling(std::uint64_t n) {
  LuScalingFactors f;
  f.scale_perm.resize(n);
  std::iota(f.scale_perm.begin(), f.scale_perm.end(), std::uint64_t{0});
  f.row_scale.assign(n, 1.0);
  f.col_scale.assign(n, 1.0);
  return f;
}

LuScalingFactors infnorm_lu_scaling(const LuMatrix& b, int passes) {
  LuScalingFactors f = identity_lu_scaling(b.n());
  equilibrate(b, {}, ProductOrder::RowFirst, passes, f);
  return f;
}

LuScalingFactors mc64_lu_scaling(const LuMatrix& b) {
  const std::uint64_t n = b.n();
  if (n == 0) return {};
  const auto rows = b.row_idx();
  const auto vals = b.values();

  // Per column the largest ln|b| over its nonzero entries (−inf for none), and the cost graph of
  // the nonzero entries: cost = m[j] − ln|b| ≥ 0, the log-ratio to the column's largest entry.
  std::vector<double> log_max(n, -std::numeric_limits<double>::infinity());
  std::vector<std::uint64_t> col_ptr{0};
  col_ptr.reserve(n + 1);
  std::vector<std::uint64_t> row_idx;
  std::vector<double> cost;
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t first = cost.size();
    for (std::uint64_t p = b.col_begin(j); p < b.col_end(j); ++p) {
      if (vals[p] == 0.0) continue;
      const double lg = std::log(std::fabs(vals[p]));
      if (lg > log_max[j]) log_max[j] = lg;
      row_idx.push_back(rows[p]);
      cost.push_back(lg);
    }
    for (std::uint64_t e = first; e < cost.size(); ++e) {
      const double d = log_max[j] - cost[e];
      cost[e] = d > 0.0 ? d : 0.0;
    }
    col_ptr.push_back(cost.size());
  }

  HungarianResult match;
  if (n <= std::numeric_limits<std::uint32_t>::max()) {
    // The narrow row form streams a third less memory; its result is the same.
    std::vector<std::uint32_t> rows32(row_idx.begin(), row_idx.end());
    row_idx.clear();
    row_idx.shrink_to_fit();
    match = hungarian_match(n, col_ptr, std::span<const std::uint32_t>(rows32), cost);
  } else {
    match = hungarian_match(n, col_ptr, std::span<const std::uint64_t>(row_idx), cost);
  }
  if (match.n_matched < n) return infnorm_lu_scaling(b, kInfNormPasses);

  LuScalingFactors f;
  f.scale_perm = std::move(match.matching);
  f.row_scale.resize(n);
  f.col_scale.resize(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    f.row_scale[k] = std::exp(std::clamp(match.u[f.scale_perm[k]], -kMaxLogScale, kMaxLogScale));
  }
  for (std::uint64_t j = 0; j < n; ++j) {
    f.col_scale[j] = std::exp(std::clamp(match.v[j] - log_max[j], -kMaxLogScale, kMaxLogScale));
  }
  return f;
}

LuScalingFactors compute_lu_scaling(const LuMatrix& b, LuScaling scaling) {
  switch (scaling) {
    case LuScaling::None: return identity_lu_scaling(b.n());
    case LuScaling::InfNorm: return infnorm_lu_scaling(b, kInfNormPasses);
    case LuScaling::Mc64: return mc64_lu_scaling(b);
    case LuScaling::Mc64ThenInfNorm: {
      LuScalingFactors f = mc64_lu_scaling(b);
      const std::vector<std::uint64_t> pos_of_row = invert(f.scale_perm);
      equilibrate(b, pos_of_row, ProductOrder::ValueFirst, kInfNormPassesAfterMc64, f);
      return f;
    }
  }
  return identity_lu_scaling(b.n());
}

Result<LuMatrix> scale_sparse_columns(const LuScalingFactors& f, const LuMatrix& b) {
  const std::uint64_t n = b.n();
  const std::vector<std::uint64_t> pos_of_row = invert(f.scale_perm);
  const auto rows = b.row_idx();
  const auto vals = b.values();
  std::vector<LuColumnEntries> columns(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    auto& column = columns[j];
    column.reserve(b.col_end(j) - b.col_begin(j));
    for (std::uint64_t p = b.col_begin(j); p < b.col_end(j); ++p) {
      const std::uint64_t k = pos_of_row[rows[p]];
      column.emplace_back(k, vals[p] * f.row_scale[k] * f.col_scale[j]);
    }
  }
  // The triplet form sorts each column by row, drops entries that underflowed to zero and refuses
  // overflowed ones.
  return LuMatrix::from_triplet(n, columns);
}

std::vector<std::vector<double>> scale_dense_columns(const LuScalingFactors& f, const LuMatrix& b) {
  const std::uint64_t n = b.n();
  const std::vector<std::uint64_t> pos_of_row = invert(f.scale_perm);
  const auto rows = b.row_idx();
  const auto vals = b.values();
  std::vector<std::vector<double>> out(n, std::vector<double>(n, 0.0));
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t p = b.col_begin(j); p < b.col_end(j); ++p) {
      const std::uint64_t k = pos_of_row[rows[p]];
      out[j][k] = vals[p] * f.row_scale[k] * f.col_scale[j];
    }
  }
  return out;
}

Result<DenseLuScaling> dense_lu_scaling(std::span<const std::vector<double>> columns,
                                        std::uint64_t n, LuScaling scaling) {
  if (scaling == LuScaling::None) return DenseLuScaling{identity_lu_scaling(n), std::nullopt};
  auto b = LuMatrix::from_columns(n, columns);
  if (!b) return fail(std::move(b.error()));
  LuScalingFactors f = compute_lu_scaling(*b, scaling);
  auto scaled = scale_dense_columns(f, *b);
  return DenseLuScaling{std::move(f), std::move(scaled)};
}

bool is_trivial_lu_scaling(const LuScalingFactors& f) {
  for (std::uint64_t k = 0; k < f.scale_perm.size(); ++k) {
    if (f.scale_perm[k] != k) return false;
  }
  for (const double r : f.row_scale) {
    if (r != 1.0) return false;
  }
  for (const double c : f.col_scale) {
    if (c != 1.0) return false;
  }
  return true;
}

}  // namespace kelvo
