// The numeric dispatch and the dense fast path.
#include <cmath>

#include "base/format.hpp"
#include "dense/front/factor_front.hpp"
#include "dense/front/factor_front_sqd.hpp"
#include "numeric/factorize.hpp"
#include "numeric/factorize_parallel.hpp"
#include "numeric/thread_pool.hpp"
#include "scaling/compute_scaling.hpp"
#include "scaling/infnorm.hpp"

namespace kelvo {

namespace {

constexpr std::uint64_t kDenseMaxOrder = 16;
constexpr std::uint64_t kDenseMaxOrderIfFull = 128;
constexpr std::uint64_t kParMinSupernodes = 32;

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

/// Σ nrow²·ncol over the supernodes, every product and sum saturating at 2^64−1.
std::uint64_t total_work(const SymbolicAnalysis& analysis) noexcept {
  std::uint64_t total = 0;
  for (const SymbolicSupernode& sn : analysis.supernodes) {
    const std::uint64_t w = saturating_product(saturating_product(sn.nrow, sn.nrow), sn.ncol);
    if (__builtin_add_overflow(total, w, &total)) return UINT64_MAX;
  }
  return total;
}

/// s[i]·s[j]·a. The factors' product comes first; where it overflows (an entry of a row that is
/// tiny beside another, whose factors are huge) it would turn a stored zero into NaN and a tiny
/// entry into an infinity, so the product is then taken as s[i]·(s[j]·a), which stays finite
/// whenever the scaled entry is. Every finite product keeps its rounding.
double scaled_entry(double si, double sj, double a) noexcept {
  const double f = si * sj;
  return std::isfinite(f) ? f * a : si * (sj * a);
}

/// Scales the lower triangle in place and returns the largest absolute row sum of the scaled
/// symmetric matrix (NaN sums skipped).
double scale_dense(DenseMatrix& a, std::span<const double> s) {
  const std::uint64_t n = a.n;
  std::vector<double> sums(n, 0.0);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = j; i < n; ++i) {
      double& x = a.at(i, j);
      x = scaled_entry(s[i], s[j], x);
      const double w = std::fabs(x);
      sums[i] += w;
      if (i != j) sums[j] += w;
    }
  }
  double norm = 0.0;
  for (double x : sums) {
    if (x > norm) norm = x;
  }
  return norm;
}

Result<ScalingResult> dense_scaling(const CscMatrix& matrix, const DenseMatrix& dense,
                                    const SolverOptions& options) {
  using Kind = ScalingStrategy::Kind;
  if (options.scaling.kind == Kind::InfNorm || options.scaling.kind == Kind::Auto) {
    return infnorm_scaling_dense(dense);
  }
  return compute_scaling(matrix, options.scaling, nullptr);
}

NumericFactor dense_result(std::uint64_t n, FrontFactor front, ScalingResult scaling) {
  NumericFactor out;
  out.perm.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) out.perm[i] = i;
  out.perm_inv = out.perm;
  SupernodeFactor sf;
  sf.rows = out.perm;
  sf.first_col = 0;
  sf.exp_ncol = n;
  sf.nelim = front.nelim;
  sf.n_del_in = 0;
  sf.nrow = n;
  sf.pos = front.pos;
  sf.neg = front.neg;
  sf.zero = front.zero;
  sf.cb = false;
  out.needs_refinement = front.needs_refinement;
  out.inertia = sf.inertia();
  sf.front = std::move(front);
  out.supernodes.push_back(std::move(sf));
  out.scaling = std::move(scaling.scaling);
  out.parents.assign(1, std::nullopt);
  out.ordering = OrderingKind::Amd;
  out.scaling_outcome = scaling.outcome;
  out.n = n;
  return out;
}

}  // namespace

bool takes_dense_path(std::uint64_t n, std::uint64_t nnz) noexcept {
  if (n == 0) return false;
  if (n <= kDenseMaxOrder) return true;
  // n ≤ 128, so neither product can overflow.
  return n <= kDenseMaxOrderIfFull && 4 * nnz >= n * (n + 1) / 2;
}

NumericDriver choose_numeric_driver(std::uint64_t n, std::uint64_t nnz,
                                    const SymbolicAnalysis& analysis,
                                    const SolverOptions& options) {
  if (takes_dense_path(n, nnz)) return NumericDriver::Dense;
  const std::uint64_t threshold = options.par_min_flops.value_or(kDefaultParMinFlops);
  bool branching = false;
  for (const SymbolicSupernode& sn : analysis.supernodes) {
    if (sn.children.size() >= 2) {
      branching = true;
      break;
    }
  }
  if (analysis.supernodes.size() >= kParMinSupernodes && branching &&
      total_work(analysis) >= threshold) {
    return NumericDriver::Parallel;
  }
  return NumericDriver::Sequential;
}

Result<NumericFactor> dense_fast_factor(const CscMatrix& matrix, const SolverOptions& options,
                                        NumericWorkspace& workspace) {
  const std::uint64_t n = matrix.n;
  if (n == 0) {
    return fail(CoreError::invalid_input("dense_fast_factor: matrix dimension is zero"));
  }
  DenseMatrix dense = matrix.to_dense_into(std::move(workspace.dense_buffer));
  workspace.dense_buffer = {};
  auto scaled = dense_scaling(matrix, dense, options);
  if (!scaled) return fail(std::move(scaled.error()));
  warn_partial_singular(scaled->outcome, n, options);

  const double norm = scale_dense(dense, scaled->scaling);
  const std::optional<SolverOptions> derived = derive_absolute_tolerances(options, n, norm);
  const SolverOptions& settings = derived ? *derived : options;

  Result<FrontFactor> factored = settings.sqd_mode
                                     ? factor_front_sqd(dense, n, settings)
                                     : factor_front(dense, n, false, settings, workspace.front_ws);
  if (!factored) return fail(std::move(factored.error()));
  workspace.dense_buffer = std::move(dense.data);
  NumericFactor out = dense_result(n, std::move(*factored), std::move(*scaled));
  FactorTotals totals;
  totals.add(out.supernodes.front());
  if (auto finite = check_pivots_finite(totals, out.perm); !finite) {
    return fail(std::move(finite.error()));
  }
  return out;
}

Result<NumericFactor> numeric_factorize(const CscMatrix& matrix, const SymbolicAnalysis& analysis,
                                        const SolverOptions& options, NumericWorkspace& workspace) {
  switch (choose_numeric_driver(matrix.n, matrix.nnz(), analysis, options)) {
    case NumericDriver::Dense: return dense_fast_factor(matrix, options, workspace);
    case NumericDriver::Parallel:
      // Outside a pool the tasks would run on the thread library's global arena, on every core:
      // a bare call factors sequentially instead.
      if (!inside_pool()) break;
      return factorize_parallel(matrix, analysis, options, workspace);
    case NumericDriver::Sequential: break;
  }
  return factorize_sequential(matrix, analysis, options, workspace);
}

}  // namespace kelvo
