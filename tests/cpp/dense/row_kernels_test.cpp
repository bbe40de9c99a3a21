// The row kernels: portable and AVX2 variants against the per-entry definition, bit for bit, over
// every tail length and awkward values (signed zeros, infinities, NaN, extremes); the stop
// messages.
#include "dense/kernels/row_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/dense_kernel_values.hpp"

namespace kelvo {
namespace {

using test::AwkwardValues;
using test::for_each_variant;
using test::same_values;

TEST(RowKernels, VariantsMatchTheDefinitionBitForBit) {
  AwkwardValues gen(23);
  for (const bool fused : {true, false}) {
    // Length 0 is included, so an empty row must pass through both kernels too.
    for (std::size_t n = 0; n <= 37; ++n) {
      for (int trial = 0; trial < 3; ++trial) {
        const std::vector<double> v0 = gen.vector(n), x1 = gen.vector(n), x2 = gen.vector(n);
        // The scalars are awkward too on the last trial.
        auto scalar = [&] { return trial == 2 ? gen.next() : gen.ordinary(); };
        // Drawn once per trial, outside the variant loop, so each variant is held to the same
        // expected rows.
        const double d11 = scalar(), d21 = scalar(), d22 = scalar(), a0 = scalar(), a1 = scalar();
        std::vector<double> want_single(v0), want_pair(v0);
        for (std::size_t i = 0; i < n; ++i) {
          // This product is rounded by itself even in the fused form; only the multiplication by
          // a0 and the subtraction share one rounding.
          const double s0 = x1[i] * d11;
          want_single[i] = fused ? std::fma(-s0, a0, v0[i]) : v0[i] - s0 * a0;
          // b0 and b1 are the entry pair times the symmetric block [d11 d21; d21 d22]: x1=1, x2=2
          // with 3, 4, 5 gives 11 and 14.
          const double b0 = d11 * x1[i] + d21 * x2[i];
          const double b1 = x1[i] * d21 + x2[i] * d22;
          // The order decides the bits. With v0=1e16 and both products 1, the fused form subtracts
          // them in turn and each result rounds back to 1e16; the unfused form sums them first and
          // gives 1e16 − 2.
          want_pair[i] =
              fused ? std::fma(-b1, a1, std::fma(-b0, a0, v0[i])) : v0[i] - (b1 * a1 + b0 * a0);
        }
        for_each_variant([&](const std::string& variant) {
          SCOPED_TRACE(variant + (fused ? " fused n=" : " unfused n=") + std::to_string(n));
          // The kernels update their first argument in place, so each variant starts from new
          // copies of v0.
          std::vector<double> single(v0), pair(v0);
          row_single_minus(single, x1, d11, a0, fused);
          row_pair_minus(pair, x1, x2, d11, d21, d22, a0, a1, fused);
          EXPECT_TRUE(same_values(single, want_single));
          EXPECT_TRUE(same_values(pair, want_pair));
        });
      }
    }
  }
}

TEST(RowKernels, LengthMismatchStops) {
  std::vector<double> v3(3), l4(4), l3(3);
  // Each case has a single row of the wrong length; l0 matches in the last one, so the l1 check is
  // what stops it.
  const test::StopCase cases[] = {
      {[&] { row_single_minus(v3, l4, 1.0, 1.0, false); },
       "row_single_minus: v and l0 length mismatch (left: 3, right: 4)"},
      {[&] { row_pair_minus(v3, l4, l3, 1.0, 1.0, 1.0, 1.0, 1.0, true); },
       "row_pair_minus: v and l0 length mismatch (left: 3, right: 4)"},
      {[&] { row_pair_minus(v3, l3, l4, 1.0, 1.0, 1.0, 1.0, 1.0, false); },
       "row_pair_minus: v and l1 length mismatch (left: 3, right: 4)"},
  };
  test::expect_stops(cases);
}

}  // namespace
}  // namespace kelvo
