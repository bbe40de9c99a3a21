// How well a stored symmetric scaling vector still serves a matrix.
//
// `value_bound` describes S·A·S when a scaling vector is stored (which diagonal entries exist, how
// strongly the off-diagonal entries dominate them, how large the scaled diagonal is);
// `scaled_dominance_stats` measures the same for new values under the stored vector and diagonal
// mask. The Solver compares the two to decide whether a cached MC64 vector may be re-used for a
// new factorization of the same pattern without running the matching again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sparse/csc_matrix.hpp"

namespace kelvo {

struct DominanceStats {
  /// Largest dominance ratio over the masked rows (0 when none is masked).
  double max_ratio = 0.0;
  /// Masked rows whose ratio exceeds 1.
  std::uint64_t count_above_one = 0;
  /// Smallest scaled diagonal magnitude over the masked rows (0 when none is masked).
  double min_diag = 0.0;
  /// Mean scaled diagonal magnitude over the masked rows (0 when none is masked).
  double mean_diag = 0.0;
};

struct ValueBound {
  /// One byte per column: 1 when its first stored diagonal entry is non-zero (NaN counts), else 0.
  std::vector<std::uint8_t> diag_mask;
  /// max(1, largest dominance ratio over the masked rows).
  double bound = 1.0;
  /// Masked rows whose ratio exceeds 1.
  std::uint64_t count_above_one = 0;
  /// Mean scaled diagonal magnitude over the masked rows (0 when none).
  double mean_diag = 0.0;
  /// Smallest scaled diagonal magnitude over the masked rows (0 when none).
  double min_diag = 0.0;
};

/// The statistics of S·A·S for a stored vector s. An s whose length is not n gives the neutral
/// record (bound 1, statistics 0) with the mask still built. Never fails.
ValueBound value_bound(const CscMatrix& matrix, std::span<const double> s);

/// Dominance statistics of S·A·S over the rows whose mask byte is non-zero. The caller
/// guarantees that s and mask have at least n entries.
DominanceStats scaled_dominance_stats(const CscMatrix& matrix, std::span<const double> s,
                                      std::span<const std::uint8_t> mask);

}  // namespace kelvo
