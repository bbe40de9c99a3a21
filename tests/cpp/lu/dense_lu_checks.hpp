// Checks shared by the dense engine's tests: dense products, backward errors and a bitwise
// snapshot of the engine's state.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "lu/dense_lu.hpp"
#include "support/same_bits.hpp"

namespace kelvo::lu_test {

using Columns = std::vector<std::vector<double>>;

/// n columns of uniform values in [−1, 1) with the given seed.
inline Columns random_columns(std::uint64_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  Columns c(n, std::vector<double>(n));
  for (auto& col : c) {
    // The shift keeps the top 53 bits, an integer k below 2^53 that a double holds exactly.
    // Multiplying by 2^-52 gives [0, 2) and subtracting 1 gives [−1, 1), both without rounding: k
    // = 2^52 becomes 0. A seed therefore names one exact matrix.
    for (auto& v : col) v = static_cast<double>(gen() >> 11) * 0x1.0p-52 - 1.0;
  }
  return c;
}

/// B·x for B given by columns.
inline std::vector<double> times(const Columns& b, const std::vector<double>& x) {
  std::vector<double> y(b.size(), 0.0);
  for (std::uint64_t j = 0; j < b.size(); ++j) {
    // The outer index is the column, so b[j][i] is row i of column j. B must be square, since
    // b.size() serves as the row count too.
    for (std::uint64_t i = 0; i < b.size(); ++i) y[i] += b[j][i] * x[j];
  }
  return y;
}

/// Bᵀ·y.
inline std::vector<double> times_transposed(const Columns& b, const std::vector<double>& y) {
  std::vector<double> x(b.size(), 0.0);
  for (std::uint64_t j = 0; j < b.size(); ++j) {
    for (std::uint64_t i = 0; i < b.size(); ++i) x[j] += b[j][i] * y[i];
  }
  return x;
}

inline double inf_norm(const std::vector<double>& v) {
  double m = 0.0;
  for (const double x : v) m = std::fmax(m, std::fabs(x));
  return m;
}

/// The largest row sum of |B| (transposed: the largest column sum).
inline double matrix_inf_norm(const Columns& b, bool transposed) {
  std::vector<double> sums(b.size(), 0.0);
  for (std::uint64_t j = 0; j < b.size(); ++j) {
    // For the columns (1, −2) and (3, 4) the row sums are 4 and 6 and the column sums 3 and 7, so
    // the result is 6, or 7 when transposed.
    for (std::uint64_t i = 0; i < b.size(); ++i) sums[transposed ? j : i] += std::fabs(b[j][i]);
  }
  return inf_norm(sums);
}

/// Normwise backward error ‖B·x − rhs‖ / (‖B‖·‖x‖ + ‖rhs‖) in the infinity norm.
inline double backward_error(const Columns& b, const std::vector<double>& x,
                             const std::vector<double>& rhs, bool transposed) {
  std::vector<double> r = transposed ? times_transposed(b, x) : times(b, x);
  for (std::uint64_t i = 0; i < r.size(); ++i) r[i] -= rhs[i];
  const double denom = matrix_inf_norm(b, transposed) * inf_norm(x) + inf_norm(rhs);
  // With x and rhs both zero the quotient would be 0/0, so the residual itself is returned.
  return denom == 0.0 ? inf_norm(r) : inf_norm(r) / denom;
}

/// Everything a failed operation must leave as it was, copied bit for bit.
struct DenseLuState {
  std::vector<double> l, u;
  std::vector<std::uint64_t> row_perm, col_perm, col_perm_inv;
  std::vector<EtaOp> eta_file;
  LuScalingFactors scaling;
  std::uint64_t updates = 0;
  double growth = 0.0, u_ref = 0.0, zero_ref = 0.0;

  static DenseLuState of(const DenseLu& lu) {
    // The initializers follow the order in which the members are declared, so a new member needs
    // its entry at the same place. The iterator pairs build owned copies, which later changes to
    // the engine can't reach.
    return {{lu.l().begin(), lu.l().end()},
            {lu.u().begin(), lu.u().end()},
            {lu.row_perm().begin(), lu.row_perm().end()},
            {lu.col_perm().begin(), lu.col_perm().end()},
            {lu.col_perm_inv().begin(), lu.col_perm_inv().end()},
            {lu.eta_file().begin(), lu.eta_file().end()},
            lu.scaling(),
            lu.updates_since_refactor(),
            lu.growth(),
            lu.u_ref(),
            lu.zero_ref()};
  }
};

using test::same_bits;

inline void expect_same_state(const DenseLuState& a, const DenseLuState& b) {
  // Comparing with == would accept −0.0 for 0.0 and reject a NaN that had not changed.
  EXPECT_TRUE(same_bits(a.l, b.l));
  EXPECT_TRUE(same_bits(a.u, b.u));
  EXPECT_EQ(a.row_perm, b.row_perm);
  EXPECT_EQ(a.col_perm, b.col_perm);
  EXPECT_EQ(a.col_perm_inv, b.col_perm_inv);
  // A fatal check, because the loop indexes both files by the length of a. It ends this helper but
  // not the test that called it.
  ASSERT_EQ(a.eta_file.size(), b.eta_file.size());
  for (std::uint64_t e = 0; e < a.eta_file.size(); ++e) {
    EXPECT_EQ(a.eta_file[e].kind, b.eta_file[e].kind);
    EXPECT_EQ(a.eta_file[e].i, b.eta_file[e].i);
    EXPECT_EQ(a.eta_file[e].j, b.eta_file[e].j);
    EXPECT_TRUE(same_bits(std::vector<double>{a.eta_file[e].value},
                          std::vector<double>{b.eta_file[e].value}));
  }
  EXPECT_EQ(a.scaling.scale_perm, b.scaling.scale_perm);
  EXPECT_TRUE(same_bits(a.scaling.row_scale, b.scaling.row_scale));
  EXPECT_TRUE(same_bits(a.scaling.col_scale, b.scaling.col_scale));
  EXPECT_EQ(a.updates, b.updates);
  EXPECT_EQ(a.growth, b.growth);
  EXPECT_EQ(a.u_ref, b.u_ref);
  EXPECT_EQ(a.zero_ref, b.zero_ref);
}

// k must be below n, because the write to e[k] isn't checked.
inline std::vector<double> unit_vector(std::uint64_t n, std::uint64_t k) {
  std::vector<double> e(n, 0.0);
  e[k] = 1.0;
  return e;
}

}  // namespace kelvo::lu_test
