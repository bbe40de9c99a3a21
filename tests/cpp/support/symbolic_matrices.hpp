// Matrices for the symbolic-analysis tests: a pattern turned into a matrix, structured families
// (tridiagonal, arrow, 2x2 swap blocks) and random systems with zero-diagonal blocks where a
// matching forms 2x2 pairs.
#pragma once

#include <cstdint>
#include <vector>

#include "sparse/csc_matrix.hpp"
#include "support/etree_patterns.hpp"

namespace kelvo::test {

/// A lower-triangle matrix with the given full pattern; diagonal entries get `diag` (and are left
/// out when `diag` is 0), off-diagonal entries 1 + (i + j) % 3.
inline CscMatrix matrix_from_pattern(const SymmetricPattern& p, double diag = 4.0) {
  CscMatrix m;
  m.n = p.n;
  m.col_ptr.push_back(0);
  for (std::uint64_t j = 0; j < p.n; ++j) {
    for (std::uint64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
      const std::uint64_t i = p.row_idx[k];
      if (i < j || (i == j && diag == 0.0)) continue;
      m.row_idx.push_back(i);
      m.values.push_back(i == j ? diag : 1.0 + static_cast<double>((i + j) % 3));
    }
    m.col_ptr.push_back(m.row_idx.size());
  }
  return m;
}

/// The matrix of an undirected graph (see matrix_from_pattern).
inline CscMatrix matrix_from_edges(std::uint64_t n, const Edges& edges, double diag = 4.0) {
  return matrix_from_pattern(pattern_from_edges(n, edges), diag);
}

/// Tridiagonal of order n (a path).
inline CscMatrix tridiagonal(std::uint64_t n) {
  Edges e;
  for (std::uint64_t v = 1; v < n; ++v) e.emplace_back(v - 1, v);
  return matrix_from_edges(n, e);
}

/// A random symmetric matrix with zero diagonal on a random set of variables, each of which is
/// joined to a partner by a large entry, so that a maximum-product matching pairs them.
inline CscMatrix random_paired_matrix(std::uint64_t seed, std::uint64_t max_n = 50) {
  SplitMix rng{seed};
  const std::uint64_t n = 2 + rng.below(max_n - 1);
  std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
  for (std::uint64_t j = 0; j < n; ++j) a[j][j] = 1.0;
  const double density = 0.05 + 0.2 * rng.unit();
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < i; ++j) {
      if (rng.unit() < density) a[i][j] = 0.5;
    }
  }
  // Zero-diagonal pairs (2k, 2k+1) joined by a large entry, for a random half of the k.
  for (std::uint64_t k = 0; 2 * k + 1 < n; ++k) {
    if (rng.below(2) == 0) continue;
    a[2 * k][2 * k] = 0.0;
    a[2 * k + 1][2 * k + 1] = 0.0;
    a[2 * k + 1][2 * k] = 100.0;
  }
  CscMatrix m;
  m.n = n;
  m.col_ptr.push_back(0);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = j; i < n; ++i) {
      if (a[i][j] != 0.0) {
        m.row_idx.push_back(i);
        m.values.push_back(a[i][j]);
      }
    }
    m.col_ptr.push_back(m.row_idx.size());
  }
  return m;
}

}  // namespace kelvo::test
