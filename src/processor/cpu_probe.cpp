// The processor probes behind every AVX2 and 512-bit kernel path.
//
// One process-wide byte per probe caches its answer: 255 until the first probe, then 0 (absent) or
// 1 (present). It is read and written with relaxed atomics and no lock: concurrent first callers
// may each probe, but they all store the same answer.
#include "processor/cpu_probe.hpp"

#include <cpuid.h>

#include <atomic>
#include <cstdint>

namespace kelvo {
namespace {

constexpr std::uint8_t kNotProbed = 255;
constexpr std::uint8_t kAbsent = 0;
constexpr std::uint8_t kPresent = 1;

std::atomic<std::uint8_t> g_x86_v3_cache{kNotProbed};
std::atomic<std::uint8_t> g_avx512_cache{kNotProbed};
std::atomic<std::uint8_t> g_halves_cache{kNotProbed};

struct FeatureTest {
  const std::uint32_t CpuidWords::*word;
  std::uint32_t bit;
};

// The eleven features the AVX2 translation units are compiled for, in the order they are tested.
constexpr FeatureTest kFeatures[] = {
    {&CpuidWords::leaf1_ecx, cpuid_bit::sse3},   {&CpuidWords::leaf1_ecx, cpuid_bit::ssse3},
    {&CpuidWords::leaf1_ecx, cpuid_bit::sse41},  {&CpuidWords::leaf1_ecx, cpuid_bit::sse42},
    {&CpuidWords::leaf1_ecx, cpuid_bit::popcnt}, {&CpuidWords::leaf1_ecx, cpuid_bit::avx},
    {&CpuidWords::leaf7_ebx, cpuid_bit::avx2},   {&CpuidWords::leaf7_ebx, cpuid_bit::bmi1},
    {&CpuidWords::leaf7_ebx, cpuid_bit::bmi2},   {&CpuidWords::leaf1_ecx, cpuid_bit::fma},
    {&CpuidWords::ext1_ecx, cpuid_bit::lzcnt},
};

CpuidWords read_cpuid_words() noexcept {
  CpuidWords words;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid* check the highest supported leaf first and leave a word at 0 when it is absent.
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) != 0) {
    // The vendor string is EBX, EDX, ECX: "Auth" "enti" "cAMD".
    words.amd = ebx == 0x68747541u && edx == 0x69746e65u && ecx == 0x444d4163u;
  }
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
    words.leaf1_ecx = ecx;
    words.leaf1_eax = eax;
  }
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) words.leaf7_ebx = ebx;
  if (__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0) words.ext1_ecx = ecx;
  return words;
}

// XGETBV with ECX = 0: the register states the operating system saves. Written as assembly so
// that this baseline translation unit needs no XSAVE compiler flag; it faults unless OSXSAVE is
// set.
std::uint64_t read_xcr0() noexcept {
  std::uint32_t lo = 0, hi = 0;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

using Decision = bool (*)(const CpuidWords&, const std::function<std::uint64_t()>&);

std::uint8_t probe(Decision decide, std::atomic<std::uint8_t>& cache) noexcept {
  const bool present = decide(read_cpuid_words(), read_xcr0);
  const std::uint8_t value = present ? kPresent : kAbsent;
  cache.store(value, std::memory_order_relaxed);
  return value;
}

bool cached(Decision decide, std::atomic<std::uint8_t>& cache) noexcept {
  std::uint8_t value = cache.load(std::memory_order_relaxed);
  if (value == kNotProbed) [[unlikely]] {
    value = probe(decide, cache);
  }
  return value != kAbsent;
}

}  // namespace

bool x86_v3_from_cpuid(const CpuidWords& words, const std::function<std::uint64_t()>& read_xcr0) {
  for (const FeatureTest& f : kFeatures) {
    if ((words.*f.word & f.bit) == 0) return false;
  }
  if ((words.leaf1_ecx & cpuid_bit::osxsave) == 0) return false;
  const std::uint64_t needed = cpuid_bit::xcr0_sse | cpuid_bit::xcr0_avx;
  return (read_xcr0() & needed) == needed;
}

bool x86_avx512_from_cpuid(const CpuidWords& words,
                           const std::function<std::uint64_t()>& read_xcr0) {
  if (!x86_v3_from_cpuid(words, read_xcr0)) return false;
  if ((words.leaf7_ebx & cpuid_bit::avx512f) == 0) return false;
  if ((words.leaf7_ebx & cpuid_bit::avx512vl) == 0) return false;
  const std::uint64_t needed = cpuid_bit::xcr0_sse | cpuid_bit::xcr0_avx | cpuid_bit::xcr0_opmask |
                               cpuid_bit::xcr0_zmm_hi256 | cpuid_bit::xcr0_hi16_zmm;
  return (read_xcr0() & needed) == needed;
}

bool has_x86_v3() noexcept { return cached(x86_v3_from_cpuid, g_x86_v3_cache); }

// The first probe is asked again on every call, so that its test hook turns the 512-bit paths
// off with the AVX2 ones.
bool has_x86_avx512() noexcept {
  return has_x86_v3() && cached(x86_avx512_from_cpuid, g_avx512_cache);
}

bool unfused_halves_from_cpuid(const CpuidWords& words) noexcept {
  const std::uint32_t base = (words.leaf1_eax >> 8) & 0xfu;
  const std::uint32_t extended = (words.leaf1_eax >> 20) & 0xffu;
  const std::uint32_t family = base == 0xfu ? base + extended : base;
  return words.amd && family == 0x19u;
}

bool unfused_in_256bit_halves() noexcept {
  if (!has_x86_avx512()) return false;
  return cached([](const CpuidWords& w,
                   const std::function<std::uint64_t()>&) { return unfused_halves_from_cpuid(w); },
                g_halves_cache);
}

void force_unfused_halves_for_testing(std::optional<bool> halves) noexcept {
  g_halves_cache.store(!halves   ? kNotProbed
                       : *halves ? kPresent
                                 : kAbsent,
                       std::memory_order_relaxed);
}

void disable_x86_v3_for_testing(bool disabled) noexcept {
  g_x86_v3_cache.store(disabled ? kAbsent : kNotProbed, std::memory_order_relaxed);
}

void disable_x86_avx512_for_testing(bool disabled) noexcept {
  g_avx512_cache.store(disabled ? kAbsent : kNotProbed, std::memory_order_relaxed);
}

}  // namespace kelvo
