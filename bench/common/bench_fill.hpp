// Fill of an ordering, measured with the library's own tree algorithms: the nested-dissection
// benchmarks compare orderings by the column counts of L they lead to.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ordering/column_counts.hpp"
#include "ordering/etree.hpp"
#include "ordering/tree_workspace.hpp"
#include "sparse/csc_matrix.hpp"

namespace kelvo::bench {

/// The stored entries of each column of L, diagonal included, for `pattern` in the order `perm`
/// (position → vertex, a permutation of 0 … n−1).
inline std::vector<std::uint64_t> column_counts_in_order(const SymmetricPattern& pattern,
                                                         std::span<const std::int32_t> perm) {
  const std::uint64_t n = pattern.n;
  std::vector<std::uint64_t> p(n), inv(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    p[k] = static_cast<std::uint64_t>(perm[k]);
    inv[p[k]] = k;
  }
  EliminationTree tree;
  TreeWorkspace ws = TreeWorkspace::for_order(n);
  elimination_tree_permuted_into(pattern, p, tree, ws);
  std::vector<std::uint64_t> counts;
  col_counts_permuted_into(pattern, p, inv, tree, counts, ws);
  return counts;
}

}  // namespace kelvo::bench
