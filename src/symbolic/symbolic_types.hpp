// The options of a symbolic analysis and the record of one supernode.
//
// `SymbolicOptions` is owned by the caller and copied freely; copies share the optional stage
// list. `SymbolicSupernode` is what the supernode detection produces and what the numeric
// factorization reads for each front.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "symbolic/stage_timings.hpp"

namespace kelvo {

/// Whether the ordering runs on a pattern compressed by the 2x2 pairs of a matching.
enum class OrderingPreprocess : std::uint8_t {
  /// No preprocessing.
  None,
  /// Order the pattern compressed by the 2x2 pairs of a matching.
  LdltCompress,
  /// Decide per matrix by a trial of both.
  Auto,
};

/// "None", "LdltCompress" or "Auto".
std::string_view debug_text(OrderingPreprocess preprocess) noexcept;

struct SymbolicOptions {
  /// Two supernodes merge (or are prepared for merging by the renumbering) only when both have
  /// fewer than this many columns, unless the chain rule applies.
  std::uint64_t amalgamation_cols = 16;
  /// A leaf supernode whose front has at most this many rows may join a small-leaf group.
  std::uint64_t small_leaf_max_rows = 16;
  /// A leaf supernode with at most this many columns may join a small-leaf group.
  std::uint64_t small_leaf_max_cols = 8;
  /// A small-leaf group's sum of squared front row counts stays at or below this.
  std::uint64_t small_leaf_group_budget = 4096;
  /// Where the stages are recorded; absent unless the caller profiles. Shared by copies.
  std::shared_ptr<StageTimings> profile;
  /// Whether the ordering runs on a pattern compressed by 2x2 pairs.
  OrderingPreprocess preprocess = OrderingPreprocess::Auto;
  /// Whether the renumbering for supernode merging runs; absent means decided per matrix.
  std::optional<bool> renumber;
};

/// A delay capacity not yet computed: unbounded.
inline constexpr std::uint64_t kUnboundedDelayCapacity = std::numeric_limits<std::uint64_t>::max();

struct SymbolicSupernode {
  /// Indices of the child supernodes, increasing, each smaller than this supernode's own index.
  std::vector<std::uint64_t> children;
  /// The first of its columns (factorization positions).
  std::uint64_t first_col = 0;
  /// The number of its columns (pivots): first_col … first_col + ncol − 1.
  std::uint64_t ncol = 0;
  /// The number of rows of its front, its own columns included.
  std::uint64_t nrow = 0;
  /// The most delayed columns it may receive from its descendants.
  std::uint64_t delay_capacity = kUnboundedDelayCapacity;
};

}  // namespace kelvo
