// The nine exported functions: pointer checks and the boundary that no failure crosses.
//
// Each function catches everything an operation may throw (a stop on a broken internal
// precondition, an allocation that fails for a right-hand side or a pattern too large) and returns
// its error value instead. The one exception let through is the forced unwinding of a thread that
// is being cancelled: swallowing it aborts the process, and so would a `noexcept` on these
// functions, which is why they carry none although nothing else ever leaves them.
#include <cxxabi.h>

#include <memory>

#include "capi/handle.hpp"
#include "kelvo/kelvo.h"

// The opaque type of the C header is the handle itself.
struct kelvo_handle : kelvo::capi::CapiHandle {
  using CapiHandle::CapiHandle;
};

namespace {

namespace capi = kelvo::capi;

/// Runs `work`; any failure but a thread's cancellation runs `recover` and gives `on_failure`.
template <typename R, typename Work, typename Recover>
R guarded(R on_failure, Work&& work, Recover&& recover) {
  try {
    return work();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    recover();
    return on_failure;
  }
}

template <typename R, typename Work>
R guarded(R on_failure, Work&& work) {
  return guarded(on_failure, work, [] {});
}

}  // namespace

#define KELVO_EXPORT extern "C" __attribute__((visibility("default")))

KELVO_EXPORT kelvo_handle* kelvo_new(void) {
  return guarded<kelvo_handle*>(nullptr, [] {
    return std::make_unique<kelvo_handle>(capi::solver_from_environment()).release();
  });
}

KELVO_EXPORT int kelvo_set_structure(kelvo_handle* h, int n, int nnz, const int* col_ptr,
                                     const int* row_idx) {
  if (h == nullptr) return capi::kError;
  return guarded(capi::kError, [&] { return capi::set_structure(*h, n, nnz, col_ptr, row_idx); });
}

KELVO_EXPORT double* kelvo_values_ptr(kelvo_handle* h) {
  return h == nullptr ? nullptr : capi::values_ptr(*h);
}

KELVO_EXPORT int kelvo_factor(kelvo_handle* h, int check, int expected_neg) {
  if (h == nullptr) return capi::kError;
  // A factorization that failed half-way leaves no factor to solve with.
  return guarded(
      capi::kError, [&] { return capi::factor(*h, check, expected_neg); },
      [&] { capi::forget_factor(*h); });
}

KELVO_EXPORT int kelvo_solve(kelvo_handle* h, int nrhs, double* x) {
  if (h == nullptr) return capi::kError;
  return guarded(capi::kError, [&] { return capi::solve(*h, nrhs, x); });
}

KELVO_EXPORT int kelvo_num_neg(const kelvo_handle* h) {
  return h == nullptr ? capi::kUnknownNegatives : h->num_neg;
}

KELVO_EXPORT double kelvo_max_pivot(const kelvo_handle* h) {
  if (h == nullptr) return capi::kNoPivot;
  return guarded(capi::kNoPivot, [&] { return capi::max_pivot(*h); });
}

KELVO_EXPORT double kelvo_min_pivot(const kelvo_handle* h) {
  if (h == nullptr) return capi::kNoPivot;
  return guarded(capi::kNoPivot, [&] { return capi::min_pivot(*h); });
}

KELVO_EXPORT void kelvo_free(kelvo_handle* h) {
  // Releasing never fails in practice; if it did, the host would still return normally.
  guarded(0, [&] {
    std::unique_ptr<kelvo_handle> owned(h);
    return 0;
  });
}
