// The rook pivot search and rescue: when the diagonal of column k fails the relative threshold
// test, search the eligible columns (alternating between a column and the row of its largest
// entry, at most eight passes) for a 1×1 or 2×2 pivot that satisfies the threshold, and bring it to
// position k (and k+1) by symmetric interchanges. Only when nothing is found does column k go to
// the final 1×1 test with its static pivot, delay and zero-pivot rules.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "dense/front/front_types.hpp"
#include "dense/pivoting/pivot_step.hpp"
#include "error.hpp"

namespace kelvo {

/// The result of the search.
struct RookPivot {
  enum class Kind : std::uint8_t { Pivot1x1 = 0, Pivot2x2 = 1, NoPivot = 2 };
  /// The interchanges that bring the pivot to position k (and k+1), applied in order; slots
  /// beyond `n_swaps` hold (0, 0).
  std::array<std::pair<std::uint64_t, std::uint64_t>, 2> swaps{};
  /// How many of `swaps` are used: 0, 1 or 2.
  std::uint64_t n_swaps = 0;
  Kind kind = Kind::NoPivot;
  friend bool operator==(const RookPivot&, const RookPivot&) = default;
};

/// Searches, reading the front only. A diagonal is taken only when it is non-zero, since u·m can
/// underflow to zero; a 2×2 block only when its determinant is finite.
RookPivot rook_pivot_search(std::span<const double> a, std::uint64_t n, std::uint64_t last,
                            std::uint64_t k, const FrontParams& params);

/// The interchanges that bring position e to k and position r to k+1.
RookPivot rook_swap_plan(std::uint64_t k, std::uint64_t e, std::uint64_t r);

/// The 1×1 decision at column k with the rook rescue: accepts at once when |d| passes the
/// threshold, else runs the search and applies its swaps, else falls back to `accept_1x1`.
/// The swaps go through `deferred` when given (see `sym_swap`).
Result<PivotDecision> accept_1x1_or_rook(std::span<double> a, std::uint64_t n, std::uint64_t last,
                                         std::uint64_t k, double colmax, bool may_delay,
                                         const FrontParams& params, std::span<std::uint64_t> perm,
                                         PivotCounts& counts, DeferredRowSwaps* deferred = nullptr);

}  // namespace kelvo
