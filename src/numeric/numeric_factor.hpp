// The numeric factor P·S·A·S·Pᵀ = L·D·Lᵀ, held as one factor per supernode, and its accessors.
//
// Every driver (sequential, parallel, dense fast path) ends in a `NumericFactor`. It is never
// changed after it is built; the Solver keeps the last one, the solves read its fields directly,
// and the accessors below give its size, an export of L, D and the final pivot order, the smallest
// eigenvalue of D and the range of pivot magnitudes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dense/front/front_types.hpp"
#include "numeric/inertia.hpp"
#include "ordering/ordering_method.hpp"
#include "scaling/scaling_types.hpp"

namespace kelvo {

/// The factor of one supernode.
struct SupernodeFactor {
  /// `nrow` factorization positions of the front's rows as assembled: own columns ascending, the
  /// delayed columns received, then the remaining rows ascending.
  std::vector<std::uint64_t> rows;
  /// The factored front; its `contrib` is empty (the block moved to the parent).
  FrontFactor front;
  /// First factorization position of the supernode's own columns.
  std::uint64_t first_col = 0;
  /// Fully summed columns offered to the front: own columns plus `n_del_in`.
  std::uint64_t exp_ncol = 0;
  /// Columns eliminated in the front (the front's `nelim`).
  std::uint64_t nelim = 0;
  /// Delayed columns received from the children.
  std::uint64_t n_del_in = 0;
  /// Order of the front (length of `rows`).
  std::uint64_t nrow = 0;
  /// Eliminated pivots counted as positive eigenvalues: the front's `pos`.
  std::uint64_t pos = 0;
  /// Eliminated pivots counted as negative eigenvalues: the front's `neg`.
  std::uint64_t neg = 0;
  /// Eliminated pivots counted as zero eigenvalues: the front's `zero`.
  std::uint64_t zero = 0;
  /// The cascade break was applied to this supernode.
  bool cb = false;

  /// The supernode's share of the factor's inertia: its `pos`, `neg` and `zero`.
  Inertia inertia() const noexcept { return Inertia{pos, neg, zero}; }
};

/// L, D and the final pivot order, by position in the final order.
struct FactorExport {
  std::vector<std::uint64_t> perm;      ///< final position → index in A
  std::vector<std::uint64_t> perm_inv;  ///< index in A → final position
  /// Column pointers of L: [0], then one entry per eliminated pivot.
  std::vector<std::uint64_t> l_indptr;
  /// Final positions of L's stored entries, ascending within a column; unit diagonal included.
  std::vector<std::uint64_t> l_indices;
  std::vector<double> l_data;     ///< their values (diagonal stored as 1.0)
  std::vector<double> d_diag;     ///< D's diagonal by final position
  std::vector<double> d_subdiag;  ///< entry e non-zero: a 2×2 block on positions e and e+1
};

struct NumericFactor {
  /// n entries: factorization position → index in A.
  std::vector<std::uint64_t> perm;
  /// n entries: index in A → factorization position.
  std::vector<std::uint64_t> perm_inv;
  /// One factor per supernode of the analysis (one in the dense fast path), children first.
  std::vector<SupernodeFactor> supernodes;
  /// n factors in the order of A: row and column i of A were multiplied by scaling[i].
  std::vector<double> scaling;
  /// Per supernode the index of its parent; none for a root.
  std::vector<std::optional<std::uint64_t>> parents;
  /// The ordering of the analysis (`Amd` in the dense fast path).
  OrderingMethod ordering = OrderingKind::Amd;
  /// What the scaling stage did.
  ScalingOutcome scaling_outcome;
  /// Order of A.
  std::uint64_t n = 0;
  /// Some supernode's front asked for iterative refinement.
  bool needs_refinement = false;
  /// The supernodes' `inertia()` summed.
  Inertia inertia;

  /// Stored entries of L with D's diagonal: Σ e·(e+1)/2 + max(r−e, 0)·e per supernode.
  std::uint64_t nnz() const;
  /// L, D and the final permutation, supernode by supernode in elimination order.
  FactorExport export_factors() const;
  /// (found, smallest eigenvalue over D's blocks); (false, +inf) without pivots.
  std::pair<bool, double> min_d_eigenvalue() const;
  /// (smallest, largest) pivot magnitude over D's blocks; none without pivots.
  static std::optional<std::pair<double, double>> pivot_range(
      std::span<const SupernodeFactor> supernodes);
};

}  // namespace kelvo
