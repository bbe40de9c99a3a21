// What a Solver reports about its last factorization: the factor statistics with the ordering and
// scaling details. The records are built anew from the Solver's stored state at each request;
// the Python module shows them field by field under the same names.
#pragma once

#include <cstdint>
#include <optional>

#include "numeric/inertia.hpp"
#include "ordering/ordering_method.hpp"
#include "scaling/scaling_types.hpp"
#include "symbolic/symbolic_types.hpp"

namespace kelvo {

struct OrderingInfo {
  /// The ordering the Solver asks every analysis for.
  OrderingMethod requested = OrderingKind::Auto;
  /// The ordering the cached analysis resolved and ran (never Auto or AutoRace).
  OrderingMethod used = OrderingKind::Amd;
  /// The preprocessing the cached analysis applied: None or LdltCompress.
  OrderingPreprocess preprocess = OrderingPreprocess::None;
  /// The pivot-ratio retry forced the preprocessing for this pattern.
  bool escalated = false;
  /// The last factorization re-used the cached analysis.
  bool pattern_reused = false;
  /// Supernodes of the cached analysis.
  std::uint64_t n_supernodes = 0;
  /// Largest front (rows) of the cached analysis; 0 without supernodes.
  std::uint64_t max_front_rows = 0;
};

struct ScalingInfo {
  /// What the scaling stage did.
  ScalingOutcome::Kind kind = ScalingOutcome::Kind::Applied;
  /// Variables the matching left unmatched; present for `PartialSingular` only.
  std::optional<std::uint64_t> n_unmatched;
  /// Why inf-norm scaling was kept; present for `Mc64FallbackToInfnorm` only.
  std::optional<Mc64FallbackReason> reason;
};

struct FactorStats {
  OrderingInfo ordering_info;
  ScalingInfo scaling_info;
  /// Stored entries of the matrix factored.
  std::uint64_t nnz_a = 0;
  /// Stored entries of L with D's diagonal.
  std::uint64_t nnz_l = 0;
  /// nnz_l / nnz_a; 0 when nnz_a is 0.
  double fill_ratio = 0.0;
  /// Inertia of the stored factor.
  Inertia inertia;
  /// Smallest pivot magnitude of D; 0 without pivots.
  double min_abs_pivot = 0.0;
  /// Largest pivot magnitude of D; 0 without pivots.
  double max_abs_pivot = 0.0;
  /// Pivots of all fronts perturbed or taken although tiny: 1×1 pivots raised to the static
  /// pivot or by the `Replace` zero-pivot policy, 2×2 blocks whose diagonal the static pivot
  /// shifted, and 1×1 pivots at or below `small_pivot_tol` accepted after a rook rescue.
  std::uint64_t n_tiny = 0;
  /// Supernodes factored with the cascade break.
  std::uint64_t n_cascade_break_nodes = 0;
  /// 1×1 pivots of all fronts accepted although they failed the threshold test.
  std::uint64_t n_threshold_fail_accepts = 0;
  /// The last factorization re-used the cached analysis.
  bool pattern_reused = false;
};

/// The report record of a scaling outcome.
ScalingInfo scaling_info_of(const ScalingOutcome& outcome);

}  // namespace kelvo
