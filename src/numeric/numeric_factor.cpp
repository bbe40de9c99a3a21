#include "numeric/numeric_factor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.hpp"
#include "base/require.hpp"

namespace kelvo {

namespace {

constexpr std::uint64_t kAbsent = std::numeric_limits<std::uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

/// A 2×2 block [[f, e], [e, g]] of D.
struct Block2 {
  double f;
  double e;
  double g;
};

/// Smallest eigenvalue (f + g − √max(0, (f+g)² − 4(fg − e²)))/2, as written.
double min_eig_raw(const Block2& b, bool& finite) {
  const double t = b.f + b.g;
  const double det = b.f * b.g - b.e * b.e;
  const double disc = t * t - 4.0 * det;
  finite = std::isfinite(t) && std::isfinite(det) && std::isfinite(disc) &&
           std::isfinite(b.f * b.g) && std::isfinite(b.e * b.e) && std::isfinite(t * t);
  return (t - std::sqrt(disc > 0.0 ? disc : 0.0)) / 2.0;  // a NaN discriminant counts as 0
}

/// Larger and smaller eigenvalue magnitudes, big = (|f+g| + √max(0, (f+g)² − 4·det))/2 and
/// small = |det|/big (0 when big is not positive).
std::pair<double, double> magnitudes_raw(const Block2& b, bool& finite) {
  const double t = b.f + b.g;
  const double det = b.f * b.g - b.e * b.e;
  const double disc = t * t - 4.0 * det;
  const double big = (std::fabs(t) + std::sqrt(disc > 0.0 ? disc : 0.0)) / 2.0;
  const double small = big > 0.0 ? std::fabs(det) / big : 0.0;
  finite = std::isfinite(t) && std::isfinite(det) && std::isfinite(disc) &&
           std::isfinite(b.f * b.g) && std::isfinite(b.e * b.e) && std::isfinite(t * t);
  return {big, small};
}

/// The power of two that brings the block's largest entry near 1, for blocks whose formulas
/// overflow. Scaling by it is exact, and every result above is homogeneous of degree one.
int rescale_exponent(const Block2& b) {
  // Only called for finite entries, so no NaN reaches the comparisons.
  double m = std::fabs(b.f);
  if (std::fabs(b.e) > m) m = std::fabs(b.e);
  if (std::fabs(b.g) > m) m = std::fabs(b.g);
  return std::ilogb(m);
}

Block2 scaled(const Block2& b, int k) {
  return {std::ldexp(b.f, -k), std::ldexp(b.e, -k), std::ldexp(b.g, -k)};
}

bool entries_finite(const Block2& b) {
  return std::isfinite(b.f) && std::isfinite(b.e) && std::isfinite(b.g);
}

/// The formulas as written wherever nothing overflows; for finite entries beyond about 1e154
/// they are evaluated on the block scaled by a power of two and scaled back.
double min_eig_2x2(const Block2& b) {
  bool finite = true;
  const double v = min_eig_raw(b, finite);
  if (finite || !entries_finite(b)) return v;
  const int k = rescale_exponent(b);
  return std::ldexp(min_eig_raw(scaled(b, k), finite), k);
}

std::pair<double, double> magnitudes_2x2(const Block2& b) {
  bool finite = true;
  const auto v = magnitudes_raw(b, finite);
  if (finite || !entries_finite(b)) return v;
  const int k = rescale_exponent(b);
  const auto w = magnitudes_raw(scaled(b, k), finite);
  return {std::ldexp(w.first, k), std::ldexp(w.second, k)};
}

/// Calls visit1(d) for each 1×1 pivot and visit2(block) for each 2×2 block of a front, in order.
template <typename One, typename Two>
void walk_pivots(const FrontFactor& front, std::uint64_t nelim, One&& visit1, Two&& visit2) {
  KELVO_REQUIRE(front.d_diag.size() >= nelim && front.d_subdiag.size() >= nelim,
                "walk_pivots: D shorter than nelim");
  std::uint64_t i = 0;
  while (i < nelim) {
    // NaN compares unequal to 0 and so marks a block.
    if (i + 1 < nelim && front.d_subdiag[i] != 0.0) {
      visit2(Block2{front.d_diag[i], front.d_subdiag[i], front.d_diag[i + 1]});
      i += 2;
    } else {
      visit1(front.d_diag[i]);
      i += 1;
    }
  }
}

std::uint64_t at_checked(std::span<const std::uint64_t> v, std::uint64_t i, const char* what) {
  if (i >= v.size()) [[unlikely]] {
    base::stop(base::cat("export_factors: index ", i, " out of range for ", what, " of length ",
                         v.size()));
  }
  return v[i];
}

}  // namespace

std::uint64_t NumericFactor::nnz() const {
  std::uint64_t total = 0;
  for (const SupernodeFactor& sf : supernodes) {
    const std::uint64_t a = sf.front.nrow;
    const std::uint64_t b = sf.front.nelim;
    total += b * (b + 1) / 2 + (a > b ? a - b : 0) * b;
  }
  return total;
}

FactorExport NumericFactor::export_factors() const {
  FactorExport out;
  out.perm.assign(n, 0);
  out.perm_inv.assign(n, 0);
  out.d_diag.assign(n, 0.0);
  out.d_subdiag.assign(n, 0.0);
  std::vector<std::uint64_t> final_pos(n, kAbsent);

  // Final positions: supernodes in order, each one's pivots in elimination order.
  std::uint64_t m = 0;
  for (const SupernodeFactor& sf : supernodes) {
    const FrontFactor& fr = sf.front;
    for (std::uint64_t l = 0; l < fr.nelim; ++l) {
      const std::uint64_t r = at_checked(sf.rows, at_checked(fr.perm, l, "front perm"), "rows");
      KELVO_REQUIRE(m < n && r < n, "export_factors: more pivots than the order");
      final_pos[r] = m;
      out.perm[m] = at_checked(perm, r, "perm");
      out.perm_inv[at_checked(perm, r, "perm")] = m;
      out.d_diag[m] = fr.d_diag[l];
      out.d_subdiag[m] = fr.d_subdiag[l];
      ++m;
    }
  }

  out.l_indptr.push_back(0);
  std::vector<std::pair<std::uint64_t, double>> column;
  for (const SupernodeFactor& sf : supernodes) {
    const FrontFactor& fr = sf.front;
    const std::uint64_t nrow = fr.nrow;
    for (std::uint64_t c = 0; c < fr.nelim; ++c) {
      column.clear();
      column.emplace_back(final_pos[sf.rows[fr.perm[c]]], 1.0);
      for (std::uint64_t i = c + 1; i < nrow; ++i) {
        const double v = fr.l[c * nrow + i];
        if (v == 0.0) continue;  // exact zeros are left out; NaN stays
        column.emplace_back(final_pos[at_checked(sf.rows, fr.perm[i], "rows")], v);
      }
      std::sort(column.begin(), column.end(),
                [](const auto& x, const auto& y) { return x.first < y.first; });
      for (const auto& [row, v] : column) {
        out.l_indices.push_back(row);
        out.l_data.push_back(v);
      }
      out.l_indptr.push_back(out.l_indices.size());
    }
  }
  return out;
}

std::pair<bool, double> NumericFactor::min_d_eigenvalue() const {
  bool found = false;
  double value = kInf;
  const auto take = [&](double x) {
    if (x < value) value = x;  // a NaN leaves the value as it is
  };
  for (const SupernodeFactor& sf : supernodes) {
    if (sf.front.nelim == 0) continue;
    found = true;
    walk_pivots(sf.front, sf.front.nelim, take, [&](const Block2& b) { take(min_eig_2x2(b)); });
  }
  return {found, value};
}

std::optional<std::pair<double, double>> NumericFactor::pivot_range(
    std::span<const SupernodeFactor> supernodes) {
  bool found = false;
  double lo = kInf;
  double hi = 0.0;
  const auto take = [&](double small, double big) {
    if (big > hi) hi = big;
    if (small < lo) lo = small;
  };
  for (const SupernodeFactor& sf : supernodes) {
    if (sf.front.nelim == 0) continue;
    found = true;
    walk_pivots(
        sf.front, sf.front.nelim, [&](double d) { take(std::fabs(d), std::fabs(d)); },
        [&](const Block2& b) {
          const auto [big, small] = magnitudes_2x2(b);
          take(small, big);
        });
  }
  if (!found) return std::nullopt;
  return std::make_pair(lo, hi);
}

}  // namespace kelvo
