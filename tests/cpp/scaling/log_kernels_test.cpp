#include "scaling/log_kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "processor/cpu_probe.hpp"
#include "support/mc64_matrices.hpp"
#include "support/same_bits.hpp"

namespace kelvo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using test::same_bits;

/// The error of r = ln x in units in the last place of the exact value, measured against the
/// extended-precision logarithm (its own error is some 2^-11 of a double's unit).
double ulp_error(double r, double x) {
  const long double exact = std::log(static_cast<long double>(x));
  if (exact == 0.0L) return r == 0.0 ? 0.0 : kInf;
  const long double unit = std::ldexp(1.0L, std::ilogb(exact) - 52);
  return static_cast<double>(std::fabs(static_cast<long double>(r) - exact) / unit);
}

/// A finite non-negative double drawn uniformly over bit patterns, so that its magnitude is spread
/// evenly over the exponents, subnormals included.
double random_positive(test::SplitMix& rng) {
  const std::uint64_t bits = rng.next() >> 1;
  return std::bit_cast<double>(bits % 0x7ff0000000000000ULL);
}

std::vector<double> logs_of(LogMagnitudesKernel kernel, const std::vector<double>& x) {
  std::vector<double> out(x.size());
  kernel(x.data(), out.data(), x.size());
  return out;
}

TEST(LogMagnitudes, WithinOneUlpOverThePositiveRange) {
  constexpr std::size_t kSamples = 200000;
  test::SplitMix rng{2024};
  struct Range {
    std::string name;
    std::vector<double> x;
  };
  std::vector<Range> ranges{{"subnormal to 1e308", {}},
                            {"0.5 to 2", {}},
                            {"near 1", {}},
                            {"next to sqrt(2)/2 and sqrt(2)", {}},
                            {"powers of two", {}}};
  for (std::size_t i = 0; i < kSamples; ++i) {
    double x = random_positive(rng);
    while (x == 0.0 || x > 1e308) x = random_positive(rng);
    ranges[0].x.push_back(x);
    ranges[1].x.push_back(0.5 + 1.5 * rng.unit());
    // 1 + d with |d| from 2^-52 to 2^-1: ln is about d, so its relative accuracy shows here.
    const double d = std::ldexp(1.0 + rng.unit(), -1 - static_cast<int>(rng.below(52)));
    ranges[2].x.push_back(rng.below(2) == 0 ? 1.0 + d : 1.0 - d / 2.0);
    // Where the reduction switches between f = m − 1 near 0.41 and near −0.29, ln x is smallest
    // against f and the roundings of the correction weigh most.
    const double t = 0.99 + 0.02 * rng.unit();
    ranges[3].x.push_back(rng.below(2) == 0 ? t * log_kernel::kSqrt2 : t * log_kernel::kSqrt2 / 2);
  }
  for (int e = -1074; e <= 1023; ++e) ranges[4].x.push_back(std::ldexp(1.0, e));
  for (const LogMagnitudesKernel kernel : {&log_magnitudes_portable, log_magnitudes_kernel()}) {
    for (const Range& range : ranges) {
      const std::vector<double> r = logs_of(kernel, range.x);
      double worst = 0.0;
      double worst_x = 0.0;
      for (std::size_t i = 0; i < r.size(); ++i) {
        const double err = ulp_error(r[i], range.x[i]);
        if (err > worst) {
          worst = err;
          worst_x = range.x[i];
        }
      }
      EXPECT_LT(worst, 1.0) << range.name << ": at x = " << worst_x;
    }
  }
}

TEST(LogMagnitudes, SpecialValuesAndSigns) {
  struct Case {
    double x;
    double want;
  };
  const double ln2 = log_magnitude(2.0);
  const std::vector<Case> cases{
      {1.0, 0.0},    {-1.0, 0.0}, {0.0, -kInf}, {-0.0, -kInf}, {kInf, kInf},
      {-kInf, kInf}, {0.5, -ln2}, {-2.0, ln2},  {kNaN, kNaN},  {-kNaN, kNaN},
  };
  for (const LogMagnitudesKernel kernel : {&log_magnitudes_portable, log_magnitudes_kernel()}) {
    for (const Case& c : cases) {
      double r = 0.0;
      kernel(&c.x, &r, 1);
      if (std::isnan(c.want)) {
        EXPECT_TRUE(std::isnan(r)) << c.x;
      } else {
        // ln 1 is +0, not −0; a sign never changes the result.
        EXPECT_TRUE(same_bits(r, c.want)) << c.x << " gives " << r;
      }
    }
  }
}

TEST(LogMagnitudes, PortableAndAvx2AgreeBitForBit) {
  if (!has_x86_v3()) GTEST_SKIP() << "no AVX2";
  // Every kind of double: all exponents and both signs, zeros, subnormals, infinities, NaNs with
  // payloads, and values right around the halving threshold √2 and around 1.
  test::SplitMix rng{77};
  std::vector<double> x;
  for (std::size_t i = 0; i < 400000; ++i) {
    switch (rng.below(6)) {
      case 0: x.push_back(std::bit_cast<double>(rng.next())); break;
      case 1: x.push_back(std::bit_cast<double>(rng.next() & 0x800fffffffffffffULL)); break;
      case 2: x.push_back(std::bit_cast<double>(rng.next() | 0x7ff0000000000000ULL)); break;
      case 3: x.push_back(std::nextafter(log_kernel::kSqrt2, 0.0) + 1e-16 * rng.below(5)); break;
      case 4:
        x.push_back(1.0 + (rng.unit() - 0.5) * std::ldexp(1.0, -static_cast<int>(rng.below(60))));
        break;
      default: x.push_back(std::ldexp(rng.unit() + 0.5, static_cast<int>(rng.below(2100)) - 1080));
    }
  }
  for (const double v : {0.0, -0.0, kInf, -kInf, 1.0, -1.0}) x.push_back(v);
  const std::vector<double> portable = logs_of(&log_magnitudes_portable, x);
  // Every length below eight, for the partial tails, then the whole sample.
  for (std::size_t count = 0; count < 8; ++count) {
    std::vector<double> out(8, 123.0);
    log_magnitudes_avx2(x.data(), out.data(), count);
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_TRUE(same_bits(out[i], i < count ? portable[i] : 123.0)) << count << " " << i;
    }
  }
  const std::vector<double> avx2 = logs_of(&log_magnitudes_avx2, x);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < x.size(); ++i) differ += same_bits(avx2[i], portable[i]) ? 0 : 1;
  EXPECT_EQ(differ, 0u);
}

}  // namespace
}  // namespace kelvo
