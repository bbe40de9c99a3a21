// The natural logarithm of magnitudes, evaluated many values at a time, for the MC64 costs.
//
// The matching takes ln|a| of every stored non-zero while it builds its cost graph. Four values
// per vector instruction cost about half of one call of the C library per value, and the costs do
// not depend on which library or processor the program meets: the portable loop and the AVX2 loop
// perform the same IEEE operations in the same order and give the same bits everywhere.
//
// Method. A positive x is written x = 2^k · m with m in [√2/2, √2) (subnormal x are first scaled
// by 2^54, exactly). With f = m − 1 (exact) and s = f / (2 + f):
//
//   ln m = ln(1 + f) = 2·atanh(s) = 2s + s·R(s²),   R(z) = 2z/3 + 2z²/5 + 2z³/7 + …
//
// and |s| <= (√2 − 1)/(√2 + 1) < 0.1716, so z = s² < 0.0295 and R is well served by z·P(z) with
// P a polynomial of degree 6 fitted to R(z)/z on [0, 0.0295]. From s·(2 + f) = f, 2s = f − s·f;
// and with h = f²/2, s·f = h − s·h (both are f²/(2 + f)), so
//
//   ln(1 + f) = f − h + s·(h + R),
//
// in which the large term f is exact and the correction s·(h + R) is small: the rounding errors
// of the correction hardly reach the last bit. ln 2 is split into hi + lo with hi carrying 42
// significant bits, so that k·hi is exact for every |k| < 2^11, and the result is assembled as
//
//   ln x = k·hi − ((h − (s·(h + R) + k·lo)) − f).
//
// The error stays below one unit in the last place over the whole positive range, subnormals
// included: the final rounding gives half a unit, and the roundings of h, of h − (…) and of s
// (whose relative error s·(h + R) carries) add at most some 0.4 where ln x is smallest against f,
// next to √2/2 and √2; 0.90 is the largest error measured against an extended-precision
// reference. Special values: ln 1 = +0 exactly, ln|±0| = −inf, ln|±inf| = +inf, and a NaN gives a
// NaN.
//
// This header holds declarations and constants only: the AVX2 unit includes it, and an inline
// function instantiated there would be compiled with the AVX2 flags.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo {

namespace log_kernel {

/// ln 2 to 42 significant bits (k·kLn2Hi is exact for |k| < 2^11) and the rest of it.
inline constexpr double kLn2Hi = 0x1.62e42fefa3800p-1;
inline constexpr double kLn2Lo = 0x1.ef35793c76730p-45;
/// m at or above this (√2 rounded) is halved, so that m lies in [√2/2, √2).
inline constexpr double kSqrt2 = 0x1.6a09e667f3bcdp+0;
/// Below the smallest normal double x is scaled by 2^54 before its exponent is read.
inline constexpr double kSmallestNormal = 0x1p-1022;
inline constexpr double kSubnormalScale = 0x1p54;
inline constexpr double kSubnormalShift = 54.0;
/// The exponent bias of a double.
inline constexpr double kExponentBias = 1023.0;
/// Bit masks of a double: its significand, and the exponent field of 1.0.
inline constexpr std::uint64_t kSignificandMask = 0x000fffffffffffffULL;
inline constexpr std::uint64_t kOneExponent = 0x3ff0000000000000ULL;
inline constexpr int kSignificandBits = 52;

/// P(z) = c0 + c1·z + … + c6·z^6 ≈ R(z)/z on z in [0, 0.0295], relative error below 2^-50: the
/// term s·R it serves stays below 1/100 of ln m, so this error is some 2^-57 of the result. It is
/// evaluated in pairs (Estrin's scheme) rather than by Horner's rule: with z² and z⁴ the chain of
/// dependent operations after z is three multiplications and adds long instead of twelve, which
/// lets a vector loop keep several values in flight. Both loops take this order:
///   P = ((c0 + c1·z) + z²·(c2 + c3·z)) + z⁴·((c4 + c5·z) + z²·c6).
inline constexpr int kCoefficients = 7;
inline constexpr double kP[kCoefficients] = {
    0.666666666666667,   0.39999999999899444, 0.2857142862600327,  0.22222211130259878,
    0.18182889455674947, 0.15331710618210773, 0.14616585424888623,
};
/// 2^52 as a double: OR-ing a small non-negative integer e into its significand gives 2^52 + e,
/// from which subtracting 2^52 gives e as a double, exactly.
inline constexpr double kTwo52 = 0x1p52;
inline constexpr std::uint64_t kTwo52Bits = 0x4330000000000000ULL;

}  // namespace log_kernel

/// ln|x|, the portable scalar form of the kernels below (the same bits).
double log_magnitude(double x) noexcept;

/// out[i] = ln|x[i]| for i < count, portable loop. The caller guarantees `count` readable values
/// at x and writable ones at out.
void log_magnitudes_portable(const double* x, double* out, std::size_t count) noexcept;

/// The same in four-wide AVX2 (its own translation unit); the caller checks `has_x86_v3` first.
void log_magnitudes_avx2(const double* x, double* out, std::size_t count) noexcept;

/// One of the two loops above.
using LogMagnitudesKernel = void (*)(const double* x, double* out, std::size_t count) noexcept;

/// The loop for this processor: AVX2 where it may run, else the portable one.
LogMagnitudesKernel log_magnitudes_kernel() noexcept;

}  // namespace kelvo
