// The texts by which scaling outcomes and fallback reasons are reported.
#include "scaling/scaling_types.hpp"

#include "base/format.hpp"

namespace kelvo {

std::string debug_text(const ScalingStrategy& strategy) {
  switch (strategy.kind) {
    case ScalingStrategy::Kind::InfNorm: return "InfNorm";
    case ScalingStrategy::Kind::Mc64Symmetric: return "Mc64Symmetric";
    case ScalingStrategy::Kind::Identity: return "Identity";
    case ScalingStrategy::Kind::Auto: return "Auto";
    // External leaves the switch because its text depends on the vector; the other kinds return
    // fixed names and ignore `external`.
    case ScalingStrategy::Kind::External: break;
  }
  std::string out = "External([";
  for (std::size_t i = 0; i < strategy.external.size(); ++i) {
    // The separator precedes every factor but the first, so none trails, and an empty vector gives
    // "External([])".
    if (i > 0) out += ", ";
    base::append_debug(out, strategy.external[i]);
  }
  out += "])";
  return out;
}

// The view refers to a string literal, so it stays valid for the whole program and nothing is
// allocated.
std::string_view reason_text(Mc64FallbackReason reason) noexcept {
  switch (reason) {
    case Mc64FallbackReason::InfNormSpreadAcceptable: return "inf_norm_spread_acceptable";
    case Mc64FallbackReason::Mc64WorseThanInfnorm: return "mc64_worse_than_infnorm";
    case Mc64FallbackReason::Mc64ScalingDegenerate: return "mc64_scaling_degenerate";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; without this
  // return, running off the end would be undefined behaviour.
  return "mc64_scaling_degenerate";
}

std::string_view kind_text(ScalingOutcome::Kind kind) noexcept {
  switch (kind) {
    case ScalingOutcome::Kind::Applied: return "applied";
    case ScalingOutcome::Kind::PartialSingular: return "partial_singular";
    case ScalingOutcome::Kind::Mc64FallbackToInfnorm: return "mc64_fallback_to_infnorm";
    case ScalingOutcome::Kind::NotApplied: return "not_applied";
  }
  // As in reason_text, this covers a value that matches no enumerator.
  return "not_applied";
}

}  // namespace kelvo
