/*
 * Tests the numeric settings of an LU record in a fixed order and returns at the first one that
 * breaks its rule, so a record with several bad values names only the earliest. The range helpers
 * decide, and the refusal helper builds the message from the field, its rule and the rejected
 * number; the record itself is left unchanged.
 */
#include "lu/lu_params.hpp"

#include <cmath>

#include "base/format.hpp"

namespace kelvo {

namespace {

// Each test below is written as "value inside the range", so that NaN (for which every comparison
// is false) is refused by all of them.
bool in_open_closed_unit(double x) { return x > 0.0 && x <= 1.0; }
bool in_closed_open_unit(double x) { return x >= 0.0 && x < 1.0; }
bool in_closed_unit(double x) { return x >= 0.0 && x <= 1.0; }

std::unexpected<CoreError> refuse(const char* field, const char* rule, double got) {
  return fail(CoreError::invalid_input(base::cat("LuParams::", field, rule, got)));
}

}  // namespace

Result<void> LuParams::validate() const {
  if (!in_open_closed_unit(pivot_threshold)) {
    return refuse("pivot_threshold", " must be in (0, 1], got ", pivot_threshold);
  }
  if (!in_open_closed_unit(markowitz_threshold)) {
    return refuse("markowitz_threshold", " must be in (0, 1], got ", markowitz_threshold);
  }
  if (markowitz_max_search == 0) {
    return fail(CoreError::invalid_input("LuParams::markowitz_max_search must be >= 1"));
  }
  // Zero is allowed, and then only an exact zero counts as a zero pivot; 1 is refused because even
  // an entry equal to the reference magnitude would count as zero.
  if (!in_closed_open_unit(zero_pivot_tol)) {
    return refuse("zero_pivot_tol", " must be in [0, 1), got ", zero_pivot_tol);
  }
  if (!(max_growth > 1.0)) {
    return refuse("max_growth", " must be > 1.0 (finite or +inf), got ", max_growth);
  }
  if (!(std::isfinite(refine_tol) && refine_tol > 0.0)) {
    return refuse("refine_tol", " must be finite and > 0, got ", refine_tol);
  }
  if (!in_closed_unit(hyper_sparse_max_density)) {
    return refuse("hyper_sparse_max_density", " must be in [0, 1], got ", hyper_sparse_max_density);
  }
  if (!in_closed_unit(sparse_rhs_max_density)) {
    return refuse("sparse_rhs_max_density", " must be in [0, 1], got ", sparse_rhs_max_density);
  }
  return {};
}

}  // namespace kelvo
