// The nine C functions' work on an existing handle.
//
// What the host can rely on, and why the code is shaped as it is:
// - kelvo_set_structure builds the new pattern completely (indices widened with their sign, so a
//   negative entry fails the validation as an out-of-range one) before touching the handle, so a
//   rejected or failed call leaves pattern, values pointer and factor as they were.
// - The values buffer never has a null address, also with no entries: the host tells "no pattern"
//   from "empty pattern" by the pointer alone.
// - A factorization that ends in an error drops the stored factor, even when the Solver kept the
//   factor of earlier values (values that are not finite are rejected before anything changes in
//   the Solver): a later kelvo_solve must fail rather than answer for other values.
#include "capi/handle.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include "base/stderr.hpp"
#include "capi/handle_settings.hpp"

namespace kelvo::capi {

namespace {

/// Correction steps of a refined solve.
constexpr std::size_t kRefineSteps = 10;

std::uint64_t widen(int v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

/// Wall time since `start` in milliseconds, as whole seconds plus nanoseconds.
double millis_since(std::chrono::steady_clock::time_point start) {
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  const double seconds =
      static_cast<double>(ns / kNanosPerSecond) + static_cast<double>(ns % kNanosPerSecond) / 1e9;
  return seconds * 1000.0;
}

void print_trace(const CapiHandle& h, double millis, const FactorStatus& status) {
  std::uint64_t supernodes = 0, sum_delayed = 0, max_delayed = 0;
  if (const auto& f = h.solver.factor()) {
    supernodes = f->supernodes.size();
    for (const SupernodeFactor& s : f->supernodes) {
      sum_delayed += s.n_del_in;
      max_delayed = std::max(max_delayed, s.n_del_in);
    }
  }
  base::write_stderr(factor_trace_line(h.pattern->n, h.pattern->nnz(), millis, supernodes,
                                       sum_delayed, max_delayed, status.debug()));
}

/// Maps a factorization's status to the return code and keeps num_neg and the factor in step.
int record_status(CapiHandle& h, const FactorStatus& status, int check, int expected_neg) {
  switch (status.kind()) {
    case FactorStatus::Kind::Success:
    case FactorStatus::Kind::WrongInertia: {  // not produced: no inertia is expected here
      // At most n <= INT_MAX negative eigenvalues.
      h.num_neg = static_cast<std::int32_t>(h.solver.inertia()->negative);
      if (check == 0) return kOk;
      return h.num_neg == expected_neg ? kOk : kWrongInertia;
    }
    case FactorStatus::Kind::Singular:
      // A factor stored under a scaling that left variables unmatched stays, and solves.
      h.num_neg = kUnknownNegatives;
      return kSingular;
    case FactorStatus::Kind::FatalError: break;
  }
  forget_factor(h);
  return kError;
}

}  // namespace

Solver solver_from_environment() {
  HandleSettings s = read_handle_settings();
  Solver solver(std::move(s.options), SymbolicOptions{});
  // A handle's options always carry a cascade-break ratio, so β never arms the automatic cascade
  // break; it is stored all the same, and only shows in the debugging line of the factorization.
  solver.set_auto_cascade_break(s.auto_cascade_break);
  if (s.parallel) solver.set_parallel(*s.parallel);
  return solver;
}

int set_structure(CapiHandle& h, int n, int nnz, const int* col_ptr, const int* row_idx) {
  if (n < 0 || nnz < 0 || col_ptr == nullptr || row_idx == nullptr) return kError;
  // n + 1 in size_t: n may be INT_MAX.
  const std::size_t cols = static_cast<std::size_t>(n) + 1;
  const std::size_t entries = static_cast<std::size_t>(nnz);
  CscMatrix m;
  m.n = static_cast<std::uint64_t>(n);
  m.col_ptr.resize(cols);
  std::transform(col_ptr, col_ptr + cols, m.col_ptr.begin(), widen);
  m.row_idx.resize(entries);
  std::transform(row_idx, row_idx + entries, m.row_idx.begin(), widen);
  m.values.assign(entries, 0.0);
  // A buffer with an address even when it holds nothing; moving the matrix keeps it.
  if (entries == 0) m.values.reserve(1);
  if (!CscMatrix::validate(m)) return kError;
  h.pattern = std::move(m);
  forget_factor(h);
  return kOk;
}

double* values_ptr(CapiHandle& h) noexcept {
  return h.pattern ? h.pattern->values.data() : nullptr;
}

int factor(CapiHandle& h, int check, int expected_neg) {
  if (!h.pattern) return kError;
  const bool trace = factor_trace_on();
  const auto start = std::chrono::steady_clock::now();
  const FactorStatus status = h.solver.factor_inner(*h.pattern, std::nullopt, std::nullopt);
  // Traced before the status is mapped: the line times the factorization alone and describes the
  // factor the Solver holds after it (for values that are not finite, the earlier factor, which
  // the mapping then drops).
  if (trace) print_trace(h, millis_since(start), status);
  return record_status(h, status, check, expected_neg);
}

void forget_factor(CapiHandle& h) noexcept {
  h.num_neg = kUnknownNegatives;
  h.solver.invalidate_factors();
}

int solve(CapiHandle& h, int nrhs, double* x) {
  if (nrhs <= 0 || x == nullptr || !h.pattern) return kError;
  const std::size_t rhs = static_cast<std::size_t>(nrhs);
  // n and nrhs are below 2^31, so the product fits.
  const std::span<const double> b(x, static_cast<std::size_t>(h.pattern->n) * rhs);
  // Refinement computes its residuals with the handle's current values.
  Result<std::vector<double>> solution =
      refinement_on() ? solve_refined_into(h.solver, *h.pattern, b, rhs, kRefineSteps)
                      : h.solver.solve_multi(b, rhs);
  if (!solution || solution->size() != b.size()) return kError;
  std::copy(solution->begin(), solution->end(), x);
  return kOk;
}

double max_pivot(const CapiHandle& h) { return h.solver.max_pivot_magnitude().value_or(kNoPivot); }

double min_pivot(const CapiHandle& h) { return h.solver.min_pivot_magnitude().value_or(kNoPivot); }

}  // namespace kelvo::capi
