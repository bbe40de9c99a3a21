// The C handle: one Solver, the pattern the host set and the values buffer the host fills.
//
// The functions here carry out the nine C functions on a handle that is known to exist; the
// exported wrappers (exports.cpp) check their pointers, hold the boundary that turns any internal
// failure into the function's error value, and own the handle's memory. Each function here
// returns the C return code.
#pragma once

#include <cstdint>
#include <optional>

#include "numeric/solver.hpp"
#include "sparse/csc_matrix.hpp"

namespace kelvo::capi {

/// Return codes shared by the C functions.
inline constexpr int kOk = 0;
inline constexpr int kSingular = 1;
inline constexpr int kWrongInertia = 2;
inline constexpr int kError = 3;

/// The count of negative eigenvalues when none is known.
inline constexpr std::int32_t kUnknownNegatives = -1;
/// What a pivot query returns when there is no pivot to report.
inline constexpr double kNoPivot = -1.0;

struct CapiHandle {
  /// The solver, built from the environment when the handle was created.
  Solver solver;
  /// The pattern of kelvo_set_structure with the values buffer the host writes into; none before
  /// the first successful kelvo_set_structure.
  std::optional<CscMatrix> pattern;
  /// The `negative` count of the last successful factorization's inertia; -1 when none is known.
  std::int32_t num_neg = kUnknownNegatives;

  explicit CapiHandle(Solver s) : solver(std::move(s)) {}
};

/// A solver configured from the environment (read now, in the fixed order of the settings).
Solver solver_from_environment();

/// Sets the pattern; on any error the handle is unchanged. The caller guarantees non-NULL arrays
/// of n+1 and nnz entries when n and nnz are not negative.
int set_structure(CapiHandle& h, int n, int nnz, const int* col_ptr, const int* row_idx);

/// The values buffer, or null without a pattern.
double* values_ptr(CapiHandle& h) noexcept;

/// Factors the current values, printing the trace line when asked for.
int factor(CapiHandle& h, int check, int expected_neg);

/// Forgets the stored factor and the count of negative eigenvalues, so that no later solve uses a
/// factor of other values. Used when a factorization fails in any way.
void forget_factor(CapiHandle& h) noexcept;

/// Solves in place for nrhs columns of x; the caller guarantees n·nrhs entries at x.
int solve(CapiHandle& h, int nrhs, double* x);

/// The largest or smallest pivot magnitude of the stored factor, or -1.0.
double max_pivot(const CapiHandle& h);
double min_pivot(const CapiHandle& h);

}  // namespace kelvo::capi
