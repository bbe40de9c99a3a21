// Small symmetric test matrices written as lower-triangle triplets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sparse/csc_matrix.hpp"

namespace kelvo::testing {

/// The matrix of order n with the given lower-triangle entries (row ≥ column); a failed build
/// fails the calling test and yields an empty matrix.
inline CscMatrix lower_matrix(std::uint64_t n, const std::vector<std::uint64_t>& rows,
                              const std::vector<std::uint64_t>& cols,
                              const std::vector<double>& vals) {
  auto m = CscMatrix::from_triplet(n, rows, cols, vals);
  EXPECT_TRUE(m.has_value());
  return m ? *m : CscMatrix{{0}, {}, {}, 0};
}

}  // namespace kelvo::testing
