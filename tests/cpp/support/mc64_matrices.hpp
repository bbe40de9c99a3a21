// Generated symmetric matrices for the MC64 matching and scaling tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "sparse/csc_matrix.hpp"
#include "support/etree_patterns.hpp"

namespace kelvo::test {

/// Lower-triangle entries keyed by (column, row), row >= column.
using LowerEntries = std::map<std::pair<std::uint64_t, std::uint64_t>, double>;

// A symmetric matrix from its lower-triangle entries (row >= col), keyed by (col, row).
inline CscMatrix lower_matrix(std::uint64_t n, const LowerEntries& entries) {
  CscMatrix m;
  m.n = n;
  m.col_ptr.assign(n + 1, 0);
  for (const auto& [cr, v] : entries) {
    m.row_idx.push_back(cr.second);
    m.values.push_back(v);
    ++m.col_ptr[cr.first + 1];
  }
  for (std::uint64_t j = 0; j < n; ++j) m.col_ptr[j + 1] += m.col_ptr[j];
  return m;
}

// The dense full matrix of magnitudes (0 for absent and stored-zero entries).
inline std::vector<std::vector<double>> dense_abs(const CscMatrix& m) {
  std::vector<std::vector<double>> a(m.n, std::vector<double>(m.n, 0.0));
  for (std::uint64_t j = 0; j < m.n; ++j) {
    for (std::uint64_t p = m.col_ptr[j]; p < m.col_ptr[j + 1]; ++p) {
      a[m.row_idx[p]][j] = a[j][m.row_idx[p]] = std::fabs(m.values[p]);
    }
  }
  return a;
}

// A random symmetric matrix with magnitudes over many orders. About one case in ten is made
// structurally singular: an empty variable, a stored zero as a variable's only entry, or a star
// whose leaves have no diagonal (rank 2 on the star).
inline CscMatrix random_matrix(std::uint64_t seed, std::uint64_t max_n, bool* singular_shape) {
  SplitMix rng{seed};
  const std::uint64_t n = 1 + rng.below(max_n);
  LowerEntries e;
  auto value = [&] {
    const double mag = std::exp((rng.unit() - 0.5) * 20.0);
    return rng.below(2) == 0 ? mag : -mag;
  };
  const double density = 0.05 + 0.5 * rng.unit();
  for (std::uint64_t j = 0; j < n; ++j) {
    if (rng.below(4) != 0) e[{j, j}] = value();
    for (std::uint64_t i = j + 1; i < n; ++i) {
      if (rng.unit() < density) e[{j, i}] = value();
    }
  }
  *singular_shape = n >= 3 && rng.below(10) == 0;
  if (*singular_shape) {
    const std::uint64_t v = rng.below(n);
    switch (rng.below(3)) {
      case 0:  // an empty variable
        std::erase_if(e,
                      [&](const auto& kv) { return kv.first.first == v || kv.first.second == v; });
        break;
      case 1:  // its only entry a stored zero
        std::erase_if(e,
                      [&](const auto& kv) { return kv.first.first == v || kv.first.second == v; });
        e[{v, v}] = 0.0;
        break;
      default: {  // variables 0 … n−2 touch only n−1
        e.clear();
        for (std::uint64_t j = 0; j + 1 < n; ++j) e[{j, n - 1}] = value();
        e[{n - 1, n - 1}] = value();
      }
    }
  }
  return lower_matrix(n, e);
}

}  // namespace kelvo::test
