/*
 * Prepares the input of a supernodal factorization in three steps, each building on the previous
 * one. The matrix is first relabelled into factorization order as a lower triangle, then the norm
 * of that triangle is measured with the scaling applied on the fly, and finally the norm turns
 * relative pivot tolerances into absolute ones. The functions share no state, and the scaling
 * passed to the second must already be in factorization order.
 */
#include "numeric/factorization_input.hpp"

#include <cmath>
#include <vector>

#include "base/format.hpp"
#include "base/require.hpp"
#include "numeric/monotonic_clock.hpp"

namespace kelvo {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52

bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

[[noreturn, gnu::cold, gnu::noinline]] void stop_out_of_range(const char* op, std::uint64_t i,
                                                              std::uint64_t len) {
  base::stop(base::cat(op, ": index ", i, " out of range for length ", len));
}

}  // namespace

Result<std::pair<CscMatrix, std::uint64_t>> build_permuted_lower(
    const CscMatrix& matrix, std::span<const std::uint64_t> perm_inv, bool profiling) {
  const std::uint64_t nnz = matrix.nnz();
  std::vector<std::uint64_t> rows(nnz);
  std::vector<std::uint64_t> cols(nnz);
  for (std::uint64_t j = 0; j < matrix.n; ++j) {
    if (j >= perm_inv.size()) stop_out_of_range("build_permuted_lower", j, perm_inv.size());
    const std::uint64_t q = perm_inv[j];
    for (std::uint64_t k = matrix.col_ptr[j]; k < matrix.col_ptr[j + 1]; ++k) {
      const std::uint64_t i = matrix.row_idx[k];
      if (i >= perm_inv.size()) stop_out_of_range("build_permuted_lower", i, perm_inv.size());
      const std::uint64_t p = perm_inv[i];
      // Symmetry lets an entry that lands above the diagonal be stored at its mirror position.
      // With perm_inv[2] = 0 and perm_inv[0] = 1, entry (2, 0) maps to (0, 1) and is kept as (1,
      // 0). Slot k stays aligned with matrix.values[k], so the values need no reordering.
      rows[k] = p > q ? p : q;
      cols[k] = p > q ? q : p;
    }
  }
  const std::uint64_t start = profiling ? monotonic_ns() : 0;
  auto built = CscMatrix::from_triplet(matrix.n, rows, cols, matrix.values);
  if (!built) return fail(std::move(built.error()));
  const std::uint64_t us = profiling ? elapsed_us(start) : 0;
  return std::make_pair(std::move(*built), us);
}

double scaled_inf_norm(const CscMatrix& permuted, std::span<const double> s) {
  const std::uint64_t n = permuted.n;
  KELVO_REQUIRE(s.size() >= n, "scaled_inf_norm: scaling shorter than the order");
  std::vector<double> sums(n, 0.0);
  for (std::uint64_t c = 0; c < n; ++c) {
    for (std::uint64_t k = permuted.col_ptr[c]; k < permuted.col_ptr[c + 1]; ++k) {
      const std::uint64_t r = permuted.row_idx[k];
      if (r >= n) stop_out_of_range("scaled_inf_norm", r, n);
      const double w = std::fabs((permuted.values[k] * s[r]) * s[c]);
      sums[r] += w;
      // A stored off-diagonal entry stands for two, so it counts in both rows; a diagonal entry
      // counts once. Unscaled, diagonal 2 and 1 with -3 below gives sums 5 and 4, hence norm 5.
      if (r != c) sums[c] += w;
    }
  }
  double norm = 0.0;
  for (double x : sums) {
    if (x > norm) norm = x;  // NaN sums are skipped
  }
  return norm;
}

std::optional<SolverOptions> derive_absolute_tolerances(const SolverOptions& options,
                                                        std::uint64_t n, double norm) {
  const double t = std::sqrt(static_cast<double>(n)) * kEpsilon * norm;
  // Only a finite tolerance is applied: an overflowing norm would make every pivot small.
  const bool small_rule = options.zero_pivot.kind != ZeroPivotPolicy::Kind::Fail &&
                          std::isfinite(t) && t > options.small_pivot_tol;
  const bool static_rule = options.static_pivot_rel.has_value() &&
                           *options.static_pivot_rel > 0.0 &&
                           positive_finite(norm * *options.static_pivot_rel);
  const bool cascade_rule = options.cascade_break_eps.has_value() &&
                            *options.cascade_break_eps > 0.0 &&
                            positive_finite(norm * *options.cascade_break_eps);
  if (!small_rule && !static_rule && !cascade_rule) return std::nullopt;
  SolverOptions out = options;
  if (small_rule) {
    out.small_pivot_tol = t;
    const double t2 = t * t;
    const double nt = norm * t;
    // With n = 4 and norm = 8, t is 2^-48, t2 is 2^-96 and nt is 2^-45, so nt is taken.
    out.small_pivot_tol_sq = std::isnan(t2) ? nt : (nt > t2 ? nt : t2);
  }
  if (static_rule) out.static_pivot = norm * *options.static_pivot_rel;
  // The relative value is overwritten by the absolute one, so passing the result through this
  // function again would multiply by the norm twice.
  if (cascade_rule) out.cascade_break_eps = norm * *options.cascade_break_eps;
  return out;
}

}  // namespace kelvo
