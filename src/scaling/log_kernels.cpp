// The portable logarithm of magnitudes and the choice of loop (method in log_kernels.hpp).
//
// Every operation below has its twin, in the same order, in log_kernels_avx2.cpp; the steps that
// only move bits or form small integers are exact in both, so the two loops agree to the bit.
#include "scaling/log_kernels.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "processor/cpu_probe.hpp"

namespace kelvo {

namespace {

/// All ones when `condition` holds, else zero: the lane mask of a vector comparison.
[[gnu::always_inline]] inline std::uint64_t mask_of(bool condition) {
  return std::uint64_t{0} - static_cast<std::uint64_t>(condition);
}

/// `if_set` where the mask is all ones, `if_clear` where it is zero (a blend).
[[gnu::always_inline]] inline double pick(std::uint64_t mask, double if_set, double if_clear) {
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(if_set) & mask) |
                               (std::bit_cast<std::uint64_t>(if_clear) & ~mask));
}

/// ln|x|; internal, so that the loop below inlines it (an exported function built as
/// position-independent code could be interposed and is not inlined). Whether m is halved is a
/// coin toss for a branch predictor, so that choice is taken through a mask, as the vector loop
/// takes it; the rare inputs (zero, subnormal, infinite, NaN) may take branches.
[[gnu::always_inline]] inline double log_of(double x) {
  using namespace log_kernel;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double a = std::fabs(x);
  const bool subnormal = a < kSmallestNormal;
  const double scaled = subnormal ? a * kSubnormalScale : a;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(scaled);
  // The biased exponent and the significand as m in [1, 2); both exact. The exponent becomes a
  // double through the bits of 2^52 + e.
  const double biased = std::bit_cast<double>((bits >> kSignificandBits) | kTwo52Bits) - kTwo52;
  const double m1 = std::bit_cast<double>((bits & kSignificandMask) | kOneExponent);
  const std::uint64_t halve = mask_of(m1 >= kSqrt2);
  const double m = pick(halve, m1 * 0.5, m1);
  // k is a small integer, exact whatever the order of these additions.
  const double k =
      ((biased - kExponentBias) - (subnormal ? kSubnormalShift : 0.0)) + pick(halve, 1.0, 0.0);
  const double f = m - 1.0;
  const double h = 0.5 * f * f;
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double z2 = z * z;
  const double z4 = z2 * z2;
  const double p03 = (kP[0] + kP[1] * z) + z2 * (kP[2] + kP[3] * z);
  const double p46 = (kP[4] + kP[5] * z) + z2 * kP[6];
  const double r = z * (p03 + z4 * p46);
  const double result = k * kLn2Hi - ((h - (s * (h + r) + k * kLn2Lo)) - f);
  // Zero, infinity and NaN went through the arithmetic above for nothing: ln 0 = −inf, and a + a
  // is +inf for +inf and a quiet NaN for a NaN.
  if (a == 0.0 || !(a < kInf)) [[unlikely]]
    return a == 0.0 ? -kInf : a + a;
  return result;
}

}  // namespace

double log_magnitude(double x) noexcept { return log_of(x); }

void log_magnitudes_portable(const double* x, double* out, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) out[i] = log_of(x[i]);
}

LogMagnitudesKernel log_magnitudes_kernel() noexcept {
  return has_x86_v3() ? &log_magnitudes_avx2 : &log_magnitudes_portable;
}

}  // namespace kelvo
