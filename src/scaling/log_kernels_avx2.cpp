// The four-wide logarithm of magnitudes (AVX2 translation unit; method in log_kernels.hpp).
//
// Each lane performs the operations of the portable `log_magnitude` in the same order, with the
// same roundings; the selects become blends and the exponent, a small integer, becomes a double
// exactly through the bits of 2^52 + e. So both loops give the same bits. The last one to three
// values go through the partial loads and stores of the tail table: the lanes beyond them read as
// zero, whose logarithm is computed and never stored.
//
// This unit takes raw pointers and includes nothing that defines shared inline code; the helper
// below has internal linkage, so no copy of it compiled with the AVX2 flags can leave the unit.
#include <immintrin.h>

#include <cstddef>

#include "processor/tail_table.hpp"
#include "scaling/log_kernels.hpp"

namespace kelvo {

namespace {

/// ln x' − shift·ln 2 in each lane, given the bits of x' (a positive normal double) and the shift
/// (54 for a lane scaled up from a subnormal by 2^54, else 0) taken off its exponent k.
[[gnu::always_inline]] inline __m256d log_of_normal(__m256i bits, __m256d shift) {
  using namespace log_kernel;
  const __m256d biased = _mm256_sub_pd(
      _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(bits, kSignificandBits),
                                          _mm256_set1_epi64x(static_cast<long long>(kTwo52Bits)))),
      _mm256_set1_pd(kTwo52));
  const __m256i significand =
      _mm256_and_si256(bits, _mm256_set1_epi64x(static_cast<long long>(kSignificandMask)));
  const __m256d m1 = _mm256_castsi256_pd(
      _mm256_or_si256(significand, _mm256_set1_epi64x(static_cast<long long>(kOneExponent))));
  const __m256d halve = _mm256_cmp_pd(m1, _mm256_set1_pd(kSqrt2), _CMP_GE_OQ);
  const __m256d m = _mm256_blendv_pd(m1, _mm256_mul_pd(m1, _mm256_set1_pd(0.5)), halve);
  const __m256d k =
      _mm256_add_pd(_mm256_sub_pd(_mm256_sub_pd(biased, _mm256_set1_pd(kExponentBias)), shift),
                    _mm256_and_pd(halve, _mm256_set1_pd(1.0)));
  const __m256d f = _mm256_sub_pd(m, _mm256_set1_pd(1.0));
  const __m256d h = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), f), f);
  const __m256d s = _mm256_div_pd(f, _mm256_add_pd(_mm256_set1_pd(2.0), f));
  const __m256d z = _mm256_mul_pd(s, s);
  const __m256d z2 = _mm256_mul_pd(z, z);
  const __m256d z4 = _mm256_mul_pd(z2, z2);
  // c_lo + c_hi·z.
  auto pair = [z](double c_lo, double c_hi) {
    return _mm256_add_pd(_mm256_set1_pd(c_lo), _mm256_mul_pd(_mm256_set1_pd(c_hi), z));
  };
  const __m256d p03 = _mm256_add_pd(pair(kP[0], kP[1]), _mm256_mul_pd(z2, pair(kP[2], kP[3])));
  const __m256d p46 = _mm256_add_pd(pair(kP[4], kP[5]), _mm256_mul_pd(z2, _mm256_set1_pd(kP[6])));
  const __m256d r = _mm256_mul_pd(z, _mm256_add_pd(p03, _mm256_mul_pd(z4, p46)));
  const __m256d tail = _mm256_add_pd(_mm256_mul_pd(s, _mm256_add_pd(h, r)),
                                     _mm256_mul_pd(k, _mm256_set1_pd(kLn2Lo)));
  return _mm256_sub_pd(_mm256_mul_pd(k, _mm256_set1_pd(kLn2Hi)),
                       _mm256_sub_pd(_mm256_sub_pd(h, tail), f));
}

/// ln|x| in each lane.
[[gnu::always_inline]] inline __m256d log_magnitude4(__m256d x) {
  using namespace log_kernel;
  const __m256d a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
  const __m256i bits = _mm256_castpd_si256(a);
  // The exponent field e is 0 (zero, subnormal) or 2047 (inf, NaN) exactly when (e + 1) & 2046
  // is 0. Lanes of the matrix values almost never are: the usual vector skips their handling.
  const __m256i e1 =
      _mm256_add_epi64(_mm256_srli_epi64(bits, kSignificandBits), _mm256_set1_epi64x(1));
  const __m256i rare =
      _mm256_cmpeq_epi64(_mm256_and_si256(e1, _mm256_set1_epi64x(2046)), _mm256_setzero_si256());
  if (_mm256_testz_si256(rare, rare)) [[likely]] {
    return log_of_normal(bits, _mm256_setzero_pd());
  }
  const __m256d subnormal = _mm256_cmp_pd(a, _mm256_set1_pd(kSmallestNormal), _CMP_LT_OQ);
  const __m256d scaled =
      _mm256_blendv_pd(a, _mm256_mul_pd(a, _mm256_set1_pd(kSubnormalScale)), subnormal);
  const __m256d result = log_of_normal(_mm256_castpd_si256(scaled),
                                       _mm256_and_pd(subnormal, _mm256_set1_pd(kSubnormalShift)));
  // Zero, +inf and NaN (not below +inf): −inf for zero, a + a for the others.
  const __m256d is_zero = _mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_EQ_OQ);
  const __m256d not_finite = _mm256_cmp_pd(a, _mm256_set1_pd(__builtin_inf()), _CMP_NLT_UQ);
  const __m256d special =
      _mm256_blendv_pd(_mm256_add_pd(a, a), _mm256_set1_pd(-__builtin_inf()), is_zero);
  return _mm256_blendv_pd(result, special, _mm256_or_pd(is_zero, not_finite));
}

}  // namespace

void log_magnitudes_avx2(const double* x, double* out, std::size_t count) noexcept {
  // Two vectors per step: their operations are independent, and the division and the polynomial
  // of one fill the latencies of the other's.
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256d lo = log_magnitude4(_mm256_loadu_pd(x + i));
    const __m256d hi = log_magnitude4(_mm256_loadu_pd(x + i + 4));
    _mm256_storeu_pd(out + i, lo);
    _mm256_storeu_pd(out + i + 4, hi);
  }
  if (i + 4 <= count) {
    _mm256_storeu_pd(out + i, log_magnitude4(_mm256_loadu_pd(x + i)));
    i += 4;
  }
  if (i < count) {
    const TailLoadStore& tail = tail_entry(count - i);
    tail.store(out + i, log_magnitude4(tail.load(x + i)));
  }
}

}  // namespace kelvo
