// Factorization and refactorization of the dense engine, and its in-place LU kernel.
//
// `factor_fresh` does every step that can fail (settings, size, scaling, copy and checks of the
// columns, elimination) into fresh arrays; only a complete result is committed, so a refused
// refactorization leaves the previous factor, its eta file and its counters in place.
#include "lu/dense_lu.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "base/format.hpp"
#include "base/require.hpp"
#include "base/saturate.hpp"

namespace kelvo {

namespace {

/// The smallest normal double: the least magnitude a perturbed pivot gets, so that a floor of 0
/// or below can never leave a zero pivot whose reciprocal fills the factor with inf and NaN.
constexpr double kSmallestNormal = 0x1p-1022;

/// Finds the row at or below k with the largest |a[i][k]|: the first of equal magnitudes wins,
/// NaN is passed over, and k is kept when every magnitude is zero.
std::uint64_t largest_in_column(std::span<const double> col, std::uint64_t k, std::uint64_t n) {
  std::uint64_t best = k;
  double best_mag = 0.0;
  for (std::uint64_t i = k; i < n; ++i) {
    const double mag = std::fabs(col[i]);
    if (mag > best_mag) {
      best_mag = mag;
      best = i;
    }
  }
  return best;
}

void swap_rows(std::span<double> a, std::uint64_t n, std::uint64_t r, std::uint64_t s) {
  for (std::uint64_t j = 0; j < n; ++j) std::swap(a[j * n + r], a[j * n + s]);
}

/// The step's pivot after the zero-pivot rule, or `SingularBasis` { k } under `Fail`.
Result<double> checked_pivot(const LuParams& params, double p, double tol, std::uint64_t k) {
  if (std::fabs(p) > tol) return p;  // NaN falls through to the zero-pivot rule
  if (params.on_singular == OnSingular::Fail) return fail(CoreError::singular_basis(k));
  const double floor = std::fmax(params.perturb_floor, kSmallestNormal);
  const double mag = std::fmax(std::fabs(p), floor);  // a NaN pivot takes the floor
  return p < 0.0 ? -mag : mag;
}

/// a[·][j] −= l·u for the rows below k: one column of the trailing update.
void update_column(double* __restrict aj, const double* __restrict l, double u, std::uint64_t k,
                   std::uint64_t n) {
  for (std::uint64_t i = k + 1; i < n; ++i) aj[i] -= l[i] * u;
}

/// Two columns at once, sharing the loads of the multipliers; each entry still gets exactly the
/// one product and subtraction it would get alone.
void update_column_pair(double* __restrict aj, double* __restrict ah, const double* __restrict l,
                        double uj, double uh, std::uint64_t k, std::uint64_t n) {
  for (std::uint64_t i = k + 1; i < n; ++i) {
    const double li = l[i];
    aj[i] -= li * uj;
    ah[i] -= li * uh;
  }
}

/// Subtracts the outer product of column k's multipliers and row k from the trailing block,
/// skipping columns whose pivot-row entry is exactly zero (a product with it could turn an
/// infinite multiplier into NaN where nothing should change).
void eliminate_below(std::span<double> a, std::uint64_t n, std::uint64_t k) {
  const double* lk = &a[k * n];
  double* waiting = nullptr;  // a column to be paired with the next one that needs the update
  for (std::uint64_t j = k + 1; j < n; ++j) {
    double* aj = &a[j * n];
    if (aj[k] == 0.0) continue;  // NaN compares unequal, so it is eliminated
    if (waiting == nullptr) {
      waiting = aj;
      continue;
    }
    update_column_pair(waiting, aj, lk, waiting[k], aj[k], k, n);
    waiting = nullptr;
  }
  if (waiting != nullptr) update_column(waiting, lk, waiting[k], k, n);
}

/// The number of values of an n × n array, or none when it cannot be addressed.
std::optional<std::uint64_t> square_size(std::uint64_t n) {
  const auto nn = base::checked_mul<std::uint64_t>(n, n);
  if (!nn || !base::checked_mul<std::uint64_t>(*nn, sizeof(double))) return std::nullopt;
  if (*nn > std::vector<double>().max_size()) return std::nullopt;
  return nn;
}

/// Copies the columns into one column-major array, checking count, lengths and finiteness in
/// column order (each column's length before its values).
Result<std::vector<double>> gather_columns(std::span<const std::vector<double>> cols,
                                           std::uint64_t n, std::uint64_t nn) {
  if (cols.size() != n) return fail(CoreError::dimension_mismatch(n, cols.size()));
  std::vector<double> a(nn);
  for (std::uint64_t j = 0; j < n; ++j) {
    if (cols[j].size() != n) return fail(CoreError::dimension_mismatch(n, cols[j].size()));
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!std::isfinite(cols[j][i])) {
        return fail(CoreError::invalid_input("LU basis column contains non-finite entries"));
      }
      a[j * n + i] = cols[j][i];
    }
  }
  return a;
}

std::vector<std::uint64_t> identity(std::uint64_t n) {
  std::vector<std::uint64_t> p(n);
  for (std::uint64_t k = 0; k < n; ++k) p[k] = k;
  return p;
}

}  // namespace

bool holds_square(std::uint64_t size, std::uint64_t n) noexcept {
  return base::checked_mul<std::uint64_t>(n, n) == size;
}

double max_abs_ignoring_nan(std::span<const double> a) noexcept {
  double m = 0.0;
  for (const double v : a) m = std::fmax(m, std::fabs(v));
  return m;
}

Result<void> dense_lu_in_place(const LuParams& params, std::span<double> a,
                               std::span<std::uint64_t> row_perm, std::uint64_t n) {
  KELVO_REQUIRE(holds_square(a.size(), n), "dense_lu_in_place: array is not n × n");
  KELVO_REQUIRE(row_perm.size() == n, "dense_lu_in_place: row order is not of length n");
  const double tol = params.zero_pivot_tol * max_abs_ignoring_nan(a);
  for (std::uint64_t k = 0; k < n; ++k) {
    std::span<double> col = a.subspan(k * n, n);
    const std::uint64_t best = largest_in_column(col, k, n);
    const double diag = std::fabs(col[k]);
    const bool keep = diag >= params.pivot_threshold * std::fabs(col[best]) && diag > tol;
    if (!keep && best != k) {
      swap_rows(a, n, k, best);
      std::swap(row_perm[k], row_perm[best]);
    }
    auto p = checked_pivot(params, col[k], tol, k);
    if (!p) return fail(std::move(p.error()));
    col[k] = *p;
    if (k + 1 < n) {
      const double q = 1.0 / *p;
      for (std::uint64_t i = k + 1; i < n; ++i) col[i] *= q;
      eliminate_below(a, n, k);
    }
  }
  return {};
}

SplitLu split_lu(std::span<const double> a, std::uint64_t n) {
  KELVO_REQUIRE(holds_square(a.size(), n), "split_lu: array is not n × n");
  SplitLu s{std::vector<double>(a.size(), 0.0), std::vector<double>(a.size(), 0.0)};
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i < n; ++i) {
      (i > j ? s.l : s.u)[j * n + i] = a[j * n + i];
    }
    s.l[j * n + j] = 1.0;
  }
  return s;
}

Result<DenseLu::Factored> DenseLu::factor_fresh(std::span<const std::vector<double>> columns,
                                                std::uint64_t n, const LuParams& params) {
  if (auto ok = params.validate(); !ok) return fail(std::move(ok.error()));
  // A wrong count is reported as the mismatch it is; a count that matches an n whose square
  // cannot be addressed is refused before anything of that size is allocated.
  if (columns.size() != n) return fail(CoreError::dimension_mismatch(n, columns.size()));
  const auto nn = square_size(n);
  if (!nn) {
    return fail(CoreError::invalid_input(
        base::cat("LU basis dimension ", n, " is too large for the dense engine")));
  }
  auto scaled = dense_lu_scaling(columns, n, params.scaling);
  if (!scaled) return fail(std::move(scaled.error()));
  const std::span<const std::vector<double>> to_factor =
      scaled->scaled ? std::span<const std::vector<double>>(*scaled->scaled) : columns;
  auto a = gather_columns(to_factor, n, *nn);
  if (!a) return fail(std::move(a.error()));
  Factored f;
  f.zero_ref = max_abs_ignoring_nan(*a);
  f.row_perm = identity(n);
  if (auto ok = dense_lu_in_place(params, *a, f.row_perm, n); !ok) {
    return fail(std::move(ok.error()));
  }
  SplitLu s = split_lu(*a, n);
  f.l = std::move(s.l);
  f.u = std::move(s.u);
  f.u_ref = std::fmax(max_abs_ignoring_nan(f.u), kSmallestNormal);
  f.scaling = std::move(scaled->factors);
  f.col_perm = identity(n);
  f.col_perm_inv = f.col_perm;
  return f;
}

void DenseLu::commit(Factored f) noexcept {
  l_ = std::move(f.l);
  u_ = std::move(f.u);
  row_perm_ = std::move(f.row_perm);
  scaling_ = std::move(f.scaling);
  trivial_scaling_ = is_trivial_lu_scaling(scaling_);
  zero_ref_ = f.zero_ref;
  u_ref_ = f.u_ref;
  col_perm_ = std::move(f.col_perm);
  col_perm_inv_ = std::move(f.col_perm_inv);
  eta_file_.clear();
  updates_since_refactor_ = 0;
  growth_ = 1.0;
}

Result<DenseLu> DenseLu::factor(std::span<const std::vector<double>> columns, std::uint64_t n,
                                const LuParams& params) {
  auto f = factor_fresh(columns, n, params);
  if (!f) return fail(std::move(f.error()));
  DenseLu lu;
  lu.params_ = params;
  lu.n_ = n;
  lu.work_.assign(n, 0.0);
  lu.scaled_work_.assign(n, 0.0);
  lu.commit(std::move(*f));
  return lu;
}

Result<void> DenseLu::refactor(std::span<const std::vector<double>> columns) {
  auto f = factor_fresh(columns, n_, params_);
  if (!f) return fail(std::move(f.error()));
  commit(std::move(*f));
  return {};
}

}  // namespace kelvo
