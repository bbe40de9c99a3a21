// The Solver's operations on its stored factor: solves, refined solves, the condition estimate,
// queries on D, forgetting the factor or the analysis, and the quality escalation.
//
// They are thin: each checks that a factor is stored (`NoFactor` first), picks the routine of the
// solve, refinement or condition modules, and chooses the thread that runs it. Only the refined
// solves of fewer than 16 columns enter the Solver's pool, so that the tree-parallel solve of each
// column can spread over its threads; everything else runs on the calling thread.
#include <cmath>
#include <utility>

#include "base/saturate.hpp"
#include "numeric/condition.hpp"
#include "numeric/refine.hpp"
#include "numeric/solve.hpp"
#include "numeric/solve_multi.hpp"
#include "numeric/solver.hpp"

namespace kelvo {

namespace {

/// Corrections the Solver's refined solves allow.
constexpr std::uint64_t kRefineMaxIter = 10;
/// From this many columns on, the columns are refined together.
constexpr std::uint64_t kManyColumns = 16;
/// The threshold that replaces a zero `pivot_threshold`.
constexpr double kFirstThreshold = 0.01;
/// Each raise takes the threshold to this power (below 1, so it grows towards 1).
constexpr double kThresholdExponent = 0.75;
/// A threshold this close below the cap counts as having reached it.
constexpr double kCapSlack = 1e-12;

/// `NoFactor`, or a's order differing from the factor's (a matrix of another order cannot be
/// the one that was factored, and the products with it would leave the vectors).
Result<const NumericFactor*> factor_for(const Solver& solver, const CscMatrix* a) {
  if (!solver.factor()) return fail(CoreError::no_factor());
  const NumericFactor& f = *solver.factor();
  if (a != nullptr && a->n != f.n) return fail(CoreError::dimension_mismatch(f.n, a->n));
  return &f;
}

/// Runs f() inside the Solver's pool when it is parallel and has one, telling f whether it runs
/// there; otherwise on the calling thread.
template <typename F>
auto in_solver_pool(const Solver& solver, F&& f) {
  if (solver.parallel() && solver.pool() != nullptr) {
    return solver.pool()->execute([&f] { return f(true); });
  }
  return f(false);
}

}  // namespace

Result<std::vector<double>> Solver::solve(std::span<const double> b) const {
  auto f = factor_for(*this, nullptr);
  if (!f) return fail(std::move(f.error()));
  return solve_new(**f, b);
}

Result<std::vector<double>> Solver::solve_multi(std::span<const double> b,
                                                std::uint64_t nrhs) const {
  auto f = factor_for(*this, nullptr);
  if (!f) return fail(std::move(f.error()));
  return solve_multi_rhs(**f, b, nrhs);
}

Result<std::vector<double>> Solver::solve_refined(const CscMatrix& a,
                                                  std::span<const double> b) const {
  auto f = factor_for(*this, &a);
  if (!f) return fail(std::move(f.error()));
  std::vector<double> x((*f)->n, 0.0);
  auto done = in_solver_pool(
      *this, [&](bool in_pool) { return refine_one_rhs(a, **f, b, x, in_pool, kRefineMaxIter); });
  if (!done) return fail(std::move(done.error()));
  return x;
}

Result<std::vector<double>> Solver::solve_refined_multi(const CscMatrix& a,
                                                        std::span<const double> b,
                                                        std::uint64_t nrhs) const {
  return solve_refined_into(*this, a, b, nrhs, kRefineMaxIter);
}

Result<std::vector<double>> solve_refined_into(const Solver& solver, const CscMatrix& a,
                                               std::span<const double> b, std::uint64_t nrhs,
                                               std::uint64_t max_iter) {
  auto f = factor_for(solver, &a);
  if (!f) return fail(std::move(f.error()));
  if (nrhs == 0) return std::vector<double>{};
  // The length check of `refine_columns`, made before x is sized from nrhs·n: a wrong b must not
  // make the Solver allocate whatever a wrong count asks for.
  const std::uint64_t total = base::saturating_mul(nrhs, (*f)->n);
  if (!base::checked_mul(nrhs, (*f)->n) || b.size() != total) {
    return fail(CoreError::dimension_mismatch(total, b.size()));
  }
  std::vector<double> x(total, 0.0);
  auto done = refine_columns(solver, a, b, nrhs, x, max_iter);
  if (!done) return fail(std::move(done.error()));
  return x;
}

Result<void> refine_columns(const Solver& solver, const CscMatrix& a, std::span<const double> b,
                            std::uint64_t nrhs, std::span<double> x, std::uint64_t max_iter) {
  auto f = factor_for(solver, &a);
  if (!f) return fail(std::move(f.error()));
  const NumericFactor& factor = **f;
  const std::uint64_t n = factor.n;
  const std::uint64_t total = base::saturating_mul(nrhs, n);
  if (!base::checked_mul(nrhs, n) || x.size() != total) {
    return fail(CoreError::dimension_mismatch(total, x.size()));
  }
  if (nrhs == 0) return {};
  if (b.size() != x.size()) return fail(CoreError::dimension_mismatch(x.size(), b.size()));
  if (nrhs >= kManyColumns) return refine_many_rhs(a, factor, b, nrhs, x, max_iter);
  for (std::uint64_t j = 0; j < nrhs; ++j) {
    const std::span<const double> bj = b.subspan(j * n, n);
    const std::span<double> xj = x.subspan(j * n, n);
    auto done = in_solver_pool(
        solver, [&](bool in_pool) { return refine_one_rhs(a, factor, bj, xj, in_pool, max_iter); });
    if (!done) return done;
  }
  return {};
}

Result<double> Solver::estimate_condition_1norm(const CscMatrix& a) const {
  auto f = factor_for(*this, &a);
  if (!f) return fail(std::move(f.error()));
  if ((*f)->n == 0) return 0.0;
  auto inverse = estimate_inverse_one_norm(**f);
  if (!inverse) return fail(std::move(inverse.error()));
  return matrix_one_norm(a) * *inverse;
}

std::optional<double> Solver::min_diagonal() const {
  if (!factor_) return std::nullopt;
  const auto [found, value] = factor_->min_d_eigenvalue();
  if (!found) return std::nullopt;
  return value;
}

std::optional<double> Solver::max_pivot_magnitude() const {
  if (!factor_) return std::nullopt;
  const auto range = NumericFactor::pivot_range(factor_->supernodes);
  if (!range) return std::nullopt;
  return range->second;
}

std::optional<double> Solver::min_pivot_magnitude() const {
  if (!factor_) return std::nullopt;
  const auto range = NumericFactor::pivot_range(factor_->supernodes);
  if (!range) return std::nullopt;
  return range->first;
}

void Solver::invalidate_factors() noexcept {
  factor_.reset();
  inertia_.reset();
}

void Solver::invalidate_symbolic_cache() noexcept {
  symbolic_.reset();
  pattern_key_.reset();
  pattern_copy_.reset();
}

bool Solver::increase_quality() noexcept {
  constexpr auto level = [](QualityLevel l) { return static_cast<std::uint8_t>(l); };
  if (quality_level_ == level(QualityLevel::Exhausted)) return false;
  if (quality_level_ == level(QualityLevel::Baseline) &&
      options_.scaling.kind == ScalingStrategy::Kind::Identity) {
    options_.scaling = ScalingStrategy::of(ScalingStrategy::Kind::InfNorm);
    quality_level_ = level(QualityLevel::ScalingEnabled);
    return true;
  }
  const double t = options_.pivot_threshold;
  const double cap = quality_cap_;
  // A threshold already at the cap has nowhere to go; lowering it would undo what the caller
  // asked for, so the ladder ends here.
  if (t >= cap) {
    quality_level_ = level(QualityLevel::Exhausted);
    return false;
  }
  double raised = kFirstThreshold;
  if (t != 0.0) {
    const double step = std::pow(t, kThresholdExponent);
    // A NaN power (a negative threshold) goes straight to the cap; the raise never lowers t.
    const double m = std::isnan(step) ? cap : std::fmin(step, cap);
    raised = std::fmax(t, m);
  }
  options_.pivot_threshold = raised;
  quality_level_ =
      raised < cap - kCapSlack ? level(QualityLevel::PivotRaised) : level(QualityLevel::Exhausted);
  return true;
}

}  // namespace kelvo
