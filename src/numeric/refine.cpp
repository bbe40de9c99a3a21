/*
 * Solves with the stored factor, then repeatedly solves for the residual and adds the correction
 * to a separate iterate `working`. Once the first solve has succeeded, x is overwritten only when
 * the residual norm drops, so it holds the best iterate even if a later solve fails. A single
 * right-hand side sends each solve through one `SolvePath`; several share a blocked first solve,
 * after which each pass packs the unfinished columns into one contiguous block. Dimensions are
 * checked before the first solve, since `residual` indexes b by the length of r alone.
 */
#include "numeric/refine.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "base/saturate.hpp"
#include "numeric/solve.hpp"
#include "numeric/solve_multi.hpp"
#include "numeric/solve_plan.hpp"
#include "numeric/solve_tree.hpp"

namespace kelvo {

namespace {

/// 2⁻⁵²: the tolerance is √n times this times ‖b‖₂.
constexpr double kEpsilon = 2.220446049250313e-16;
/// A residual this many times the best ends the refinement.
constexpr double kDivergence = 100.0;
/// Corrections in a row without improvement that end the refinement.
constexpr std::uint64_t kStallLimit = 2;

// For n = 4 and ‖b‖₂ = 3 this gives 2·2⁻⁵²·3 ≈ 1.33e-15. A NaN norm fails the comparison and is
// replaced by 1, like a zero one.
double tolerance(std::uint64_t n, double b_norm) {
  return std::sqrt(static_cast<double>(n)) * kEpsilon * (b_norm > 0.0 ? b_norm : 1.0);
}

/// r = b − A·v.
void residual(const CscMatrix& a, std::span<const double> b, std::span<const double> v,
              std::span<double> r) {
  // r receives A·v first and is then turned into the residual in place, so it must not share
  // storage with b.
  a.symv(v, r);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = b[i] - r[i];
}

/// The solves of one refinement: a task tree or the plain solve, built once for every solve.
class SolvePath {
 public:
  // The factor is held by reference and must outlive this object. Exactly one of `plan_` and
  // `workspace_` is filled here, and `solve` tells the two paths apart by `plan_` alone.
  SolvePath(const NumericFactor& factor, bool in_pool) : factor_(factor), in_pool_(in_pool) {
    if (use_tree_solve(factor)) {
      plan_.emplace(build_solve_plan(factor));
    } else {
      workspace_.emplace(SolveWorkspace::make(factor));
    }
  }

  Result<void> solve(std::span<const double> b, std::span<double> x) {
    if (plan_) {
      solve_in_place(*plan_, factor_, b, x, in_pool_);
      return {};
    }
    return solve_scaled(factor_, b, x, *workspace_);
  }

 private:
  const NumericFactor& factor_;
  bool in_pool_;
  std::optional<SolvePlan> plan_;
  std::optional<SolveWorkspace> workspace_;
};

/// The per-column state of a many-column refinement.
struct ColumnState {
  double best = 0.0;
  double tol = 0.0;
  std::uint64_t stall = 0;
};

}  // namespace

double euclidean_norm(std::span<const double> v) {
  double s = -0.0;
  for (double x : v) s = s + x * x;
  return std::sqrt(s);
}

Result<void> refine_one_rhs(const CscMatrix& a, const NumericFactor& factor,
                            std::span<const double> b, std::span<double> x, bool in_pool,
                            std::uint64_t max_iter, std::uint64_t* corrections) {
  if (corrections != nullptr) *corrections = 0;
  const std::uint64_t n = factor.n;
  // A matrix of another order would make the products read or write outside the vectors.
  if (a.n != n) return fail(CoreError::dimension_mismatch(n, a.n));
  if (b.size() != n) return fail(CoreError::dimension_mismatch(n, b.size()));
  if (x.size() != b.size()) return fail(CoreError::dimension_mismatch(b.size(), x.size()));
  SolvePath path(factor, in_pool);
  if (auto done = path.solve(b, x); !done) return done;
  if (max_iter == 0) return {};

  // `working` takes in each correction, even one that raised the residual, while x takes only
  // improvements.
  std::vector<double> working(x.begin(), x.end());
  std::vector<double> r(n, 0.0);
  std::vector<double> dx(n, 0.0);
  residual(a, b, working, r);
  double best = euclidean_norm(r);
  const double tol = tolerance(n, euclidean_norm(b));
  std::uint64_t stall = 0;
  for (std::uint64_t k = 1; k <= max_iter; ++k) {
    // A NaN `best` never passes this test nor the improvement test below, so such a run ends by
    // stalling after two corrections at most, with x still the first solution.
    if (tol > best) break;
    if (auto done = path.solve(r, dx); !done) return done;
    if (corrections != nullptr) ++*corrections;
    for (std::uint64_t i = 0; i < n; ++i) working[i] = dx[i] + working[i];
    residual(a, b, working, r);
    const double nr = euclidean_norm(r);
    // A NaN norm never counts as an improvement.
    if (best > nr) {
      std::copy(working.begin(), working.end(), x.begin());
      best = nr;
      stall = 0;
    } else {
      ++stall;
    }
    // Residual norms 8, 3, 5, 4 stop here after the third correction: 5 and 4 both miss the best
    // of 3, although 4 is lower than 5. With a best of 1e-10, a norm of 2e-8 stops at once.
    if (nr > kDivergence * best || stall >= kStallLimit) break;
  }
  return {};
}

Result<void> refine_many_rhs(const CscMatrix& a, const NumericFactor& factor,
                             std::span<const double> b, std::uint64_t nrhs, std::span<double> x,
                             std::uint64_t max_iter, std::vector<std::uint64_t>* corrections) {
  const std::uint64_t n = factor.n;
  if (a.n != n) return fail(CoreError::dimension_mismatch(n, a.n));
  const std::uint64_t total = base::saturating_mul(nrhs, n);
  // The saturated product serves the error value; `checked_mul` still rejects an overflowing shape
  // whose saturated size b happened to match.
  if (!base::checked_mul(nrhs, n) || b.size() != total) {
    return fail(CoreError::dimension_mismatch(total, b.size()));
  }
  if (x.size() != b.size()) return fail(CoreError::dimension_mismatch(b.size(), x.size()));
  if (corrections != nullptr) corrections->assign(n == 0 ? 0 : nrhs, 0);
  if (nrhs == 0 || n == 0) {
    std::fill(x.begin(), x.end(), 0.0);
    return {};
  }
  {
    MultiSolveWorkspace ws = MultiSolveWorkspace::make(factor, nrhs);
    if (auto done = solve_blocked_rhs(factor, b, nrhs, x, ws); !done) return done;
  }
  if (max_iter == 0) return {};

  auto column = [n](auto& v, std::uint64_t u) { return std::span(v).subspan(u * n, n); };
  std::vector<double> r(n, 0.0);
  std::vector<ColumnState> state(nrhs);
  std::vector<std::uint64_t> active;
  for (std::uint64_t u = 0; u < nrhs; ++u) {
    residual(a, column(b, u), column(x, u), r);
    state[u].best = euclidean_norm(r);
    state[u].tol = tolerance(n, euclidean_norm(column(b, u)));
    // A NaN norm keeps its column active.
    if (!(state[u].best < state[u].tol)) active.push_back(u);
  }
  if (active.empty()) return {};
  std::vector<double> working(x.begin(), x.end());
  std::vector<double> block;
  std::vector<std::uint64_t> next;
  for (std::uint64_t k = 1; k <= max_iter && !active.empty(); ++k) {
    // Block column j holds the residual of right-hand side active[j]: with active = {0, 3}, the
    // joint solve sees two columns and the second belongs to 3.
    block.assign(active.size() * n, 0.0);
    for (std::uint64_t j = 0; j < active.size(); ++j) {
      residual(a, column(b, active[j]), column(working, active[j]), column(block, j));
    }
    auto dx = solve_multi_rhs(factor, block, active.size());
    if (!dx) return fail(std::move(dx.error()));
    next.clear();
    for (std::uint64_t j = 0; j < active.size(); ++j) {
      const std::uint64_t u = active[j];
      if (corrections != nullptr) ++(*corrections)[u];
      ColumnState& st = state[u];
      const std::span<double> wu = column(working, u);
      const std::span<const double> du = column(*dx, j);
      for (std::uint64_t i = 0; i < n; ++i) wu[i] = wu[i] + du[i];
      residual(a, column(b, u), wu, r);
      const double nr = euclidean_norm(r);
      if (st.best > nr) {
        st.best = nr;
        std::copy(wu.begin(), wu.end(), column(x, u).begin());
        st.stall = 0;
      } else {
        ++st.stall;
      }
      // Tested on the best norm, the one that belongs to x. A dropped column is not visited again,
      // so its part of x is final.
      const bool converged = st.best < st.tol;
      const bool diverging = nr > kDivergence * st.best;
      if (!converged && !diverging && st.stall < kStallLimit) next.push_back(u);
    }
    std::swap(active, next);
  }
  return {};
}

}  // namespace kelvo
