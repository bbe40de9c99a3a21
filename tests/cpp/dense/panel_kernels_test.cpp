// The strided panel kernels (one, two and four destination columns): portable and AVX2 variants
// against a scalar oracle, bit for bit, over every tail and awkward values and multipliers; the
// rounding of each family; sources and destinations that end at an inaccessible page; the stops.
#include "dense/kernels/panel_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/dense_kernel_values.hpp"

namespace kelvo {
namespace {

using test::AwkwardValues;
using test::for_each_variant;
using test::same_values;

// One call of a kernel: `cols` destinations, destination j pairing element i with front row
// row0 + j + i.
struct PanelCase {
  std::size_t cols = 1;
  std::uint64_t k0 = 0, n_elim = 0, stride = 0, row0 = 0, len0 = 0;
  std::vector<double> src;
  std::vector<std::vector<double>> dst;
  std::vector<std::vector<double>> alphas;
};

std::uint64_t needed_len(const PanelCase& c) {
  return c.row0 + c.stride * (c.k0 + c.n_elim - 1) + c.len0;
}

// The definition: each element takes the pivots in order, skipping zero multipliers.
std::vector<std::vector<double>> oracle(const PanelCase& c, bool fused) {
  std::vector<std::vector<double>> out = c.dst;
  for (std::size_t j = 0; j < c.cols; ++j) {
    for (std::size_t i = 0; i < out[j].size(); ++i) {
      double x = out[j][i];
      for (std::uint64_t k = 0; k < c.n_elim; ++k) {
        const double m = c.alphas[j][k];
        if (m == 0.0) continue;
        const double s = c.src[c.row0 + j + i + c.stride * (c.k0 + k)];
        x = fused ? std::fma(-m, s, x) : x - s * m;
      }
      out[j][i] = x;
    }
  }
  return out;
}

// Runs the kernel of c.cols columns on `dst` (spans the caller owns) and `src`.
void run(const PanelCase& c, bool fused, std::span<const double> src,
         std::vector<std::span<double>> dst) {
  const auto& a = c.alphas;
  if (c.cols == 1) {
    (fused ? schur_panel_minus_fma_strided : schur_panel_minus_nofma_strided)(
        dst[0], src, c.k0, c.n_elim, c.stride, c.row0, c.len0, a[0]);
  } else if (c.cols == 2) {
    (fused ? schur_panel_minus_fma_strided_dual : schur_panel_minus_nofma_strided_dual)(
        dst[0], dst[1], src, c.k0, c.n_elim, c.stride, c.row0, a[0], a[1]);
  } else {
    (fused ? schur_panel_minus_fma_strided_quad : schur_panel_minus_nofma_strided_quad)(
        dst[0], dst[1], dst[2], dst[3], src, c.k0, c.n_elim, c.stride, c.row0, a[0], a[1], a[2],
        a[3]);
  }
}

std::vector<std::span<double>> spans(std::vector<std::vector<double>>& v) {
  return {v.begin(), v.end()};
}

// A random case whose src_block is exactly as long as the panel needs.
PanelCase make_case(AwkwardValues& gen, std::size_t cols, std::uint64_t len0,
                    std::uint64_t n_elim) {
  PanelCase c;
  c.cols = cols;
  c.len0 = len0;
  c.n_elim = n_elim;
  c.row0 = gen.next_u64() % 5;
  c.k0 = gen.next_u64() % 3;
  c.stride = c.row0 + len0 + gen.next_u64() % 4;
  c.src = gen.vector(n_elim == 0 ? 0 : needed_len(c));
  for (std::size_t j = 0; j < cols; ++j) {
    c.dst.push_back(gen.vector(len0 - j));
    std::vector<double> a = gen.vector(n_elim);
    for (double& m : a) {
      if (gen.next_u64() % 4 == 0) m = (gen.next_u64() % 2 != 0) ? 0.0 : -0.0;
    }
    c.alphas.push_back(a);
  }
  return c;
}

std::vector<std::uint64_t> lengths_from(std::uint64_t first) {
  std::vector<std::uint64_t> lengths;
  for (std::uint64_t n = first; n <= first + 40; ++n) lengths.push_back(n);
  lengths.push_back(1000);
  return lengths;
}

TEST(PanelKernels, VariantsMatchOracleBitForBit) {
  AwkwardValues gen(23);
  for (const std::size_t cols : {1u, 2u, 4u}) {
    for (const std::uint64_t len0 : lengths_from(cols - 1)) {
      // 130 pivots take more than one chunk of pivots in the AVX2 bodies.
      for (const std::uint64_t n_elim : {0u, 1u, 2u, 5u, 9u, 130u}) {
        if (cols > 1 && len0 < cols - 1) continue;
        const PanelCase c = make_case(gen, cols, len0, n_elim);
        for (const bool fused : {true, false}) {
          const auto want = oracle(c, fused);
          for_each_variant([&](const std::string& variant) {
            SCOPED_TRACE(variant + (fused ? " fused" : " unfused") +
                         " cols=" + std::to_string(cols) + " len0=" + std::to_string(len0) +
                         " n_elim=" + std::to_string(n_elim));
            auto dst = c.dst;
            run(c, fused, c.src, spans(dst));
            for (std::size_t j = 0; j < cols; ++j) EXPECT_TRUE(same_values(dst[j], want[j]));
          });
        }
      }
    }
  }
}

// One pivot with multiplier 1 + 2^-52 and source 1 − 2^-52 on destinations of 1: the fused
// family keeps the 2^-104 the unfused family rounds away, in head rows, bodies and tails alike.
TEST(PanelKernels, RoundingFamiliesDiffer) {
  for (const std::size_t cols : {1u, 2u, 4u}) {
    for (const bool fused : {true, false}) {
      for_each_variant([&](const std::string& variant) {
        SCOPED_TRACE(variant + " cols=" + std::to_string(cols));
        PanelCase c;
        c.cols = cols;
        c.n_elim = 1;
        c.len0 = 23;
        c.stride = 23;
        c.src.assign(23, 1.0 - 0x1.0p-52);
        for (std::size_t j = 0; j < cols; ++j) {
          c.dst.emplace_back(23 - j, 1.0);
          c.alphas.push_back({1.0 + 0x1.0p-52});
        }
        auto dst = c.dst;
        run(c, fused, c.src, spans(dst));
        for (const auto& d : dst) {
          for (const double x : d) EXPECT_EQ(x, fused ? 0x1.0p-104 : 0.0);
        }
      });
    }
  }
}

TEST(PanelKernels, MultiplierSemantics) {
  const double inf = std::numeric_limits<double>::infinity();
  for_each_variant([&](const std::string& variant) {
    SCOPED_TRACE(variant);
    // Pivot 0 has a zero multiplier against an infinite source column: no effect. Pivot 1 has a
    // NaN multiplier: every element becomes NaN.
    std::vector<double> src(2 * 9, 1.0);
    for (std::size_t i = 0; i < 9; ++i) src[i] = inf;
    std::vector<double> dst(9, 2.0);
    const std::vector<double> zero_then_one = {0.0, 1.0}, nan_second = {-0.0, NAN};
    schur_panel_minus_nofma_strided(dst, src, 0, 2, 9, 0, 9, zero_then_one);
    for (const double x : dst) EXPECT_EQ(x, 1.0);
    schur_panel_minus_fma_strided(dst, src, 0, 2, 9, 0, 9, nan_second);
    for (const double x : dst) EXPECT_TRUE(std::isnan(x));
  });
}

// Small edge shapes: nothing to do accepts an empty source; a two-column call with len0 = 1 and a
// four-column call with len0 = 3 change only their head rows.
TEST(PanelKernels, EmptyAndHeadOnlyShapes) {
  const std::vector<double> none;
  std::vector<double> d(3, 5.0);
  schur_panel_minus_fma_strided(std::span<double>(d).first(0), none, 7, 3, 9, 4, 0,
                                std::vector<double>(3, 1.0));
  schur_panel_minus_nofma_strided(d, none, 7, 0, 9, 4, 3, none);
  std::vector<double> e0(1, 5.0), e1;
  schur_panel_minus_fma_strided_dual(e0, e1, none, 0, 0, 1, 0, none, none);
  for (const double x : d) EXPECT_EQ(x, 5.0);
  EXPECT_EQ(e0[0], 5.0);

  const std::vector<double> src = {1.0, 2.0, 3.0, 4.0};
  const std::vector<double> one = {1.0};
  schur_panel_minus_nofma_strided_dual(e0, e1, src, 0, 1, 4, 1, one, one);
  EXPECT_EQ(e0[0], 3.0);

  std::vector<double> q0(3, 10.0), q1(2, 10.0), q2(1, 10.0), q3;
  schur_panel_minus_fma_strided_quad(q0, q1, q2, q3, src, 0, 1, 4, 1, one, one, one, one);
  EXPECT_EQ(q0, (std::vector<double>{8.0, 7.0, 6.0}));
  EXPECT_EQ(q1, (std::vector<double>{7.0, 6.0}));
  EXPECT_EQ(q2, (std::vector<double>{6.0}));
}

// Sources and destinations that end exactly at an inaccessible page, for every tail length: the
// partial vectors read and write nothing beyond the slices.
TEST(PanelKernels, TailsEndingAtAnInaccessiblePageDoNotFault) {
  AwkwardValues gen(31, 0);
  for (const std::size_t cols : {1u, 2u, 4u}) {
    for (std::uint64_t len0 = 3; len0 <= 12; ++len0) {
      const PanelCase c = make_case(gen, cols, len0, 3);
      const auto want = oracle(c, false);
      for_each_variant([&](const std::string& variant) {
        SCOPED_TRACE(variant + " cols=" + std::to_string(cols) + " len0=" + std::to_string(len0));
        test::GuardedDoubles src(c.src.size());
        src.assign(c.src);
        std::vector<std::unique_ptr<test::GuardedDoubles>> guarded;
        std::vector<std::span<double>> dst;
        for (const auto& d : c.dst) {
          guarded.push_back(std::make_unique<test::GuardedDoubles>(d.size()));
          guarded.back()->assign(d);
          dst.push_back(guarded.back()->span());
        }
        run(c, false, src.span(), dst);
        for (std::size_t j = 0; j < cols; ++j) EXPECT_TRUE(same_values(dst[j], want[j]));
      });
    }
  }
}

TEST(PanelKernels, BrokenPreconditionsStop) {
  std::vector<double> d5(5), d4(4), d3(3), d2(2), d1(1);
  const std::vector<double> a2(2), a1(1), src(100);
  const test::StopCase cases[] = {
      {[&] { schur_panel_minus_fma_strided(d5, src, 0, 2, 10, 0, 4, a2); },
       "schur_panel_minus_fma_strided: dst.len() must equal len (left: 5, right: 4)"},
      {[&] { schur_panel_minus_nofma_strided(d5, src, 0, 2, 10, 0, 5, a1); },
       "schur_panel_minus_nofma_strided: alphas.len() must equal n_elim (left: 1, right: 2)"},
      // Needed: row0 + stride·(k0 + n_elim − 1) + len = 1 + 45·2 + 5 = 96.
      {[&] { schur_panel_minus_nofma_strided(d5, std::span(src).first(95), 1, 2, 45, 1, 5, a2); },
       "schur_panel_minus_nofma_strided: src_block too short (95 < 96)"},
      {[&] { schur_panel_minus_nofma_strided_dual(d5, d5, src, 0, 2, 10, 0, a2, a2); },
       "schur_panel_minus_nofma_strided_dual: dst1 must be exactly one shorter than dst0 "
       "(len0=5, len1=5) (left: 6, right: 5)"},
      {[&] { schur_panel_minus_fma_strided_dual(d5, d4, src, 0, 2, 10, 0, a2, a1); },
       "schur_panel_minus_fma_strided_dual: alphas1.len() must equal n_elim (left: 1, right: 2)"},
      {[&] {
         schur_panel_minus_fma_strided_dual(d5, d4, std::span(src).first(24), 0, 2, 20, 0, a2, a2);
       },
       "schur_panel_minus_fma_strided_dual: src_block too short (24 < 25)"},
      {[&] {
         schur_panel_minus_fma_strided_quad(d5, d4, d2, d2, src, 0, 2, 10, 0, a2, a2, a2, a2);
       },
       "schur_panel_minus_fma_strided_quad: dst2 must be exactly two shorter than dst0 "
       "(len0=5, len2=2) (left: 4, right: 5)"},
      {[&] {
         schur_panel_minus_fma_strided_quad(d2, d1, std::span(d1).first(0), std::span(d1).first(0),
                                            src, 0, 2, 10, 0, a2, a2, a2, a2);
       },
       "schur_panel_minus_fma_strided_quad: dst3 must be exactly three shorter than dst0 "
       "(len0=2, len3=0) (left: 3, right: 2)"},
      {[&] {
         schur_panel_minus_fma_strided_quad(d5, d4, d3, d2, src, 0, 2, 10, 0, a2, a2, a1, a2);
       },
       "schur_panel_minus_fma_strided_quad: alphas2.len() must equal n_elim (left: 1, right: 2)"},
      // A need that does not fit in 64 bits saturates instead of wrapping around.
      {[&] {
         schur_panel_minus_nofma_strided_quad(d5, d4, d3, d2, src, 1ull << 62, 2, 1ull << 3, 0, a2,
                                              a2, a2, a2);
       },
       "schur_panel_minus_nofma_strided_quad: src_block too short (100 < 18446744073709551615)"},
  };
  test::expect_stops(cases);
}

// A source exactly as long as needed is accepted.
TEST(PanelKernels, ExactSourceLengthAccepted) {
  std::vector<double> d5(5, 0.0);
  const std::vector<double> a2 = {1.0, 1.0}, src(96, 1.0);
  schur_panel_minus_nofma_strided(d5, src, 1, 2, 45, 1, 5, a2);
  for (const double x : d5) EXPECT_EQ(x, -2.0);
}

}  // namespace
}  // namespace kelvo
