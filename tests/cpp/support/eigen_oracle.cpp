#include "support/eigen_oracle.hpp"

#include <algorithm>
#include <cmath>

namespace kelvo::testing {

namespace {

double frobenius(std::uint64_t n, const std::vector<double>& a) {
  double s = 0.0;
  for (std::uint64_t k = 0; k < n * n; ++k) s += a[k] * a[k];
  return std::sqrt(s);
}

}  // namespace

std::vector<double> jacobi_eigenvalues(std::uint64_t n, std::vector<double> a) {
  const auto at = [&a, n](std::uint64_t i, std::uint64_t j) -> double& { return a[i + n * j]; };
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) {
      for (std::uint64_t i = j + 1; i < n; ++i) off += at(i, j) * at(i, j);
    }
    if (off <= 1e-30 * std::max(1.0, frobenius(n, a))) break;
    for (std::uint64_t p = 0; p < n; ++p) {
      for (std::uint64_t q = p + 1; q < n; ++q) {
        const double apq = at(p, q);
        if (apq == 0.0) continue;
        const double theta = (at(q, q) - at(p, p)) / (2.0 * apq);
        const double t =
            (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (std::uint64_t k = 0; k < n; ++k) {
          const double akp = at(k, p);
          const double akq = at(k, q);
          at(k, p) = c * akp - s * akq;
          at(k, q) = s * akp + c * akq;
        }
        for (std::uint64_t k = 0; k < n; ++k) {
          const double apk = at(p, k);
          const double aqk = at(q, k);
          at(p, k) = c * apk - s * aqk;
          at(q, k) = s * apk + c * aqk;
        }
      }
    }
  }
  std::vector<double> lambda(n);
  for (std::uint64_t i = 0; i < n; ++i) lambda[i] = at(i, i);
  return lambda;
}

SignCounts eigen_signs(const std::vector<double>& lambda, double tol) {
  SignCounts s;
  for (const double x : lambda) {
    if (std::fabs(x) <= tol) {
      s.zero += 1;
    } else if (x > 0) {
      s.pos += 1;
    } else {
      s.neg += 1;
    }
  }
  return s;
}

}  // namespace kelvo::testing
