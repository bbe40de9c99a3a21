// Helpers of the sparse-engine tests: factoring a generated basis, dense oracles, snapshots.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lu/sparse_lu.hpp"
#include "lu_test_matrices.hpp"
#include "support/same_bits.hpp"

namespace kelvo::lu_test {

inline SparseLu factor_or_die(const LuMatrix& b, const LuParams& params = {}) {
  const auto symbolic = lu_sparse_symbolic(b, false);
  EXPECT_TRUE(symbolic.has_value());
  auto lu = SparseLu::factor(b, *symbolic, params);
  if (!lu) ADD_FAILURE() << lu.error().display();
  return std::move(*lu);
}

/// Column j of B as a dense vector.
inline std::vector<double> dense_column(const LuMatrix& b, std::uint64_t j) {
  std::vector<double> col(b.n(), 0.0);
  for (std::uint64_t p = b.col_begin(j); p < b.col_end(j); ++p) {
    col[b.row_idx()[p]] = b.values()[p];
  }
  return col;
}

/// ‖B·x − b‖∞ / (‖B‖∞·‖x‖∞ + ‖b‖∞), or for the transpose with `transpose`.
inline double backward_error(const LuMatrix& b, const std::vector<double>& x,
                             const std::vector<double>& rhs, bool transpose) {
  std::vector<double> r(b.n());
  if (transpose) {
    b.matvec_transpose(x, r);
  } else {
    b.matvec(x, r);
  }
  double res = 0.0, xn = 0.0, bn = 0.0, norm = 0.0;
  for (std::uint64_t i = 0; i < b.n(); ++i) {
    res = std::fmax(res, std::fabs(r[i] - rhs[i]));
    xn = std::fmax(xn, std::fabs(x[i]));
    bn = std::fmax(bn, std::fabs(rhs[i]));
  }
  // ‖B‖∞ and ‖Bᵀ‖∞ bounded by the larger of the row and column sums.
  std::vector<double> row_sum(b.n(), 0.0);
  for (std::uint64_t j = 0; j < b.n(); ++j) {
    double col_sum = 0.0;
    for (std::uint64_t p = b.col_begin(j); p < b.col_end(j); ++p) {
      col_sum += std::fabs(b.values()[p]);
      row_sum[b.row_idx()[p]] += std::fabs(b.values()[p]);
    }
    norm = std::fmax(norm, col_sum);
  }
  for (const double s : row_sum) norm = std::fmax(norm, s);
  const double denom = norm * xn + bn;
  return denom == 0.0 ? res : res / denom;
}

using test::same_bits;

/// What a caller can observe of an engine: counters and the solutions of two fixed vectors.
struct Snapshot {
  std::uint64_t updates, eta_ops, last_eta_ops, factor_nnz;
  double growth;
  std::vector<double> x, y;

  static Snapshot of(SparseLu& lu) {
    Snapshot s{lu.updates_since_refactor(),
               lu.eta_ops(),
               lu.last_eta_ops(),
               lu.factor_nnz(),
               lu.growth(),
               {},
               {}};
    s.x.resize(lu.n());
    s.y.resize(lu.n());
    for (std::uint64_t i = 0; i < lu.n(); ++i) {
      s.x[i] = 1.0 + static_cast<double>(i % 7);
      s.y[i] = static_cast<double>(i % 3) - 1.0;
    }
    EXPECT_TRUE(lu.ftran(s.x).has_value());
    EXPECT_TRUE(lu.btran(s.y).has_value());
    return s;
  }

  bool operator==(const Snapshot& o) const {
    return updates == o.updates && eta_ops == o.eta_ops && last_eta_ops == o.last_eta_ops &&
           factor_nnz == o.factor_nnz && same_bits(growth, o.growth) && same_bits(x, o.x) &&
           same_bits(y, o.y);
  }
};

}  // namespace kelvo::lu_test
