// The read-only snapshot of a stored numeric factor that Solver.factors() returns.
#pragma once

#include <cstdint>
#include <vector>

#include "numeric/numeric_factor.hpp"

namespace kelvo::py {

/// L, D, the final pivot order and the scaling of one factor, all by position in the final pivot
/// order except `scaling` (by original index). It holds copies: it outlives the Solver and is not
/// changed by later factorizations.
struct FactorsSnapshot {
  /// Position → original index.
  std::vector<std::uint64_t> perm;
  /// Original index → position.
  std::vector<std::uint64_t> perm_inv;
  /// n scale factors by original index; all ones when the factor applied no scaling.
  std::vector<double> scaling;
  /// n + 1 column offsets of L.
  std::vector<std::uint64_t> l_indptr;
  /// Row positions of L's stored entries, the unit diagonal first in each column.
  std::vector<std::uint64_t> l_indices;
  std::vector<double> l_data;
  /// D's diagonal by position.
  std::vector<double> d_diag;
  /// Entry e non-zero: a 2×2 block on positions e and e + 1.
  std::vector<double> d_subdiag;
  /// The produced name of the ordering the analysis used ("amd", "metis", …).
  const char* ordering = "amd";
  std::uint64_t n = 0;
  /// Stored entries of L with D's diagonal.
  std::uint64_t nnz = 0;
  bool needs_refinement = false;
};

FactorsSnapshot factors_snapshot(const NumericFactor& factor);

}  // namespace kelvo::py
