// Symmetric test matrices written entry by entry: the one place the tests gather (row, column,
// value) triplets before CscMatrix::from_triplet turns them into a matrix.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "sparse/csc_matrix.hpp"

namespace kelvo::test {

/// The matrix of order n with the given lower-triangle triplets (row ≥ column), duplicates summed
/// in input order. A refused build fails the calling test with the error's text and yields the
/// empty matrix, so the test reports its failure instead of reading an unset value.
inline CscMatrix lower_matrix(std::uint64_t n, const std::vector<std::uint64_t>& rows,
                              const std::vector<std::uint64_t>& cols,
                              const std::vector<double>& vals) {
  auto m = CscMatrix::from_triplet(n, rows, cols, vals);
  if (!m) {
    ADD_FAILURE() << "test matrix refused: " << m.error().display();
    return CscMatrix{{0}, {}, {}, 0};
  }
  return std::move(*m);
}

/// Entries of a symmetric matrix gathered one at a time. An entry named above the diagonal is
/// kept as its mirror below it, the triangle the matrix stores; entries keep the order they were
/// added in, which is the order duplicates are summed in.
struct Triplets {
  std::vector<std::uint64_t> rows, cols;
  std::vector<double> vals;

  void add(std::uint64_t i, std::uint64_t j, double v) {
    rows.push_back(i > j ? i : j);
    cols.push_back(i > j ? j : i);
    vals.push_back(v);
  }

  /// The matrix of order n (see lower_matrix).
  CscMatrix build(std::uint64_t n) const { return lower_matrix(n, rows, cols, vals); }
};

}  // namespace kelvo::test
