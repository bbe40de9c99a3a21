// The symmetric scaling S = diag(s) with which the numeric factorization works on S·A·S: the
// caller's choice (`ScalingStrategy`), what a scaling method computes (`ScalingResult`) and what
// the scaling stage did (`ScalingOutcome`, stored with the factor and shown to Python by its kind
// text).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

/// The caller's scaling choice. `External` carries the caller's vector, used unchanged (it must
/// have n entries); the other kinds carry nothing.
struct ScalingStrategy {
  enum class Kind : std::uint8_t {
    /// Iterative symmetric infinity-norm equilibration.
    InfNorm,
    /// Symmetric scaling from an MC64 maximum-product matching.
    Mc64Symmetric,
    /// No scaling: every factor 1.
    Identity,
    /// A vector given by the caller.
    External,
    /// The automatic choice.
    Auto,
  };
  Kind kind = Kind::Auto;
  /// The caller's factors, for `External` only.
  std::vector<double> external;

  static ScalingStrategy of(Kind kind) { return ScalingStrategy{kind, {}}; }
  static ScalingStrategy from_vector(std::vector<double> factors) {
    return ScalingStrategy{Kind::External, std::move(factors)};
  }
};

/// The debugging text of a strategy: its kind's name ("InfNorm", "Mc64Symmetric", "Identity",
/// "Auto"), for `External` followed by the vector in parentheses ("External([1.0, 0.5])").
std::string debug_text(const ScalingStrategy& strategy);

/// Why `Auto` kept the inf-norm vector after trying MC64.
enum class Mc64FallbackReason : std::uint8_t {
  InfNormSpreadAcceptable,
  Mc64WorseThanInfnorm,
  Mc64ScalingDegenerate,
};

/// "inf_norm_spread_acceptable", "mc64_worse_than_infnorm" or "mc64_scaling_degenerate".
std::string_view reason_text(Mc64FallbackReason reason) noexcept;

/// What the scaling stage did. `n_unmatched` is meaningful for `PartialSingular` only and
/// `reason` for `Mc64FallbackToInfnorm` only; the factories leave the other field at its default.
struct ScalingOutcome {
  enum class Kind : std::uint8_t {
    /// The requested (or automatically chosen) method's vector was applied.
    Applied,
    /// MC64 left `n_unmatched` variables unmatched; their factors are 1.
    PartialSingular,
    /// `Auto` tried MC64 and kept the inf-norm vector, for `reason`.
    Mc64FallbackToInfnorm,
    /// `Identity`: all factors are 1.
    NotApplied,
  };
  Kind kind = Kind::Applied;
  std::uint64_t n_unmatched = 0;
  Mc64FallbackReason reason = Mc64FallbackReason::InfNormSpreadAcceptable;

  static ScalingOutcome applied() { return {Kind::Applied, 0, {}}; }
  static ScalingOutcome partial_singular(std::uint64_t n_unmatched) {
    return {Kind::PartialSingular, n_unmatched, {}};
  }
  static ScalingOutcome mc64_fallback_to_infnorm(Mc64FallbackReason reason) {
    return {Kind::Mc64FallbackToInfnorm, 0, reason};
  }
  static ScalingOutcome not_applied() { return {Kind::NotApplied, 0, {}}; }

  friend bool operator==(const ScalingOutcome&, const ScalingOutcome&) = default;
};

/// "applied", "partial_singular", "mc64_fallback_to_infnorm" or "not_applied".
std::string_view kind_text(ScalingOutcome::Kind kind) noexcept;

/// What every scaling method returns.
struct ScalingResult {
  /// n factors; entry i scales row and column i of A.
  std::vector<double> scaling;
  /// What the scaling stage did.
  ScalingOutcome outcome;
};

}  // namespace kelvo
