// Runs one matrix through every numeric driver the library has (the dense fast path, the
// sequential supernodal driver and the task-tree driver on a pool), for the tests that feed the
// factorization hostile values.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "numeric/factorize.hpp"
#include "numeric/factorize_parallel.hpp"
#include "numeric/thread_pool.hpp"
#include "support/scoped_env.hpp"
#include "symbolic/pipeline.hpp"

namespace kelvo::test {

enum class Driver { Dense, Sequential, Parallel };

inline const char* driver_name(Driver d) {
  switch (d) {
    case Driver::Dense: return "dense";
    case Driver::Sequential: return "sequential";
    case Driver::Parallel: return "parallel";
  }
  return "?";
}

/// Factors `a` with one driver. The task-tree driver runs on a pool of `threads` with every
/// branching child a task of its own, so that even small trees are factored by tasks.
inline Result<NumericFactor> factor_with(Driver d, const CscMatrix& a,
                                         const SymbolicAnalysis& analysis,
                                         const SolverOptions& options, std::size_t threads = 3) {
  NumericWorkspace ws;
  switch (d) {
    case Driver::Dense: return dense_fast_factor(a, options, ws);
    case Driver::Sequential: return factorize_sequential(a, analysis, options, ws);
    case Driver::Parallel: {
      ScopedEnv seeds("KELVO_PAR_MIN_SEEDS", "0");
      ScopedEnv cutoff("KELVO_PAR_TASK_MIN_FLOPS", "0");
      ThreadPool pool(threads);
      return pool.execute([&] { return factorize_parallel(a, analysis, options, ws); });
    }
  }
  return fail(CoreError::invalid_input("unknown driver"));
}

/// The first entry of D (diagonal or 2×2 off-diagonal) that is not finite, as text; empty when
/// every pivot is finite.
inline std::string non_finite_pivot(const NumericFactor& f) {
  for (std::size_t s = 0; s < f.supernodes.size(); ++s) {
    const FrontFactor& fr = f.supernodes[s].front;
    for (std::uint64_t l = 0; l < fr.nelim; ++l) {
      if (!std::isfinite(fr.d_diag[l]) || !std::isfinite(fr.d_subdiag[l])) {
        return "supernode " + std::to_string(s) + " pivot " + std::to_string(l);
      }
    }
  }
  return {};
}

}  // namespace kelvo::test
