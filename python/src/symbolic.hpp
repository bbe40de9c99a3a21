// The read-only snapshot of a symbolic analysis that `analyze` returns and Solver.symbolic() shows.
#pragma once

#include <cstdint>
#include <vector>

#include "symbolic/analysis.hpp"

namespace kelvo::py {

struct SymbolicSnapshot {
  /// New index → original index.
  std::vector<std::uint64_t> perm;
  /// Original index → new index.
  std::vector<std::uint64_t> perm_inv;
  /// Nonzeros of each column of L, in the permuted order.
  std::vector<std::uint64_t> col_counts;
  /// Elimination-tree parent of each permuted column, -1 for a root.
  std::vector<std::int64_t> etree_parent;
  /// The produced name of the ordering the analysis used ("amd", "metis", …).
  const char* ordering = "amd";
  std::uint64_t n = 0;
  std::uint64_t num_supernodes = 0;
  std::uint64_t factor_nnz_estimate = 0;
  double factor_slack = 0.0;
  std::uint64_t peak_contrib_bytes = 0;
};

/// Copies what the snapshot shows out of `analysis`.
SymbolicSnapshot symbolic_snapshot(const SymbolicAnalysis& analysis);

}  // namespace kelvo::py
