// The C++ face of kelvo's symmetric indefinite solver: include this header (and kelvo/matrix.hpp
// for building and reading matrices) and nothing below it.
//
//   kelvo::Solver solver(kelvo::SolverOptions::defaults(), kelvo::SymbolicOptions{});
//   kelvo::FactorStatus status = solver.factor(a);        // again and again with new values
//   std::optional<kelvo::Inertia> inertia = solver.inertia();
//   std::optional<kelvo::FactorStats> stats = solver.last_factor_stats();
//
// It gives the `Solver` with its settings (`SolverOptions`, `SymbolicOptions`, `OrderingMethod`,
// `ScalingStrategy`), the outcomes of a factorization (`FactorStatus`, `Inertia`, `CoreError`),
// the records a caller reads (`FactorStats` with `OrderingInfo` and `ScalingInfo`,
// `ProfileReport`, `SymbolicProfileReport`, the stored `NumericFactor`) and the pattern
// fingerprint. The factorization runs on the Solver's own pool when `parallel` is on, and on the
// calling thread otherwise; never on the thread library's global pool.
#pragma once

#include "error.hpp"                        // IWYU pragma: export
#include "numeric/factor_stats.hpp"         // IWYU pragma: export
#include "numeric/factor_status.hpp"        // IWYU pragma: export
#include "numeric/inertia.hpp"              // IWYU pragma: export
#include "numeric/numeric_factor.hpp"       // IWYU pragma: export
#include "numeric/pattern_fingerprint.hpp"  // IWYU pragma: export
#include "numeric/profile.hpp"              // IWYU pragma: export
#include "numeric/solver.hpp"               // IWYU pragma: export
#include "numeric/solver_options.hpp"       // IWYU pragma: export
#include "ordering/ordering_method.hpp"     // IWYU pragma: export
#include "scaling/scaling_types.hpp"        // IWYU pragma: export
#include "symbolic/stage_timings.hpp"       // IWYU pragma: export
#include "symbolic/symbolic_types.hpp"      // IWYU pragma: export
