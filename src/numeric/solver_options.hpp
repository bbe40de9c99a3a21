// The numeric settings record every Solver holds and hands, as a copy, to each factorization.
//
// It begins with the pivoting settings of the dense kernels (it derives from `FrontParams`, so a
// reference to it is a `FrontParams`), followed by the settings of the multifrontal factorization
// and of the Solver. The three builders differ only in a few defaults: the Python constructor
// leaves the cascade break unset, the C handle and the default options (the Python reset) set it.
// Settings that the C handle or the Python keywords take from the environment or the caller are
// filled in by those builders on top of these defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "dense/front/front_types.hpp"
#include "numeric/profile.hpp"
#include "scaling/scaling_types.hpp"
#include "sparse/csc_matrix.hpp"

namespace kelvo {

struct SolverOptions : FrontParams {
  /// When set (whatever its value), a non-root supernode that receives more delayed columns than
  /// its capacity becomes a cascade-break node instead of failing, if delays are allowed.
  std::optional<double> cascade_break_ratio = 0.5;
  /// Replacement magnitude, relative to the scaled matrix norm, of tiny pivots at a cascade-break
  /// supernode; unset makes them exact zeros there.
  std::optional<double> cascade_break_eps = 1e-10;
  /// Least total supernode work (Σ nrow²·ncol) for the parallel driver; unset means 10^7.
  std::optional<std::uint64_t> par_min_flops;
  /// Static pivot relative to the scaled matrix norm; when positive it sets `static_pivot`.
  std::optional<double> static_pivot_rel;
  /// The scaling every supernodal driver hands to the scaling stage.
  ScalingStrategy scaling = ScalingStrategy::of(ScalingStrategy::Kind::Auto);
  /// Where the factorization records its timings; set by the Solver only while profiling.
  /// Copies of the settings share the record.
  NumericProfileHandle profile;
  /// The caller's `fma` keyword; nothing reads it.
  bool fma = false;
  /// Delayed pivots (and cascade breaks) are allowed.
  bool delay_allowed = true;
  /// Every front is factored without pivoting, for quasi-definite matrices.
  bool sqd_mode = false;
  /// Print a warning when the MC64 matching leaves variables unmatched.
  bool partial_singular_warning = false;
  /// Set only in the factorization's working copy: the previous symbolic analysis was re-used.
  bool symbolic_reused = false;

  // The factorization's own switches; no builder changes them.
  /// Keep the permuted matrix of this factorization in `permuted_matrix_cache` for the next one
  /// of the same pattern. Off in every builder; no driver acts on it yet.
  bool cache_permuted_matrix = false;
  /// Take a supernode's front rows from the analysis's static row lists when no delayed column
  /// arrives (true in every builder).
  bool use_static_rows = true;
  /// The kept permuted matrix; empty in every builder.
  std::shared_ptr<const CscMatrix> permuted_matrix_cache;

  /// The default options: what the Python context manager's reset builds.
  static SolverOptions defaults() { return SolverOptions{}; }
  /// The defaults of the Python constructor, before its keywords are applied: no cascade break.
  static SolverOptions python_defaults() {
    SolverOptions o;
    o.cascade_break_ratio.reset();
    o.cascade_break_eps.reset();
    return o;
  }
  /// The defaults of a C handle, before its environment variables are applied.
  static SolverOptions c_handle_defaults() { return SolverOptions{}; }
};

}  // namespace kelvo
