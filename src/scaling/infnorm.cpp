#include "scaling/infnorm.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "base/format.hpp"
#include "base/require.hpp"
#include "processor/cpu_probe.hpp"

namespace kelvo {

namespace {

constexpr int kMaxSweeps = 10;

[[noreturn, gnu::cold, gnu::noinline]] void stop_row_out_of_range(std::uint64_t i,
                                                                  std::uint64_t n) {
  std::string msg = "infnorm_scaling: row index ";
  base::append_u64(msg, i);
  msg += " out of range for n=";
  base::append_u64(msg, n);
  base::stop(msg);
}
constexpr double kConvergedDeviation = 1e-8;

/// Divides each factor by the square root of its row maximum, keeping factors whose quotient
/// would not be a positive finite number and rows whose maximum is zero. Returns the largest
/// |r[i] − 1| over the rows with a non-zero maximum: how far the sweep's rows were from 1.
double update_factors(std::vector<double>& s, const std::vector<double>& r) {
  double b = 0.0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!(r[i] > 0.0)) continue;
    const double h = s[i] / std::sqrt(r[i]);
    if (h > 0.0 && h < std::numeric_limits<double>::infinity()) s[i] = h;
    const double dev = std::fabs(r[i] - 1.0);
    if (dev > b) b = dev;
  }
  return b;
}

/// Runs the sweeps; `row_maxima(s, r)` fills r with the row maxima of S·A·S.
template <typename RowMaxima>
ScalingResult equilibrate(std::uint64_t n, RowMaxima&& row_maxima) {
  ScalingResult out;
  out.scaling.assign(n, 1.0);
  out.outcome = ScalingOutcome::applied();
  if (n == 0) return out;
  std::vector<double> r(n);
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    r.assign(n, 0.0);
    row_maxima(out.scaling, r);
    if (update_factors(out.scaling, r) < kConvergedDeviation) break;
  }
  return out;
}

}  // namespace

double row_max_scaled_portable(std::span<const double> s, std::span<const double> a,
                               std::span<double> r, double t) {
  KELVO_REQUIRE(a.size() == s.size() && r.size() == s.size(),
                "row_max_scaled_portable: slice length mismatch");
  double c = 0.0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double h = std::fabs(s[i] * a[i] * t);
    if (h > r[i]) r[i] = h;
    if (h > c) c = h;
  }
  return c;
}

ScalingResult infnorm_scaling(const CscMatrix& matrix) {
  return equilibrate(matrix.n, [&](const std::vector<double>& s, std::vector<double>& r) {
    for (std::uint64_t j = 0; j < matrix.n; ++j) {
      double f = r[j];
      const double sj = s[j];
      for (std::uint64_t k = matrix.col_ptr[j]; k < matrix.col_ptr[j + 1]; ++k) {
        const std::uint64_t i = matrix.row_idx[k];
        if (i >= matrix.n) [[unlikely]]
          stop_row_out_of_range(i, matrix.n);
        const double h = std::fabs(s[i] * matrix.values[k] * sj);
        // Written as selects rather than branches: whether h wins is data-dependent and
        // mispredicts often. A NaN h loses both comparisons, as in the branchy form.
        const double ri = r[i];
        r[i] = (i != j && h > ri) ? h : ri;
        f = h > f ? h : f;
      }
      r[j] = f;
    }
  });
}

double row_max_scaled_avx2(std::span<const double> s, std::span<const double> a,
                           std::span<double> r, double t) {
  KELVO_REQUIRE(a.size() == s.size() && r.size() == s.size(),
                "row_max_scaled_avx2: slice length mismatch");
  return row_max_scaled_avx2_kernel(s.data(), a.data(), r.data(), s.size(), t);
}

ScalingResult infnorm_scaling_dense(const DenseMatrix& front) {
  const std::uint64_t n = front.n;
  std::uint64_t n2 = 0;
  KELVO_REQUIRE(!__builtin_mul_overflow(n, n, &n2) && front.data.size() == n2,
                "infnorm_scaling_dense: data does not hold n*n entries");
  const bool avx2 = has_x86_v3();
  return equilibrate(n, [&](const std::vector<double>& s, std::vector<double>& r) {
    for (std::uint64_t k = 0; k < n; ++k) {
      const double t = s[k];
      const double v = std::fabs(front.at(k, k) * t * t);
      double w = v > r[k] ? v : r[k];
      if (k + 1 < n) {
        const std::size_t m = n - k - 1;
        const std::span<const double> sk(s.data() + k + 1, m);
        const std::span<const double> col(front.data.data() + k * n + k + 1, m);
        const std::span<double> rk(r.data() + k + 1, m);
        const double c =
            avx2 ? row_max_scaled_avx2(sk, col, rk, t) : row_max_scaled_portable(sk, col, rk, t);
        if (c > w) w = c;
      }
      r[k] = w;
    }
  });
}

}  // namespace kelvo
