// What every fill-reducing ordering returns: a permutation with its time and statistics, or an
// `OrderingError`.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "ordering-core/graph_view.hpp"
#include "ordering-core/ordering_error.hpp"

namespace kelvo::ordering_core {

template <typename T>
using OrderingExpected = std::expected<T, OrderingError>;

/// The result of an ordering driver. `Stats` is the method's own statistics record (`AmdStats`
/// for the two minimum-degree orderings).
template <typename Stats>
struct OrderingResult {
  /// Wall time of the ordering in whole microseconds of the monotonic clock, truncated.
  std::uint64_t elapsed_us = 0;
  /// Length n: entry k is the vertex placed at position k; every vertex appears exactly once.
  std::vector<std::int32_t> perm;
  /// The method's statistics.
  Stats stats{};
};

}  // namespace kelvo::ordering_core
