/*
 * Builds seeded symmetric matrices, turns them into fronts, and checks a factorization by
 * multiplying its factors back together. A caller keeps the full matrix, factors the front made
 * from it, and hands both the matrix and the factor to the residual functions, which apply the
 * factor's permutation before comparing. The signed product serves the residual and the product of
 * magnitudes gives the rounding scale, both from one shared routine. The generators consume their
 * draws in a fixed loop order, so changing a loop changes the matrices behind each seed.
 */
#include "front_fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvo::test {

// Keeps the top 53 bits, which a double holds exactly: times 2^-52 they span [0, 2), and
// subtracting 1 gives −1 up to 1 − 2^-52.
double Draws::uniform() { return static_cast<double>(bits_.next() >> 11) * 0x1.0p-52 - 1.0; }

std::uint64_t Draws::below(std::uint64_t bound) {
  const double u = (uniform() + 1.0) * 0.5;
  // The cap keeps the result at bound − 1 or less even if converting bound to double rounds it up.
  // A bound of 0 returns 0, because bound − 1 wraps to the largest value.
  return std::min<std::uint64_t>(bound - 1, static_cast<std::uint64_t>(u * bound));
}

FullMatrix random_indefinite(std::uint64_t n, std::uint64_t seed) {
  Draws g(seed);
  FullMatrix m{n, std::vector<double>(n * n)};
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = j; i < n; ++i) m.at(i, j) = m.at(j, i) = g.uniform();
  }
  return m;
}

FullMatrix kkt_matrix(std::uint64_t n, std::uint64_t m, std::uint64_t seed) {
  Draws g(seed);
  FullMatrix a{n, std::vector<double>(n * n, 0.0)};
  const std::uint64_t h = n - m;
  for (std::uint64_t j = 0; j < h; ++j) {
    for (std::uint64_t i = j + 1; i < h; ++i) a.at(i, j) = a.at(j, i) = 0.1 * g.uniform();
    // Each diagonal entry lies between 1 and 1 + 0.2·h, growing with the block because the
    // off-diagonal sum does too.
    a.at(j, j) = 1.0 + 0.1 * static_cast<double>(h) * (g.uniform() + 1.0);
  }
  for (std::uint64_t j = 0; j < h; ++j) {
    // Only the coupling block is filled; the trailing m × m block keeps the zeros it was created
    // with.
    for (std::uint64_t i = h; i < n; ++i) a.at(i, j) = a.at(j, i) = g.uniform();
  }
  return a;
}

FullMatrix reversed(const FullMatrix& m) {
  FullMatrix r{m.n, std::vector<double>(m.n * m.n)};
  for (std::uint64_t j = 0; j < m.n; ++j) {
    for (std::uint64_t i = 0; i < m.n; ++i) r.at(i, j) = m.at(m.n - 1 - i, m.n - 1 - j);
  }
  return r;
}

FullMatrix well_separated(std::uint64_t n, std::uint64_t npos, std::uint64_t seed) {
  Draws g(seed);
  FullMatrix a{n, std::vector<double>(n * n, 0.0)};
  for (std::uint64_t i = 0; i < n; ++i) {
    // Maps a draw from [-1, 1) to a magnitude in [1, 4), which keeps the eigenvalues well away
    // from zero.
    const double mag = 2.5 + 1.5 * g.uniform();
    a.at(i, i) = i < npos ? mag : -mag;
  }
  // Three random reflections H = I − 2vvᵀ/vᵀv applied on both sides keep the eigenvalues.
  std::vector<double> v(n), av(n);
  // At order 1 a reflection is just −1 and cancels when applied on both sides, so the loop is
  // skipped.
  for (int rep = 0; rep < 3 && n > 1; ++rep) {
    double vv = 0.0;
    for (auto& x : v) {
      x = g.uniform();
      vv += x * x;
    }
    // A ← H A H: w = A v, then A − 2(w vᵀ + v wᵀ)/vv + 4(vᵀw) v vᵀ/vv².
    double vw = 0.0;
    // The product w must be complete before the update below starts, since that update overwrites
    // A in place.
    for (std::uint64_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (std::uint64_t j = 0; j < n; ++j) s += a.at(i, j) * v[j];
      av[i] = s;
      vw += v[i] * s;
    }
    for (std::uint64_t j = 0; j < n; ++j) {
      for (std::uint64_t i = 0; i < n; ++i) {
        a.at(i, j) +=
            -2.0 * (av[i] * v[j] + v[i] * av[j]) / vv + 4.0 * vw * v[i] * v[j] / (vv * vv);
      }
    }
    // Rounding can make mirrored entries differ in the last bits, so the lower triangle is copied
    // over the upper one after each reflection.
    for (std::uint64_t j = 0; j < n; ++j) {
      for (std::uint64_t i = j + 1; i < n; ++i) a.at(j, i) = a.at(i, j);
    }
  }
  return a;
}

DenseMatrix front_of(const FullMatrix& m) {
  DenseMatrix f;
  f.n = m.n;
  // Any arithmetic on an entry above the diagonal spreads NaN into the factor, and the comparisons
  // against the bounds then fail.
  f.data.assign(m.n * m.n, std::numeric_limits<double>::quiet_NaN());
  for (std::uint64_t j = 0; j < m.n; ++j) {
    for (std::uint64_t i = j; i < m.n; ++i) f.data[i + m.n * j] = m.at(i, j);
  }
  return f;
}

namespace {

/// D as a dense nelim × nelim matrix.
std::vector<double> dense_d(const FrontFactor& f) {
  const std::uint64_t e = f.nelim;
  std::vector<double> d(e * e, 0.0);
  for (std::uint64_t c = 0; c < e; ++c) d[c + e * c] = f.d_diag[c];
  // d_subdiag[c] couples pivots c and c + 1; stopping one short keeps the last entry from writing
  // outside the matrix.
  for (std::uint64_t c = 0; c + 1 < e; ++c) {
    d[c + 1 + e * c] = f.d_subdiag[c];
    d[c + e * (c + 1)] = f.d_subdiag[c];
  }
  return d;
}

/// L·D·Lᵀ + diag(0, contrib) as a full matrix, with |·| of every factor when `magnitudes`.
FullMatrix rebuild(const FrontFactor& f, bool magnitudes) {
  const std::uint64_t n = f.nrow;
  const std::uint64_t e = f.nelim;
  auto mag = [&](double x) { return magnitudes ? std::fabs(x) : x; };
  const std::vector<double> d = dense_d(f);
  // W = L·D (n × e).
  std::vector<double> w(n * e, 0.0);
  for (std::uint64_t c = 0; c < e; ++c) {
    // D has nonzeros only next to its diagonal, so column c of L·D needs just columns c − 1 to c +
    // 1 of L, clipped at both ends.
    for (std::uint64_t t = (c == 0 ? 0 : c - 1); t < std::min(e, c + 2); ++t) {
      const double dv = mag(d[t + e * c]);
      if (dv == 0.0) continue;
      for (std::uint64_t r = 0; r < n; ++r) w[r + n * c] += mag(f.l[r + n * t]) * dv;
    }
  }
  FullMatrix out{n, std::vector<double>(n * n, 0.0)};
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t c = 0; c < e; ++c) {
      const double ljc = mag(f.l[j + n * c]);
      if (ljc == 0.0) continue;
      for (std::uint64_t i = 0; i < n; ++i) out.at(i, j) += w[i + n * c] * ljc;
    }
  }
  // The magnitude version measures L and D alone, so the contribution block is added only to the
  // signed product, shifted past the e eliminated pivots.
  if (!magnitudes) {
    const std::uint64_t m = f.ncb;
    for (std::uint64_t j = 0; j < m; ++j) {
      for (std::uint64_t i = j; i < m; ++i) {
        out.at(e + i, e + j) += f.contrib[i + m * j];
        // Mirrors the stored lower triangle; the test on i and j stops diagonal entries from being
        // added twice.
        if (i != j) out.at(e + j, e + i) += f.contrib[i + m * j];
      }
    }
  }
  return out;
}

}  // namespace

double frobenius(const FullMatrix& a) {
  double s = 0.0;
  for (double x : a.a) s += x * x;
  return std::sqrt(s);
}

double reconstruction_residual(const FullMatrix& a, const FrontFactor& f, bool skip_zero_pivots) {
  const FullMatrix r = rebuild(f, false);
  std::vector<bool> skip(a.n, false);
  for (std::uint64_t c = 0; skip_zero_pivots && c < f.nelim; ++c) {
    // A 2×2 block such as [[0, 1], [1, 0]] has a zero diagonal but is a sound pivot, so a nonzero
    // coupling on either side rules out a zero pivot.
    const bool in_pair = f.d_subdiag[c] != 0.0 || (c > 0 && f.d_subdiag[c - 1] != 0.0);
    skip[c] = !in_pair && std::fabs(f.d_diag[c]) <= f.zero_tol;
  }
  double s = 0.0;
  for (std::uint64_t j = 0; j < a.n; ++j) {
    for (std::uint64_t i = 0; i < a.n; ++i) {
      if (skip[i] || skip[j]) continue;
      // Position i of the factor holds original row perm[i], so A is read through perm while the
      // rebuilt matrix and the skip flags use pivot order.
      const double diff = a.at(f.perm[i], f.perm[j]) - r.at(i, j);
      s += diff * diff;
    }
  }
  return std::sqrt(s);
}

double reconstruction_error(const FullMatrix& a, const FrontFactor& f) {
  const double na = frobenius(a);
  const double res = reconstruction_residual(a, f);
  // An all-zero matrix has no norm to divide by, so the absolute residual is returned instead.
  return na == 0.0 ? res : res / na;
}

double factor_scale(const FrontFactor& f) { return frobenius(rebuild(f, true)); }

FullMatrix contribution(const FrontFactor& f) {
  const std::uint64_t m = f.ncb;
  FullMatrix c{m, std::vector<double>(m * m, 0.0)};
  for (std::uint64_t j = 0; j < m; ++j) {
    for (std::uint64_t i = j; i < m; ++i) c.at(i, j) = c.at(j, i) = f.contrib[i + m * j];
  }
  return c;
}

}  // namespace kelvo::test
