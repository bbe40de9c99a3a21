// The one cached probe that tells whether the processor (and the operating system) support the
// instruction set the AVX2 kernel variants are compiled for.
//
// The AVX2 translation units are built for exactly eleven features: SSE3, SSSE3, SSE4.1, SSE4.2,
// POPCNT, AVX, AVX2, BMI1, BMI2, FMA and LZCNT. Other features of the x86-64-v3 level (F16C, MOVBE)
// are not tested, so the compiler must never be allowed to use them. Beyond the processor's word,
// the operating system must save the AVX register state (OSXSAVE, then XCR0 bits 1 and 2);
// otherwise the first AVX instruction faults.
//
// A second cached probe guards the 512-bit kernels, built for those eleven features plus AVX-512
// Foundation and Vector Length extensions (no other AVX-512 subset; VL lets 256-bit code use all
// 32 vector registers): it holds when the first one does, the processor reports AVX512F and
// AVX512VL, and the operating system saves the opmask and all 32 ZMM registers (XCR0 bits 5, 6, 7).
//
// A third cached answer tunes, never gates: whether the 512-bit kernels run their unfused updates
// (a multiply, then a subtraction) on 256-bit halves. On AMD family 19h (Zen 4) a 512-bit operation
// takes a 256-bit pipe pair for two cycles, and 512-bit multiplies and subtractions issued
// together, or next to 512-bit broadcasts, reach only about three quarters of the rate that
// 256-bit ones keep up; the fused updates and other processors keep their 512-bit groups. Both
// shapes give the same bits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace kelvo {

/// True when the AVX2 kernel variants may run. The first call probes the processor; the answer is
/// cached in one process-wide byte (read with relaxed atomics) and never asked again.
bool has_x86_v3() noexcept;

/// The CPUID words the probe reads.
struct CpuidWords {
  /// CPUID leaf 1, ECX: SSE3, SSSE3, FMA, SSE4.1, SSE4.2, POPCNT, OSXSAVE, AVX (and F16C, MOVBE).
  std::uint32_t leaf1_ecx = 0;
  /// CPUID leaf 7 sub-leaf 0, EBX: BMI1, AVX2, BMI2, AVX512F (0 when the leaf does not exist).
  std::uint32_t leaf7_ebx = 0;
  /// CPUID leaf 0x80000001, ECX: LZCNT (0 when the leaf does not exist).
  std::uint32_t ext1_ecx = 0;
  /// CPUID leaf 1, EAX: family, model and stepping.
  std::uint32_t leaf1_eax = 0;
  /// Whether leaf 0 names the vendor "AuthenticAMD".
  bool amd = false;
};

/// Bit positions in the CPUID words.
namespace cpuid_bit {
inline constexpr std::uint32_t sse3 = 1u << 0;       // leaf 1 ECX
inline constexpr std::uint32_t ssse3 = 1u << 9;      // leaf 1 ECX
inline constexpr std::uint32_t fma = 1u << 12;       // leaf 1 ECX
inline constexpr std::uint32_t sse41 = 1u << 19;     // leaf 1 ECX
inline constexpr std::uint32_t sse42 = 1u << 20;     // leaf 1 ECX
inline constexpr std::uint32_t movbe = 1u << 22;     // leaf 1 ECX, not tested
inline constexpr std::uint32_t popcnt = 1u << 23;    // leaf 1 ECX
inline constexpr std::uint32_t osxsave = 1u << 27;   // leaf 1 ECX
inline constexpr std::uint32_t avx = 1u << 28;       // leaf 1 ECX
inline constexpr std::uint32_t f16c = 1u << 29;      // leaf 1 ECX, not tested
inline constexpr std::uint32_t bmi1 = 1u << 3;       // leaf 7 EBX
inline constexpr std::uint32_t avx2 = 1u << 5;       // leaf 7 EBX
inline constexpr std::uint32_t bmi2 = 1u << 8;       // leaf 7 EBX
inline constexpr std::uint32_t avx512f = 1u << 16;   // leaf 7 EBX, 512-bit probe only
inline constexpr std::uint32_t avx512vl = 1u << 31;  // leaf 7 EBX, 512-bit probe only
inline constexpr std::uint32_t lzcnt = 1u << 5;      // leaf 0x80000001 ECX
/// XCR0: SSE and AVX register state enabled by the operating system.
inline constexpr std::uint64_t xcr0_sse = 1u << 1;
inline constexpr std::uint64_t xcr0_avx = 1u << 2;
/// XCR0: opmask registers, upper halves of ZMM0-15, and ZMM16-31 enabled by the operating system.
inline constexpr std::uint64_t xcr0_opmask = 1u << 5;
inline constexpr std::uint64_t xcr0_zmm_hi256 = 1u << 6;
inline constexpr std::uint64_t xcr0_hi16_zmm = 1u << 7;
}  // namespace cpuid_bit

/// The decision on given words: the eleven features in order (the first missing one ends the
/// test), then OSXSAVE, then XCR0 bits 1 and 2. `read_xcr0` is called only once OSXSAVE is seen
/// (XGETBV faults without it). Tests inject words here.
bool x86_v3_from_cpuid(const CpuidWords& words, const std::function<std::uint64_t()>& read_xcr0);

/// Test hook: `true` stores "absent" in the cache so that every kernel takes its portable variant;
/// `false` empties the cache so that the next call probes again.
void disable_x86_v3_for_testing(bool disabled) noexcept;

/// True when the 512-bit kernel variants may run: `has_x86_v3()` holds and the second probe's
/// answer, cached like the first one, is yes.
bool has_x86_avx512() noexcept;

/// The second probe's decision on given words: `x86_v3_from_cpuid` first, then AVX512F and
/// AVX512VL, then XCR0 bits 1, 2, 5, 6 and 7.
bool x86_avx512_from_cpuid(const CpuidWords& words,
                           const std::function<std::uint64_t()>& read_xcr0);

/// Test hook for the 512-bit paths only: `true` stores "absent" in their cache so that the AVX2
/// variants run in their place; `false` empties it so that the next call probes again.
void disable_x86_avx512_for_testing(bool disabled) noexcept;

/// Whether the 512-bit kernels run their unfused updates on 256-bit halves: `has_x86_avx512()`
/// holds and the processor is an AMD one of family 19h. Cached like the probes.
bool unfused_in_256bit_halves() noexcept;

/// The third answer's decision on given words: AuthenticAMD with display family 19h (the base
/// family 0Fh plus the extended family 0Ah).
bool unfused_halves_from_cpuid(const CpuidWords& words) noexcept;

/// Test hook: a value forces the third answer (while the 512-bit paths run); nullopt empties its
/// cache so that the next call asks the processor again.
void force_unfused_halves_for_testing(std::optional<bool> halves) noexcept;

}  // namespace kelvo
