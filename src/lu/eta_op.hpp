// One step of a product-form column replacement, shared by both LU engines.
//
// The engines keep each update as a list of these steps over a dense vector indexed by factor
// positions. A forward solve replays the lists in the order they were made; a transposed solve
// replays them from the last to the first, each step transposed.
#pragma once

#include <cstdint>

namespace kelvo {

/// `kind` of a step that swaps entries i and j.
inline constexpr std::uint32_t kEtaSwap = 1;
/// `kind` of a step that subtracts `value` times entry j from entry i (any kind but 1 acts so).
inline constexpr std::uint32_t kEtaEliminate = 0;

struct EtaOp {
  /// `kEtaSwap`, or `kEtaEliminate` (any other value acts as an elimination).
  std::uint32_t kind = kEtaEliminate;
  /// The entry written.
  std::uint64_t i = 0;
  /// The entry read (swapped with i for a swap).
  std::uint64_t j = 0;
  /// The multiplier of an elimination; unused by a swap.
  double value = 0.0;
};

/// x[i] -= value·x[j], or the swap of x[i] and x[j]. The caller guarantees both in range.
template <typename Vec>
inline void apply_eta(const EtaOp& op, Vec& x) {
  if (op.kind == kEtaSwap) {
    const double t = x[op.i];
    x[op.i] = x[op.j];
    x[op.j] = t;
  } else {
    x[op.i] -= op.value * x[op.j];
  }
}

/// The transposed step: the swap, or x[j] -= value·x[i].
template <typename Vec>
inline void apply_eta_transposed(const EtaOp& op, Vec& x) {
  if (op.kind == kEtaSwap) {
    const double t = x[op.i];
    x[op.i] = x[op.j];
    x[op.j] = t;
  } else {
    x[op.j] -= op.value * x[op.i];
  }
}

}  // namespace kelvo
