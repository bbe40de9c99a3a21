// The result of the first phase of the symbolic analysis, handed whole to `finish_symbolic`.
//
// The first phase orders the matrix, builds the elimination tree and column counts in the final
// numbering and optionally renumbers for supernode merging; everything intermediate is dropped and
// only what the second phase needs survives here.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ordering/etree.hpp"
#include "ordering/ordering_method.hpp"
#include "scaling/mc64.hpp"
#include "sparse/csc_matrix.hpp"
#include "symbolic/stage_timings.hpp"
#include "symbolic/supernodes.hpp"
#include "symbolic/symbolic_types.hpp"

namespace kelvo {

/// The predicted factor size is this multiple of the exact nonzero count of L.
inline constexpr double kFactorSlack = 1.2;

struct SymbolicPipelineResult {
  /// The options the phase ran with, `renumber` replaced by the decision taken; shares `profile`.
  SymbolicOptions options;
  /// Elimination-tree parent of every column in the final numbering.
  EliminationTree etree;
  /// When the phase began; present only when profiling.
  std::optional<MonotonicTime> start;
  /// Final permutation: position to matrix index (n entries).
  std::vector<std::uint64_t> perm;
  /// Its inverse: matrix index to position (n entries).
  std::vector<std::uint64_t> perm_inv;
  /// The full symmetric pattern permuted by `perm`.
  SymmetricPattern pattern;
  /// Nonzeros of each column of L in the final numbering, diagonal included (n entries).
  std::vector<std::uint64_t> col_counts;
  /// The matching of the pairing preprocessing, when it ran.
  std::optional<Mc64Matching> mc64;
  /// The ordering actually used (never Auto or AutoRace).
  OrderingMethod ordering = OrderingKind::Amd;
  /// The matrix dimension.
  std::uint64_t n = 0;
  /// ⌊1.2 × Σ col_counts⌋, saturated.
  std::uint64_t factor_nnz_estimate = 0;
  /// Always kFactorSlack.
  double factor_slack = kFactorSlack;
  /// The pairing preprocessing ran.
  bool preprocessed = false;
  /// The fundamental supernodes of `etree` and `col_counts` when the renumbering ran (found
  /// before it, renamed when it moved columns; the second phase reuses them); absent otherwise.
  std::optional<FundamentalSupernodes> fundamental;
  /// Memory for the static rows (empty, with capacity) when the ordering's spent workspace was
  /// kept for them; no capacity otherwise.
  PatternRows static_rows_storage;
};

/// ⌊slack × Σ counts⌋ in double precision, saturated at the largest unsigned 64-bit value.
std::uint64_t factor_nnz_estimate(std::span<const std::uint64_t> col_counts);

}  // namespace kelvo
