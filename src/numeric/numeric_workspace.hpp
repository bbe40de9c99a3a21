// The scratch space of the numeric factorization and the update one supernode passes to its parent.
//
// A `NumericWorkspace` is owned by the Solver and lent to every factorization; only allocations
// survive from one call to the next. `row_map` and `marks` are per-position arrays that stay in
// their neutral state (all absent, all zero) between supernodes, so that a supernode touches and
// resets only the entries of its own front.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "dense/front/front_types.hpp"

namespace kelvo {

/// The absent entry of `row_map`.
inline constexpr std::uint64_t kNoLocalRow = std::numeric_limits<std::uint64_t>::max();

/// The Schur complement a supernode leaves for its parent.
struct ContributionBlock {
  /// `size` factorization positions in the front's final local order: the `n_delayed` delayed
  /// columns first, then the rows that were never fully summed.
  std::vector<std::uint64_t> rows;
  /// size·size column-major values; the lower triangle (i ≥ j at j·size + i) is significant.
  std::vector<double> values;
  /// Order of the block.
  std::uint64_t size = 0;
  /// Leading rows that are fully summed columns delayed by the supernode.
  std::uint64_t n_delayed = 0;
};

struct NumericWorkspace {
  /// One entry per factorization position: the local row in the current front, else kNoLocalRow.
  std::vector<std::uint64_t> row_map;
  /// Storage of the current frontal matrix.
  std::vector<double> front_buffer;
  /// Storage of a front much smaller than `front_buffer`'s current one (see `factor_supernode`).
  std::vector<double> small_front_buffer;
  /// Set by a driver right before a supernode step whose `front_buffer` holds nothing but zeros
  /// (storage just filled with them); the step clears it on entry.
  bool front_buffer_zeroed = false;
  /// Scratch: the delayed columns arriving at the current front.
  std::vector<std::uint64_t> delayed_rows;
  /// Scratch: the current front's rows beyond its own and delayed columns.
  std::vector<std::uint64_t> extra_rows;
  /// Scratch of the assembly of one child block: per block row, the end of the run of rows that
  /// land on consecutive front rows.
  std::vector<std::uint64_t> run_end;
  /// One byte per factorization position, 0 outside the row gathering of a front.
  std::vector<std::uint8_t> marks;
  /// Storage of the dense matrix of the dense fast path.
  std::vector<double> dense_buffer;
  /// Contribution slots of a parallel factorization task; unused by the sequential driver.
  std::vector<std::optional<ContributionBlock>> task_slots;
  /// Lent to every front factorization.
  FrontWorkspace front_ws;
  /// When set, spent storage that the supernode step drops goes here instead of being freed on
  /// the spot: the parallel driver frees large storage on the pool.
  std::function<void(std::vector<double>)> release_storage;
  /// A seam for tests: when set, the sequential driver calls it with the supernode's index right
  /// before each supernode step (a stop thrown from it ends the factorization half-way).
  std::function<void(std::uint64_t)> before_supernode;
};

}  // namespace kelvo
