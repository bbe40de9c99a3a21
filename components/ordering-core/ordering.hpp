// What every fill-reducing ordering returns: a permutation with its time and statistics, or an
// `OrderingError`.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "base/uninit_allocator.hpp"
#include "ordering-core/graph_view.hpp"
#include "ordering-core/ordering_error.hpp"

namespace kelvo::ordering_core {

template <typename T>
using OrderingExpected = std::expected<T, OrderingError>;

/// The storage of an ordering's workspace, in 64-bit words. An ordering that is asked to hands it
/// back when it is done (emptied, its capacity kept): on a large graph its pages have been faulted
/// in, and a caller that needs an array of that order of size spares the faults of fresh memory.
using WorkspaceStorage = std::vector<std::uint64_t, base::UninitAllocator<std::uint64_t>>;

/// What a minimum-degree ordering leaves behind for a caller that asks for it.
struct SpentWorkspace {
  /// The workspace's storage, empty, its capacity kept.
  WorkspaceStorage storage;
  /// The sum over the elimination's pivots of their front sizes (pivot and external degree): the
  /// row count of all fronts of a multifrontal factorization in this order, before any merging.
  std::uint64_t front_rows = 0;
};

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
