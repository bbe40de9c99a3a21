// Symmetric interchanges and pivot elimination steps on one lower-stored front.
//
// Every update runs through the column kernels, one call per trailing column, in place. The only
// division per pivot forms the reciprocal of the pivot (or of the 2×2 determinant); the L entries
// are products with it. Fronts of order 32 take a grouped 1×1 update that shares each pass over
// the pivot column between four destination columns and skips groups whose multipliers are all
// zero, so their zero-multiplier columns keep their exact bits.
#include "dense/pivoting/swaps.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/format.hpp"
#include "base/require.hpp"
#include "dense/kernels/panel_kernels.hpp"
#include "dense/kernels/update_kernels.hpp"

namespace kelvo {

namespace {

/// The most pivots one panel catch-up takes (the longest panel).
constexpr std::uint64_t kMaxRun = 128;

/// The order of the fronts that take the grouped 1×1 update.
constexpr std::uint64_t kBlock32 = 32;

void require_front(std::span<const double> a, std::uint64_t n, std::uint64_t k, const char* op) {
  KELVO_REQUIRE(n == 0 || (n <= a.size() / n && k < n),
                base::cat(op, ": position ", k, " or array of ", a.size(),
                          " entries out of range for order ", n));
}

void axpy1(std::span<double> dst, std::span<const double> src, double m, bool fused) {
  if (fused) {
    axpy_minus_unroll4(dst, src, m);
  } else {
    axpy_minus_unroll4_nofma(dst, src, m);
  }
}

void axpy2(std::span<double> dst, std::span<const double> s0, std::span<const double> s1, double w0,
           double w1, bool fused) {
  if (fused) {
    axpy2_minus_unroll4(dst, s0, s1, w0, w1);
  } else {
    axpy2_minus_unroll4_nofma(dst, s0, s1, w0, w1);
  }
}

/// Rows `from` … n−1 of column c.
std::span<double> col(std::span<double> a, std::uint64_t n, std::uint64_t c, std::uint64_t from) {
  return a.subspan(c * n + from, n - from);
}

/// The 1×1 trailing update of a front of order 32, grouped by four and two columns.
void update_1x1_block32(std::span<double> a, std::uint64_t k, double d, bool fused) {
  const std::uint64_t n = kBlock32;
  auto mult = [&](std::uint64_t c) { return a[c + n * k] * d; };
  std::uint64_t c = k + 1;
  while (c + 3 <= n - 1) {
    const double m[4] = {mult(c), mult(c + 1), mult(c + 2), mult(c + 3)};
    if (m[0] != 0.0 || m[1] != 0.0 || m[2] != 0.0 || m[3] != 0.0) {
      const std::span<const double> src = a.first(c * n);
      const std::span<const double> ms(m, 4);
      auto quad = fused ? schur_panel_minus_fma_strided_quad : schur_panel_minus_nofma_strided_quad;
      quad(col(a, n, c, c), col(a, n, c + 1, c + 1), col(a, n, c + 2, c + 2),
           col(a, n, c + 3, c + 3), src, k, 1, n, c, ms.subspan(0, 1), ms.subspan(1, 1),
           ms.subspan(2, 1), ms.subspan(3, 1));
    }
    c += 4;
  }
  if (c + 1 <= n - 1) {
    const double m[2] = {mult(c), mult(c + 1)};
    if (m[0] != 0.0 || m[1] != 0.0) {
      const std::span<const double> src = a.first(c * n);
      const std::span<const double> ms(m, 2);
      auto dual = fused ? schur_panel_minus_fma_strided_dual : schur_panel_minus_nofma_strided_dual;
      dual(col(a, n, c, c), col(a, n, c + 1, c + 1), src, k, 1, n, c, ms.subspan(0, 1),
           ms.subspan(1, 1));
    }
    c += 2;
  }
  if (c <= n - 1) {
    const double m = mult(c);
    if (m != 0.0) axpy1(col(a, n, c, c), col(a, n, k, c), m, fused);
  }
}

}  // namespace

DeferredRowSwaps::DeferredRowSwaps(std::span<double> a, std::uint64_t n) : a_(a), n_(n) {
  swaps_.reserve(n);
}

std::uint64_t DeferredRowSwaps::record(std::uint64_t p, std::uint64_t q) {
  // An interchange that reaches into the deferred columns moves their entries between columns
  // whose recorded moves differ: bring them up to date and do this one eagerly.
  if (p < first_col_) {
    flush();
    return 0;
  }
  if (first_col_ > 0) swaps_.push_back({p, q, first_col_});
  return first_col_;
}

std::size_t DeferredRowSwaps::first_skipping(std::uint64_t c) const {
  const auto it = std::partition_point(swaps_.begin(), swaps_.end(),
                                       [c](const Recorded& s) { return s.bound <= c; });
  return static_cast<std::size_t>(it - swaps_.begin());
}

void DeferredRowSwaps::flush() {
  if (swaps_.empty()) return;
  const std::uint64_t end = swaps_.back().bound;
  std::size_t from = 0;
  for (std::uint64_t c = 0; c < end; ++c) {
    while (swaps_[from].bound <= c) ++from;
    double* col = a_.data() + n_ * c;
    for (std::size_t i = from; i < swaps_.size(); ++i) {
      std::swap(col[swaps_[i].p], col[swaps_[i].q]);
    }
  }
  swaps_.clear();
}

void DeferredRowSwaps::defer_left_of(std::uint64_t c) {
  flush();
  first_col_ = c;
}

void DeferredRowSwaps::extend_to(std::uint64_t c) {
  if (c < first_col_) {
    defer_left_of(c);
    return;
  }
  first_col_ = c;
}

void DeferredRowSwaps::apply_to_copy(std::uint64_t c, std::span<double> col) const {
  for (std::size_t i = first_skipping(c); i < swaps_.size(); ++i) {
    std::swap(col[swaps_[i].p], col[swaps_[i].q]);
  }
}

void sym_swap(std::span<double> a, std::uint64_t n, std::uint64_t i, std::uint64_t j,
              std::span<std::uint64_t> perm, DeferredRowSwaps* deferred) {
  if (i == j) return;
  const std::uint64_t p = std::min(i, j);
  const std::uint64_t q = std::max(i, j);
  require_front(a, n, q, "sym_swap");
  KELVO_REQUIRE(q < perm.size(),
                base::cat("sym_swap: position ", q, " beyond perm of length ", perm.size()));
  // Recorded first: an interchange that flushes the record must do so before it moves anything.
  const bool deferring = deferred != nullptr && deferred->matches(a, n);
  const std::uint64_t c0 = deferring ? deferred->record(p, q) : 0;
  std::swap(perm[p], perm[q]);
  std::swap(a[p + n * p], a[q + n * q]);
  for (std::uint64_t r = q + 1; r < n; ++r) std::swap(a[r + n * p], a[r + n * q]);
  for (std::uint64_t m = p + 1; m < q; ++m) std::swap(a[m + n * p], a[q + n * m]);
  for (std::uint64_t c = c0; c < p; ++c) std::swap(a[p + n * c], a[q + n * c]);
}

void sym_swap_with_row(std::span<double> a, std::uint64_t n, std::uint64_t i, std::uint64_t j,
                       std::span<std::uint64_t> perm, std::uint64_t from,
                       std::span<const double> row, const std::uint8_t* counts,
                       DeferredRowSwaps* deferred) {
  if (i == j) return;
  const std::uint64_t p = std::min(i, j);
  const std::uint64_t q = std::max(i, j);
  require_front(a, n, q, "sym_swap_with_row");
  KELVO_REQUIRE(
      q < perm.size() && from <= p && row.size() >= q - from,
      base::cat("sym_swap_with_row: rows ", p, " and ", q, " with row values from column ", from,
                " (", row.size(), " of them) and perm of length ", perm.size()));
  const bool deferring = deferred != nullptr && deferred->matches(a, n);
  const std::uint64_t c0 = deferring ? deferred->record(p, q) : 0;
  auto held = [&](std::uint64_t c) { return c >= from ? row[c - from] : a[q + n * c]; };
  std::swap(perm[p], perm[q]);
  std::swap(a[p + n * p], a[q + n * q]);
  for (std::uint64_t r = q + 1; r < n; ++r) std::swap(a[r + n * p], a[r + n * q]);
  if (counts == nullptr) {
    for (std::uint64_t m = p + 1; m < q; ++m) {
      const double t = a[m + n * p];
      a[m + n * p] = row[m - from];
      a[q + n * m] = t;
    }
  } else {
    for (std::uint64_t m = p + 1; m < q; ++m) {
      if (counts[m] != 0) a[q + n * m] = a[m + n * p];
      a[m + n * p] = row[m - from];
    }
  }
  a[q + n * p] = row[p - from];
  // Deferred columns keep row q in place until their interchanges are applied.
  for (std::uint64_t c = from; c < std::min(c0, p); ++c) a[q + n * c] = row[c - from];
  for (std::uint64_t c = c0; c < p; ++c) {
    const double t = a[p + n * c];
    a[p + n * c] = held(c);
    a[q + n * c] = t;
  }
}

bool scale_1x1_column(std::span<double> a, std::uint64_t n, std::uint64_t k) {
  require_front(a, n, k, "eliminate_1x1");
  const double d = a[k + n * k];
  if (d == 0.0 || k + 1 == n) return false;
  const double r = 1.0 / d;
  for (std::uint64_t i = k + 1; i < n; ++i) a[i + n * k] *= r;
  return true;
}

void eliminate_1x1(std::span<double> a, std::uint64_t n, std::uint64_t k, bool fused) {
  if (!scale_1x1_column(a, n, k)) return;
  const double d = a[k + n * k];
  if (n == kBlock32) {
    update_1x1_block32(a, k, d, fused);
    return;
  }
  for (std::uint64_t c = k + 1; c < n; ++c) {
    const double m = a[c + n * k] * d;
    axpy1(col(a, n, c, c), col(a, n, k, c), m, fused);
  }
}

bool scale_2x2_rows(std::span<double> a, std::uint64_t n, std::uint64_t k, double d11, double d21,
                    double d22) {
  require_front(a, n, k + 1, "eliminate_2x2");
  const double det = d11 * d22 - d21 * d21;
  if (det == 0.0 || k + 2 >= n) return false;
  const double r = 1.0 / det;
  for (std::uint64_t i = k + 2; i < n; ++i) {
    const double x = a[i + n * k];
    const double y = a[i + n * (k + 1)];
    a[i + n * k] = (d22 * x - d21 * y) * r;
    a[i + n * (k + 1)] = (d11 * y - d21 * x) * r;
  }
  return true;
}

void eliminate_2x2(std::span<double> a, std::uint64_t n, std::uint64_t k, bool fused, double d11,
                   double d21, double d22) {
  if (!scale_2x2_rows(a, n, k, d11, d21, d22)) return;
  for (std::uint64_t c = k + 2; c < n; ++c) {
    const double l1 = a[c + n * k];
    const double l2 = a[c + n * (k + 1)];
    const double w1 = d21 * l2 + d11 * l1;
    const double w2 = d22 * l2 + d21 * l1;
    axpy2(col(a, n, c, c), col(a, n, k, c), col(a, n, k + 1, c), w1, w2, fused);
  }
}

void apply_panel_pivots(std::span<double> a, std::uint64_t n, std::uint64_t k0, std::uint64_t npiv,
                        std::uint64_t j, std::span<const double> panel_d,
                        std::span<const double> subdiag, bool fused) {
  if (npiv == 0) return;
  require_front(a, n, j, "apply_panel_pivots");
  KELVO_REQUIRE(
      npiv <= panel_d.size() && k0 + npiv <= subdiag.size() && k0 + npiv <= j,
      base::cat("apply_panel_pivots: ", npiv, " pivots from column ", k0, " exceed panel_d (",
                panel_d.size(), "), subdiag (", subdiag.size(), ") or target column ", j));
  KELVO_REQUIRE(npiv <= kMaxRun,
                base::cat("apply_panel_pivots: ", npiv, " pivots exceed ", kMaxRun));
  const std::span<double> dst = col(a, n, j, j);
  // Runs of 1×1 pivots go through the strided kernel in one pass over the column: per entry the
  // same x − src·m (or fma) as one axpy per pivot, in pivot order, zero multipliers skipped.
  std::array<double, kMaxRun> run_m;
  std::uint64_t run_start = 0;
  std::uint64_t run_len = 0;
  auto flush_run = [&] {
    if (run_len == 0) return;
    auto strided = fused ? schur_panel_minus_fma_strided : schur_panel_minus_nofma_strided;
    strided(dst, a.first((k0 + run_start + run_len) * n), k0 + run_start, run_len, n, j, n - j,
            std::span<const double>(run_m.data(), run_len));
    run_len = 0;
  };
  std::uint64_t i = 0;
  while (i < npiv) {
    const std::uint64_t c = k0 + i;
    const double s = subdiag[c];
    if (i + 1 < npiv && s != 0.0) {
      flush_run();
      const double x = a[j + n * c];
      const double y = a[j + n * (c + 1)];
      const double w1 = panel_d[i] * x + s * y;
      const double w2 = panel_d[i + 1] * y + s * x;
      axpy2(dst, col(a, n, c, j), col(a, n, c + 1, j), w1, w2, fused);
      i += 2;
      continue;
    }
    if (run_len == 0) run_start = i;
    // A zero pivot is skipped without forming its multiplier (which a non-finite L entry would
    // turn into NaN).
    const double d = panel_d[i];
    run_m[run_len++] = d == 0.0 ? 0.0 : d * a[j + n * c];
    i += 1;
  }
  flush_run();
}

std::vector<double> copy_lower_square(std::span<const double> src, std::uint64_t m) {
  KELVO_REQUIRE(m == 0 || m <= src.size() / m,
                base::cat("copy_lower_square: source of ", src.size(), " entries for order ", m));
  std::vector<double> out(m * m, 0.0);
  for (std::uint64_t c = 0; c < m; ++c) {
    for (std::uint64_t r = c; r < m; ++r) out[r + m * c] = src[r + m * c];
  }
  return out;
}

}  // namespace kelvo
