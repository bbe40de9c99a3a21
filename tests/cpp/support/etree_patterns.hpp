// Generators and brute-force oracles for the elimination-tree, column-count and supernode tests.
//
// The oracle eliminates a dense boolean copy of the pattern column by column, which gives the
// exact structure of the Cholesky factor; parents, column counts and fundamental supernodes follow
// from it by their definitions. Meant for orders up to a few hundred.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <set>
#include <utility>
#include <vector>

#include "ordering/etree.hpp"
#include "sparse/csc_matrix.hpp"
#include "support/splitmix.hpp"

namespace kelvo::test {

using Edges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

/// The full pattern (both triangles, the diagonal included) of an undirected graph.
inline SymmetricPattern pattern_from_edges(std::uint64_t n, const Edges& edges) {
  std::vector<std::set<std::uint64_t>> cols(n);
  for (std::uint64_t j = 0; j < n; ++j) cols[j].insert(j);
  for (const auto& [a, b] : edges) {
    cols[a].insert(b);
    cols[b].insert(a);
  }
  SymmetricPattern p;
  p.n = n;
  p.col_ptr.push_back(0);
  for (const auto& c : cols) {
    p.row_idx.insert(p.row_idx.end(), c.begin(), c.end());
    p.col_ptr.push_back(p.row_idx.size());
  }
  return p;
}

/// The tridiagonal pattern of order n, built directly (fast enough for n = 10^6).
inline SymmetricPattern tridiagonal_pattern(std::uint64_t n) {
  SymmetricPattern p;
  p.n = n;
  p.col_ptr.reserve(n + 1);
  p.row_idx.reserve(3 * n);
  p.col_ptr.push_back(0);
  for (std::uint64_t j = 0; j < n; ++j) {
    if (j > 0) p.row_idx.push_back(j - 1);
    p.row_idx.push_back(j);
    if (j + 1 < n) p.row_idx.push_back(j + 1);
    p.col_ptr.push_back(p.row_idx.size());
  }
  return p;
}

/// A random pattern of one of several shapes, chosen by the seed: sparse random graphs of varied
/// density, disconnected unions of blocks, trees and paths in random numbering, and graphs without
/// edges (a forest of single nodes).
inline SymmetricPattern random_pattern(std::uint64_t seed, std::uint64_t max_n = 60) {
  SplitMix rng{seed};
  const std::uint64_t n = rng.below(max_n + 1);
  Edges edges;
  if (n < 2) return pattern_from_edges(n, edges);
  std::vector<std::uint64_t> label(n);
  std::iota(label.begin(), label.end(), 0);
  for (std::uint64_t i = n - 1; i > 0; --i) std::swap(label[i], label[rng.below(i + 1)]);
  switch (rng.below(5)) {
    case 0: {  // sparse random graph
      const double density = 0.5 * rng.unit() * rng.unit();
      for (std::uint64_t a = 0; a < n; ++a) {
        for (std::uint64_t b = a + 1; b < n; ++b) {
          if (rng.unit() < density) edges.emplace_back(a, b);
        }
      }
      break;
    }
    case 1: {  // disconnected blocks, each randomly filled, vertices relabelled
      std::uint64_t begin = 0;
      while (begin < n) {
        const std::uint64_t end = std::min(n, begin + 1 + rng.below(12));
        for (std::uint64_t a = begin; a < end; ++a) {
          for (std::uint64_t b = a + 1; b < end; ++b) {
            if (rng.below(3) != 0) edges.emplace_back(label[a], label[b]);
          }
        }
        begin = end;
      }
      break;
    }
    case 2: {  // a random tree (or forest) in random numbering
      for (std::uint64_t v = 1; v < n; ++v) {
        if (rng.below(8) != 0) edges.emplace_back(label[v], label[rng.below(v)]);
      }
      break;
    }
    case 3: {  // a path in random numbering
      for (std::uint64_t v = 1; v < n; ++v) edges.emplace_back(label[v - 1], label[v]);
      break;
    }
    default:  // no edges at all
      break;
  }
  return pattern_from_edges(n, edges);
}

/// The structure of L below the diagonal, column by column (rows ascending), by dense elimination.
inline std::vector<std::vector<std::uint64_t>> cholesky_structure(const SymmetricPattern& p) {
  const std::uint64_t n = p.n;
  std::vector<std::vector<char>> m(n, std::vector<char>(n, 0));
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) m[p.row_idx[k]][j] = 1;
  }
  std::vector<std::vector<std::uint64_t>> below(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    for (std::uint64_t i = k + 1; i < n; ++i) {
      if (m[i][k]) below[k].push_back(i);
    }
    for (const std::uint64_t i : below[k]) {
      for (const std::uint64_t j : below[k]) m[i][j] = 1;
    }
  }
  return below;
}

/// Parents from the structure of L: the first row below the diagonal of each column.
inline std::vector<std::uint64_t> oracle_parents(
    const std::vector<std::vector<std::uint64_t>>& below) {
  std::vector<std::uint64_t> parent(below.size(), kNoParent);
  for (std::uint64_t j = 0; j < below.size(); ++j) {
    if (!below[j].empty()) parent[j] = below[j].front();
  }
  return parent;
}

/// Column counts from the structure of L, the diagonal included.
inline std::vector<std::uint64_t> oracle_counts(
    const std::vector<std::vector<std::uint64_t>>& below) {
  std::vector<std::uint64_t> count(below.size());
  for (std::uint64_t j = 0; j < below.size(); ++j) count[j] = below[j].size() + 1;
  return count;
}

}  // namespace kelvo::test
