// Symmetric swaps and elimination steps against dense references, and their exact-bit edge cases.
#include "dense/pivoting/swaps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "front_fixtures.hpp"
#include "support/same_bits.hpp"

namespace kelvo {
namespace {

using test::same_bits;

TEST(SymSwap, EqualsTheSymmetricPermutationOfTheLowerTriangle) {
  const std::uint64_t n = 7;
  const test::FullMatrix m = test::random_indefinite(n, 3);
  for (auto [i, j] : {std::pair{0ul, 6ul}, {2ul, 4ul}, {5ul, 1ul}, {3ul, 3ul}}) {
    std::vector<double> a = test::front_of(m).data;
    std::vector<std::uint64_t> perm = {0, 1, 2, 3, 4, 5, 6};
    sym_swap(a, n, i, j, perm);
    std::vector<std::uint64_t> want_perm = {0, 1, 2, 3, 4, 5, 6};
    std::swap(want_perm[i], want_perm[j]);
    EXPECT_EQ(perm, want_perm);
    for (std::uint64_t c = 0; c < n; ++c) {
      for (std::uint64_t r = c; r < n; ++r) {
        EXPECT_EQ(a[r + n * c], m.at(want_perm[r], want_perm[c])) << i << "," << j;
      }
      for (std::uint64_t r = 0; r < c; ++r) EXPECT_TRUE(std::isnan(a[r + n * c]));
    }
  }
}

TEST(SymSwap, DeferredRowSwapsEndWithTheEagerBits) {
  // Interchanges at and right of the deferral boundary, a boundary moved while swaps are
  // recorded, one reaching left of the boundary (which flushes and runs eagerly), and one on
  // another array inside the scope (which must stay eager).
  const std::uint64_t n = 12;
  const test::FullMatrix m = test::random_indefinite(n, 5);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> first = {{6, 11}, {5, 9}, {7, 5}};
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> second = {{8, 10}, {2, 9}, {9, 11}};
  auto identity = [&] {
    std::vector<std::uint64_t> p(n);
    for (std::uint64_t i = 0; i < n; ++i) p[i] = i;
    return p;
  };
  std::vector<double> eager = test::front_of(m).data;
  std::vector<std::uint64_t> eager_perm = identity();
  std::vector<double> lazy = eager;
  std::vector<std::uint64_t> lazy_perm = eager_perm;
  std::vector<double> other = eager;
  std::vector<double> other_eager = eager;
  std::vector<std::uint64_t> other_perm = identity();
  std::vector<std::uint64_t> other_eager_perm = identity();
  sym_swap(other_eager, n, 9, 11, other_eager_perm);
  for (const auto& [i, j] : first) sym_swap(eager, n, i, j, eager_perm);
  for (const auto& [i, j] : second) sym_swap(eager, n, i, j, eager_perm);
  {
    DeferredRowSwaps deferred(lazy, n);
    deferred.defer_left_of(5);
    for (const auto& [i, j] : first) sym_swap(lazy, n, i, j, lazy_perm, &deferred);
    EXPECT_EQ(deferred.recorded(), 3u);
    sym_swap(other, n, 9, 11, other_perm, &deferred);
    EXPECT_TRUE(same_bits(other, other_eager));
    deferred.defer_left_of(8);
    EXPECT_EQ(deferred.recorded(), 0u);
    for (const auto& [i, j] : second) sym_swap(lazy, n, i, j, lazy_perm, &deferred);
    EXPECT_EQ(deferred.recorded(), 1u);  // (2, 9) flushed (8, 10); (9, 11) is recorded
    deferred.flush();
  }
  EXPECT_EQ(lazy_perm, eager_perm);
  EXPECT_TRUE(same_bits(lazy, eager));
}

TEST(SymSwap, RecordOfTheSameFrontNotPassedLeavesTheSwapEager) {
  // Whether an interchange is deferred depends on its own arguments only: a record made for the
  // same front but not handed to the swap neither records it nor changes what it does.
  const std::uint64_t n = 12;
  const test::FullMatrix m = test::random_indefinite(n, 5);
  std::vector<double> eager = test::front_of(m).data;
  std::vector<std::uint64_t> eager_perm(n);
  for (std::uint64_t i = 0; i < n; ++i) eager_perm[i] = i;
  std::vector<double> other = eager;
  std::vector<std::uint64_t> other_perm = eager_perm;
  sym_swap(eager, n, 6, 11, eager_perm);
  DeferredRowSwaps deferred(other, n);
  deferred.defer_left_of(5);
  sym_swap(other, n, 6, 11, other_perm);
  EXPECT_EQ(deferred.recorded(), 0u);
  EXPECT_EQ(other_perm, eager_perm);
  EXPECT_TRUE(same_bits(other, eager));
}

TEST(SymSwap, ExtendedBoundaryKeepsEachRecordedSwapToItsOwnColumns) {
  // The boundary moves right three times while the record is kept: column 1 lacks every
  // interchange, column 4 the last two groups, column 6 only the last. Both the flush and copies
  // of the columns made without it must end with the eager bits.
  const std::uint64_t n = 12;
  const test::FullMatrix m = test::random_indefinite(n, 9);
  struct Step {
    std::uint64_t boundary;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> swaps;
  };
  const std::vector<Step> steps = {
      {2, {{3, 10}, {2, 7}}}, {5, {{9, 5}, {6, 11}}}, {7, {{7, 8}, {10, 7}}}};
  std::vector<double> eager = test::front_of(m).data;
  std::vector<std::uint64_t> eager_perm(n);
  for (std::uint64_t i = 0; i < n; ++i) eager_perm[i] = i;
  std::vector<double> flushed = eager;
  std::vector<double> copied = eager;
  std::vector<std::uint64_t> flushed_perm = eager_perm;
  std::vector<std::uint64_t> copied_perm = eager_perm;
  for (const Step& step : steps) {
    for (const auto& [i, j] : step.swaps) sym_swap(eager, n, i, j, eager_perm);
  }
  for (const bool flush : {true, false}) {
    std::vector<double>& lazy = flush ? flushed : copied;
    DeferredRowSwaps deferred(lazy, n);
    for (const Step& step : steps) {
      deferred.extend_to(step.boundary);
      for (const auto& [i, j] : step.swaps) {
        sym_swap(lazy, n, i, j, flush ? flushed_perm : copied_perm, &deferred);
      }
    }
    EXPECT_EQ(deferred.recorded(), 6u);
    if (flush) {
      deferred.flush();
      continue;
    }
    for (std::uint64_t c = 0; c < n; ++c) {
      std::vector<double> col(lazy.begin() + static_cast<std::ptrdiff_t>(n * c),
                              lazy.begin() + static_cast<std::ptrdiff_t>(n * c + n));
      deferred.apply_to_copy(c, col);
      std::copy(col.begin(), col.end(), lazy.begin() + static_cast<std::ptrdiff_t>(n * c));
    }
    deferred.discard();
  }
  EXPECT_EQ(flushed_perm, eager_perm);
  EXPECT_EQ(copied_perm, eager_perm);
  EXPECT_TRUE(same_bits(flushed, eager));
  EXPECT_TRUE(same_bits(copied, eager));
}

TEST(SymSwap, WithRowEqualsStoringTheRowThenSwapping) {
  // The held row is the larger index; the cases cross no deferral, a boundary left of `from`,
  // one right of it (deferred columns keep the row in place) and one right of the smaller index
  // (which flushes and swaps eagerly).
  const std::uint64_t n = 13;
  const test::FullMatrix m = test::random_indefinite(n, 17);
  struct Case {
    std::uint64_t i, j, from, boundary;
  };
  const Case cases[] = {{4, 10, 2, 0}, {10, 4, 4, 0}, {5, 12, 3, 1}, {6, 9, 2, 4}, {3, 8, 0, 5}};
  for (const Case& c : cases) {
    const std::uint64_t big = std::max(c.i, c.j);
    std::vector<double> row(big - c.from);
    for (std::size_t t = 0; t < row.size(); ++t) row[t] = 100.0 + static_cast<double>(t);
    std::vector<double> want = test::front_of(m).data;
    std::vector<double> got = want;
    std::vector<std::uint64_t> want_perm(n), got_perm(n);
    for (std::uint64_t t = 0; t < n; ++t) want_perm[t] = got_perm[t] = t;
    for (const bool one_pass : {false, true}) {
      std::vector<double>& a = one_pass ? got : want;
      std::vector<std::uint64_t>& perm = one_pass ? got_perm : want_perm;
      DeferredRowSwaps deferred(a, n);
      if (c.boundary > 0) deferred.defer_left_of(c.boundary);
      if (one_pass) {
        sym_swap_with_row(a, n, c.i, c.j, perm, c.from, row, nullptr, &deferred);
      } else {
        for (std::uint64_t col = c.from; col < big; ++col) a[big + n * col] = row[col - c.from];
        sym_swap(a, n, c.i, c.j, perm, &deferred);
      }
      deferred.flush();
    }
    EXPECT_EQ(got_perm, want_perm) << c.i << "," << c.j;
    EXPECT_TRUE(same_bits(got, want)) << c.i << "," << c.j << " from " << c.from;
    // With column counts, the smaller line's entries between the two move into the larger row
    // only in the columns with a count; the others keep what the row held.
    const std::vector<double> before = test::front_of(m).data;
    std::vector<std::uint8_t> counts(n);
    for (std::uint64_t t = 0; t < n; ++t) counts[t] = t % 3 == 1 ? 0 : 2;
    std::vector<double> counted = before;
    std::vector<std::uint64_t> counted_perm(n);
    for (std::uint64_t t = 0; t < n; ++t) counted_perm[t] = t;
    {
      DeferredRowSwaps deferred(counted, n);
      if (c.boundary > 0) deferred.defer_left_of(c.boundary);
      sym_swap_with_row(counted, n, c.i, c.j, counted_perm, c.from, row, counts.data(), &deferred);
      deferred.flush();
    }
    std::vector<double> want_counted = want;
    for (std::uint64_t col = std::min(c.i, c.j) + 1; col < big; ++col) {
      if (counts[col] == 0) want_counted[big + n * col] = before[big + n * col];
    }
    EXPECT_EQ(counted_perm, want_perm) << c.i << "," << c.j;
    EXPECT_TRUE(same_bits(counted, want_counted)) << c.i << "," << c.j << " with counts";
  }
}

/// Reference right-looking update of column k (1×1) on a full copy.
test::FullMatrix reference_1x1(test::FullMatrix m, std::uint64_t k) {
  const double d = m.at(k, k);
  for (std::uint64_t i = k + 1; i < m.n; ++i) m.at(i, k) /= d;
  for (std::uint64_t c = k + 1; c < m.n; ++c) {
    for (std::uint64_t r = c; r < m.n; ++r) m.at(r, c) -= m.at(r, k) * d * m.at(c, k);
  }
  return m;
}

TEST(Eliminate1x1, MatchesTheDenseUpdateOnEveryPath) {
  for (std::uint64_t n : {5ul, 31ul, 32ul, 33ul}) {
    for (bool fused : {false, true}) {
      const test::FullMatrix m = test::random_indefinite(n, n);
      for (std::uint64_t k : {0ul, 1ul, n - 2}) {
        std::vector<double> a = test::front_of(m).data;
        eliminate_1x1(a, n, k, fused);
        const test::FullMatrix want = reference_1x1(m, k);
        for (std::uint64_t c = k; c < n; ++c) {
          for (std::uint64_t r = c; r < n; ++r) {
            EXPECT_NEAR(a[r + n * c], want.at(r, c), 1e-12 * (1 + std::fabs(want.at(r, c))));
          }
        }
      }
    }
  }
}

TEST(Eliminate1x1, ZeroPivotAndLastColumnChangeNothing) {
  test::FullMatrix m = test::random_indefinite(6, 1);
  m.at(2, 2) = 0.0;
  std::vector<double> a = test::front_of(m).data;
  const std::vector<double> before = a;
  eliminate_1x1(a, 6, 2, false);
  eliminate_1x1(a, 6, 5, false);
  EXPECT_TRUE(same_bits(a, before));
}

TEST(Eliminate1x1, Order32SkipsAllZeroGroupsBitExactly) {
  // Multipliers of columns 5 … 8 are zero; their stored −0.0 stays only on the grouped path of
  // order 32. Elsewhere the kernel computes −0 − (−0.5·0) = +0.
  for (std::uint64_t n : {32ul, 33ul}) {
    std::vector<double> a(n * n, 0.0);
    a[0] = 2.0;
    for (std::uint64_t i = 1; i < n; ++i) a[i] = (i >= 5 && i <= 8) ? 0.0 : -1.0;
    for (std::uint64_t c = 1; c < n; ++c) {
      for (std::uint64_t r = c; r < n; ++r) a[r + n * c] = (c >= 5 && c <= 8) ? -0.0 : 1.0;
    }
    eliminate_1x1(a, n, 0, false);
    const bool negative_zero_kept = std::signbit(a[20 + n * 6]);
    EXPECT_EQ(negative_zero_kept, n == 32) << n;
  }
}

TEST(Eliminate2x2, MatchesTheDenseUpdateAndSkipsSingularBlocks) {
  const std::uint64_t n = 9;
  const test::FullMatrix m = test::random_indefinite(n, 5);
  std::vector<double> a = test::front_of(m).data;
  const double d11 = m.at(2, 2), d21 = m.at(3, 2), d22 = m.at(3, 3);
  eliminate_2x2(a, n, 2, false, d11, d21, d22);
  const double det = d11 * d22 - d21 * d21;
  for (std::uint64_t c = 4; c < n; ++c) {
    for (std::uint64_t r = c; r < n; ++r) {
      // A − [a b]·D⁻¹·[a b]ᵀ
      const double ar = m.at(r, 2), br = m.at(r, 3), ac = m.at(c, 2), bc = m.at(c, 3);
      const double want =
          m.at(r, c) - (ar * (d22 * ac - d21 * bc) + br * (d11 * bc - d21 * ac)) / det;
      EXPECT_NEAR(a[r + n * c], want, 1e-12 * (1 + std::fabs(want)));
    }
  }
  std::vector<double> b = test::front_of(m).data;
  const std::vector<double> before = b;
  eliminate_2x2(b, n, 2, false, 2.0, 2.0, 2.0);      // det exactly 0
  eliminate_2x2(b, n, n - 2, false, 1.0, 0.5, 1.0);  // no rows below
  EXPECT_TRUE(same_bits(b, before));
}

TEST(ApplyPanelPivots, CatchesUpOneColumnAndSkipsZeroPivots) {
  const std::uint64_t n = 8;
  const test::FullMatrix m = test::random_indefinite(n, 9);
  // Panel pivots at columns 0 (1×1), 1–2 (2×2), 3 (zero 1×1): eliminate them right-looking into
  // a reference, left-looking into column 5 of a copy where only the panel columns are final.
  std::vector<double> ref = test::front_of(m).data;
  eliminate_1x1(ref, n, 0, false);
  const double d11 = ref[1 + n], d21 = ref[2 + n], d22 = ref[2 + 2 * n];
  eliminate_2x2(ref, n, 1, false, d11, d21, d22);
  std::vector<double> panel = test::front_of(m).data;
  for (std::uint64_t c = 0; c < 3; ++c) {
    for (std::uint64_t r = c; r < n; ++r) panel[r + n * c] = ref[r + n * c];
  }
  for (std::uint64_t r = 3; r < n; ++r) panel[r + 3 * n] = 0.0;  // zero pivot column
  const std::vector<double> panel_d = {ref[0], d11, d22, 0.0};
  std::vector<double> subdiag(n, 0.0);
  subdiag[1] = d21;
  std::vector<double> before = panel;
  apply_panel_pivots(panel, n, 0, 0, 5, panel_d, subdiag, false);
  EXPECT_TRUE(same_bits(panel, before));
  apply_panel_pivots(panel, n, 0, 4, 5, panel_d, subdiag, false);
  for (std::uint64_t r = 5; r < n; ++r) {
    EXPECT_NEAR(panel[r + n * 5], ref[r + n * 5], 1e-13) << r;
  }
}

TEST(CopyLowerSquare, CopiesTheLowerTriangleOnly) {
  EXPECT_TRUE(copy_lower_square({}, 0).empty());
  const std::vector<double> src = {1, 2, 3, 9, 4, 5, 9, 9, 6};
  EXPECT_EQ(copy_lower_square(src, 3), (std::vector<double>{1, 2, 3, 0, 4, 5, 0, 0, 6}));
}

}  // namespace
}  // namespace kelvo
