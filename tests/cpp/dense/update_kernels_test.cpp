// The elimination update kernels: portable and AVX2 variants against a scalar oracle, bit for bit,
// over every tail length and awkward values; the rounding of each family; tails that end at an
// inaccessible page; the stop messages.
#include "dense/kernels/update_kernels.hpp"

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

// The operations as defined, element by element.
double oracle_one(bool fused, double d, double a, double s) {
  // The fused form rounds once, after product and difference together; the other rounds the
  // product first and then the difference.
  return fused ? std::fma(-a, s, d) : d - s * a;
}
// With two sources the two forms also group differently. Fused takes the pairs one after the
// other; unfused adds both products before subtracting. With d = 1 and both products 2^-54, the
// sum 2^-53 gives 1 - 2^-53, while subtracting them singly would round back to 1 twice. Two calls
// of the one-source kernel are therefore no substitute for this oracle.
double oracle_two(bool fused, double d, double a0, double s0, double a1, double s1) {
  return fused ? std::fma(-a1, s1, std::fma(-a0, s0, d)) : d - (a0 * s0 + a1 * s1);
}

// Maps the flag to one of the two kernel families, so that a test can loop over both and pair each
// with the matching oracle.
void run_one(bool fused, std::span<double> dst, std::span<const double> src, double a) {
  fused ? axpy_minus_unroll4(dst, src, a) : axpy_minus_unroll4_nofma(dst, src, a);
}
// Takes both sources and then both multipliers, whereas oracle_two puts each multiplier beside its
// own value.
void run_two(bool fused, std::span<double> dst, std::span<const double> s0,
             std::span<const double> s1, double a0, double a1) {
  fused ? axpy2_minus_unroll4(dst, s0, s1, a0, a1) : axpy2_minus_unroll4_nofma(dst, s0, s1, a0, a1);
}

// Starts with the empty slice. The lengths 0 to 40 meet each remainder modulo 16 at least twice,
// and 1000 adds a long run.
std::vector<std::size_t> test_lengths() {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  lengths.push_back(1000);
  return lengths;
}

TEST(UpdateKernels, VariantsMatchOracleBitForBit) {
  AwkwardValues gen(11);
  for (const bool fused : {true, false}) {
    for (const std::size_t n : test_lengths()) {
      for (int trial = 0; trial < 3; ++trial) {
        const std::vector<double> dst0 = gen.vector(n), s0 = gen.vector(n), s1 = gen.vector(n);
        // The multipliers are awkward too on the last trial, including zero.
        const double a0 = trial == 2 ? gen.next() : gen.ordinary();
        const double a1 = trial == 2 ? gen.next() : gen.ordinary();
        // The expected values are computed once, outside the variant loop, so that all variants
        // must agree with the same bits. The copies only supply the length, as the loop overwrites
        // each element.
        std::vector<double> want_one(dst0), want_two(dst0);
        for (std::size_t i = 0; i < n; ++i) {
          want_one[i] = oracle_one(fused, dst0[i], a0, s0[i]);
          want_two[i] = oracle_two(fused, dst0[i], a0, s0[i], a1, s1[i]);
        }
        for_each_variant([&](const std::string& variant) {
          // Each start position modulo four values, so that every alignment of dst is met.
          for (std::size_t shift = 0; shift < 4; ++shift) {
            SCOPED_TRACE(variant + (fused ? " fused n=" : " unfused n=") + std::to_string(n) +
                         " shift=" + std::to_string(shift));
            // The leading `shift` zeros move the start of the data by 0, 8, 16 or 24 bytes. The
            // spans are taken only after the inserts, which may reallocate the vectors.
            std::vector<double> one(shift), two(shift);
            one.insert(one.end(), dst0.begin(), dst0.end());
            two.insert(two.end(), dst0.begin(), dst0.end());
            const auto one_dst = std::span<double>(one).subspan(shift);
            const auto two_dst = std::span<double>(two).subspan(shift);
            run_one(fused, one_dst, s0, a0);
            run_two(fused, two_dst, s0, s1, a0, a1);
            // A plain == would reject two matching NaNs and accept -0 in place of 0, so the
            // comparison goes through same_values.
            EXPECT_TRUE(same_values(one_dst, want_one));
            EXPECT_TRUE(same_values(two_dst, want_two));
          }
        });
      }
    }
  }
}

// dst = 1, a = 1 + 2^-52, src = 1 − 2^-52: a·src = 1 − 2^-104 exactly, which rounds to 1.
TEST(UpdateKernels, RoundingFamiliesDiffer) {
  const double a = 1.0 + 0x1.0p-52, s = 1.0 - 0x1.0p-52;
  for (const bool fused : {true, false}) {
    // Fused keeps the exact product, so 1 - (1 - 2^-104) leaves 2^-104. Unfused subtracts the
    // product already rounded to 1 and leaves 0.
    const double want = fused ? 0x1.0p-104 : 0.0;
    for_each_variant([&](const std::string& variant) {
      SCOPED_TRACE(variant);
      // As groups of four, 7 is one group and three over, 21 is five groups and one over, so full
      // groups and remainders must round alike.
      for (const std::size_t n : {1u, 7u, 21u}) {
        std::vector<double> one(n, 1.0), two(n, 1.0);
        const std::vector<double> src(n, s), zeros(n, 0.0);
        run_one(fused, one, src, a);
        // The second product is exactly zero, so the two-source kernel has to give the one-source
        // result.
        run_two(fused, two, src, zeros, a, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
          EXPECT_EQ(one[i], want) << "axpy, n=" << n << " i=" << i;
          EXPECT_EQ(two[i], want) << "axpy2, n=" << n << " i=" << i;
        }
      }
    });
  }
}

// Zero times infinity or NaN is NaN, which has to reach dst. A kernel that returned early for a
// zero multiplier would leave 1.0 in lanes 1 and 3.
TEST(UpdateKernels, ZeroMultiplierIsNotSkipped) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const bool fused : {true, false}) {
    for_each_variant([&](const std::string& variant) {
      SCOPED_TRACE(variant);
      std::vector<double> dst(5, 1.0);
      const std::vector<double> src = {1.0, inf, 2.0, NAN, 3.0};
      run_one(fused, dst, src, 0.0);
      EXPECT_EQ(dst[0], 1.0);
      EXPECT_TRUE(std::isnan(dst[1]));
      EXPECT_TRUE(std::isnan(dst[3]));
    });
  }
}

// Every tail length with each slice ending at an inaccessible page: nothing past the end is read
// or written (a fault would end the test binary).
TEST(UpdateKernels, TailsEndingAtAnInaccessiblePageDoNotFault) {
  AwkwardValues gen(5, 0);
  for (const std::size_t n : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 17u, 18u, 19u}) {
    const std::vector<double> d = gen.vector(n), s0 = gen.vector(n), s1 = gen.vector(n);
    std::vector<double> want(d);
    for (std::size_t i = 0; i < n; ++i) want[i] = oracle_two(true, d[i], 0.5, s0[i], 0.25, s1[i]);
    for_each_variant([&](const std::string& variant) {
      SCOPED_TRACE(variant + " n=" + std::to_string(n));
      // Built anew for each variant, so that all of them start from the values of d.
      test::GuardedDoubles dst(n), src0(n), src1(n);
      dst.assign(d);
      src0.assign(s0);
      src1.assign(s1);
      axpy2_minus_unroll4(dst.span(), src0.span(), src1.span(), 0.5, 0.25);
      EXPECT_TRUE(same_values(dst.span(), want));
      // Only the memory accesses matter here and the result is not compared. The call comes last
      // because it writes to dst, which the check above still needs.
      axpy_minus_unroll4_nofma(dst.span(), src0.span(), 0.0);
    });
  }
}

TEST(UpdateKernels, LengthMismatchStops) {
  std::vector<double> d3(3), s4(4), s3(3), s2(2);
  // In the messages, left is the length of dst and right that of the source. A longer source is
  // refused as well as a shorter one.
  const test::StopCase cases[] = {
      {[&] { axpy_minus_unroll4(d3, s4, 1.0); },
       "axpy_minus_unroll4: dst and src length mismatch (left: 3, right: 4)"},
      {[&] { axpy_minus_unroll4_nofma(d3, s2, 1.0); },
       "axpy_minus_unroll4_nofma: dst and src length mismatch (left: 3, right: 2)"},
      {[&] { axpy2_minus_unroll4(d3, s4, s3, 1.0, 1.0); },
       "axpy2_minus_unroll4: dst and src0 length mismatch (left: 3, right: 4)"},
      {[&] { axpy2_minus_unroll4(d3, s3, s4, 1.0, 1.0); },
       "axpy2_minus_unroll4: dst and src1 length mismatch (left: 3, right: 4)"},
      // src0 is checked first, whatever src1 is.
      {[&] { axpy2_minus_unroll4_nofma(d3, s4, s2, 1.0, 1.0); },
       "axpy2_minus_unroll4_nofma: dst and src0 length mismatch (left: 3, right: 4)"},
      {[&] { axpy2_minus_unroll4_nofma(d3, s3, s2, 1.0, 1.0); },
       "axpy2_minus_unroll4_nofma: dst and src1 length mismatch (left: 3, right: 2)"},
  };
  test::expect_stops(cases);
}

}  // namespace
}  // namespace kelvo
