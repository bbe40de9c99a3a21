// The processor probes' decisions on injected CPUID words and their test hooks, the front settings
// check, and the dense-kernel knobs: switch grammars, and in child processes the once-per-process
// reading and the single warning line.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dense/front/front_types.hpp"
#include "dense/kernels/kernel_knobs.hpp"
#include "dense/kernels/panel_kernels.hpp"
#include "dense/kernels/update_kernels.hpp"
#include "processor/cpu_probe.hpp"

namespace kelvo {
namespace {

namespace bit = cpuid_bit;

CpuidWords all_features() {
  CpuidWords w;
  w.leaf1_ecx = bit::sse3 | bit::ssse3 | bit::sse41 | bit::sse42 | bit::popcnt | bit::avx |
                bit::fma | bit::osxsave | bit::f16c | bit::movbe;
  w.leaf7_ebx = bit::avx2 | bit::bmi1 | bit::bmi2;
  w.ext1_ecx = bit::lzcnt;
  return w;
}

constexpr std::uint64_t kXcr0Avx = bit::xcr0_sse | bit::xcr0_avx | 1;

TEST(CpuProbe, DecisionOnInjectedFeatureBits) {
  const auto xcr0 = [] { return kXcr0Avx; };
  EXPECT_TRUE(x86_v3_from_cpuid(all_features(), xcr0));

  const struct {
    const char* name;
    std::uint32_t CpuidWords::*word;
    std::uint32_t bit;
    bool want;
  } cases[] = {
      {"SSE3", &CpuidWords::leaf1_ecx, bit::sse3, false},
      {"SSSE3", &CpuidWords::leaf1_ecx, bit::ssse3, false},
      {"SSE4.1", &CpuidWords::leaf1_ecx, bit::sse41, false},
      {"SSE4.2", &CpuidWords::leaf1_ecx, bit::sse42, false},
      {"POPCNT", &CpuidWords::leaf1_ecx, bit::popcnt, false},
      {"AVX", &CpuidWords::leaf1_ecx, bit::avx, false},
      {"AVX2", &CpuidWords::leaf7_ebx, bit::avx2, false},
      {"BMI1", &CpuidWords::leaf7_ebx, bit::bmi1, false},
      {"BMI2", &CpuidWords::leaf7_ebx, bit::bmi2, false},
      {"FMA", &CpuidWords::leaf1_ecx, bit::fma, false},
      {"LZCNT", &CpuidWords::ext1_ecx, bit::lzcnt, false},
      {"OSXSAVE", &CpuidWords::leaf1_ecx, bit::osxsave, false},
      {"F16C", &CpuidWords::leaf1_ecx, bit::f16c, true},
      {"MOVBE", &CpuidWords::leaf1_ecx, bit::movbe, true},
  };
  for (const auto& c : cases) {
    CpuidWords w = all_features();
    w.*c.word &= ~c.bit;
    bool xcr0_read = false;
    const bool got = x86_v3_from_cpuid(w, [&] {
      xcr0_read = true;
      return kXcr0Avx;
    });
    EXPECT_EQ(got, c.want) << c.name << " missing";
    // XGETBV faults without OSXSAVE: it must not even be tried.
    if (c.bit == bit::osxsave && c.word == &CpuidWords::leaf1_ecx) {
      EXPECT_FALSE(xcr0_read);
    }
  }

  for (const std::uint64_t cleared : {bit::xcr0_sse, bit::xcr0_avx}) {
    EXPECT_FALSE(x86_v3_from_cpuid(all_features(), [&] { return kXcr0Avx & ~cleared; }))
        << "XCR0 bit " << cleared << " clear";
  }
}

TEST(CpuProbe, The512BitDecisionNeedsTheAvx2SetAvx512fVlAndTheZmmState) {
  constexpr std::uint64_t zmm_state = bit::xcr0_opmask | bit::xcr0_zmm_hi256 | bit::xcr0_hi16_zmm;
  CpuidWords with = all_features();
  with.leaf7_ebx |= bit::avx512f | bit::avx512vl;
  EXPECT_TRUE(x86_avx512_from_cpuid(with, [] { return kXcr0Avx | zmm_state; }));
  EXPECT_FALSE(x86_avx512_from_cpuid(all_features(), [] { return kXcr0Avx | zmm_state; }));

  const struct {
    const char* name;
    std::uint32_t CpuidWords::*word;
    std::uint32_t bit;
    std::uint64_t xcr0_cleared;
  } cases[] = {
      {"AVX2", &CpuidWords::leaf7_ebx, bit::avx2, 0},
      {"AVX512VL", &CpuidWords::leaf7_ebx, bit::avx512vl, 0},
      {"LZCNT", &CpuidWords::ext1_ecx, bit::lzcnt, 0},
      {"OSXSAVE", &CpuidWords::leaf1_ecx, bit::osxsave, 0},
      {"XCR0 AVX", nullptr, 0, bit::xcr0_avx},
      {"XCR0 opmask", nullptr, 0, bit::xcr0_opmask},
      {"XCR0 ZMM_Hi256", nullptr, 0, bit::xcr0_zmm_hi256},
      {"XCR0 Hi16_ZMM", nullptr, 0, bit::xcr0_hi16_zmm},
  };
  for (const auto& c : cases) {
    CpuidWords w = with;
    if (c.word != nullptr) w.*c.word &= ~c.bit;
    bool xcr0_read = false;
    const bool got = x86_avx512_from_cpuid(w, [&] {
      xcr0_read = true;
      return (kXcr0Avx | zmm_state) & ~c.xcr0_cleared;
    });
    EXPECT_FALSE(got) << c.name << " missing";
    if (c.bit == bit::osxsave && c.word == &CpuidWords::leaf1_ecx) {
      EXPECT_FALSE(xcr0_read);
    }
  }
}

// Unfused updates in 256-bit halves: AMD family 19h only (the display family adds the extended
// family to a base family of 0Fh), and never without the 512-bit paths.
TEST(CpuProbe, UnfusedHalvesOnAmdFamily19hOnly) {
  const struct {
    bool amd;
    std::uint32_t leaf1_eax;
    bool want;
  } cases[] = {
      {true, 0x00a10f11u, true},    // family 0Fh + 0Ah = 19h (Zen 4)
      {true, 0x00b40f40u, false},   // family 0Fh + 0Bh = 1Ah
      {true, 0x00800f82u, false},   // family 17h
      {false, 0x00a10f11u, false},  // same signature, another vendor
      {false, 0x000806f8u, false},  // family 6
      {true, 0x00000900u, false},   // base family 9 without the extended field
  };
  for (const auto& c : cases) {
    CpuidWords w;
    w.amd = c.amd;
    w.leaf1_eax = c.leaf1_eax;
    EXPECT_EQ(unfused_halves_from_cpuid(w), c.want) << std::hex << c.leaf1_eax << " amd=" << c.amd;
  }
  const bool wide = has_x86_avx512();
  force_unfused_halves_for_testing(true);
  EXPECT_EQ(unfused_in_256bit_halves(), wide);
  disable_x86_avx512_for_testing(true);
  EXPECT_FALSE(unfused_in_256bit_halves());
  disable_x86_avx512_for_testing(false);
  force_unfused_halves_for_testing(false);
  EXPECT_FALSE(unfused_in_256bit_halves());
  force_unfused_halves_for_testing(std::nullopt);
}

// The 512-bit hook turns off only the 512-bit paths; the AVX2 hook turns off both.
TEST(CpuProbe, HooksTurnOffTheirPaths) {
  const bool v3 = has_x86_v3();
  const bool wide = has_x86_avx512();
  EXPECT_TRUE(v3 || !wide);
  disable_x86_avx512_for_testing(true);
  EXPECT_EQ(has_x86_v3(), v3);
  EXPECT_FALSE(has_x86_avx512());
  disable_x86_avx512_for_testing(false);
  EXPECT_EQ(has_x86_avx512(), wide);
  disable_x86_v3_for_testing(true);
  EXPECT_FALSE(has_x86_avx512());
  disable_x86_v3_for_testing(false);
  EXPECT_EQ(has_x86_v3(), v3);
  EXPECT_EQ(has_x86_avx512(), wide);
}

TEST(FrontParams, DefaultsAndPanelWidthLimit) {
  const FrontParams p;
  EXPECT_EQ(p.alpha, (1.0 + std::sqrt(17.0)) / 8.0);
  EXPECT_EQ(p.zero_tol, 0x1.0p-52);
  EXPECT_EQ(p.zero_tol_sq, 0x1.0p-104);
  EXPECT_EQ(p.small_pivot_tol, 0x1.0p-52);
  EXPECT_EQ(p.small_pivot_tol_sq, 0x1.0p-104);
  EXPECT_EQ(p.zero_pivot, ZeroPivotPolicy::zero());
  EXPECT_TRUE(check_front_params(p).has_value());

  FrontParams wide;
  wide.panel_width = MAX_N_ELIM;
  EXPECT_TRUE(check_front_params(wide).has_value());
  wide.panel_width = MAX_N_ELIM + 1;
  const auto refused = check_front_params(wide);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CoreError::invalid_input("panel_width must be at most 128, got 129"));
}

TEST(KernelKnobs, SwitchGrammars) {
  const struct {
    const char* text;
    bool default_on;
    bool default_off;
  } cases[] = {
      {nullptr, true, false}, {"", true, false},       {"0", false, false},   {"no", false, true},
      {"off", false, false},  {"false", false, false}, {"False", true, true}, {"OFF", true, true},
      {" off", true, true},   {"off ", true, true},    {"1", true, true},     {"yes", true, true},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text == nullptr ? "<unset>" : std::string("\"") + c.text + "\"";
    EXPECT_EQ(parse_default_on_switch(c.text), c.default_on) << shown;
    EXPECT_EQ(parse_default_off_switch(c.text), c.default_off) << shown;
  }
}

// Scenarios that run in a process of their own, started afresh (fork and exec of this test
// binary): the knobs are read once per process, and other tests of this binary may have read them
// already.
constexpr const char* kScenarioVariable = "KELVO_DENSE_TEST_SCENARIO";
constexpr std::string_view kResultTag = "scenario-result: ";

std::string knob_values() {
  return std::to_string(packed_simd_enabled()) + std::to_string(packed_schur_enabled()) +
         std::to_string(trace_supernode_enabled()) + " " + std::to_string(packed_simd_min_work()) +
         " " + std::to_string(intrafront_min_area());
}

std::string defaults_when_unset() {
  for (const char* name : {"KELVO_PACKED_SIMD", "KELVO_PACKED_SCHUR", "KELVO_TRACE_SUPERNODE",
                           "KELVO_PACKED_SIMD_MIN_WORK", "KELVO_INTRAFRONT_MIN_AREA"}) {
    unsetenv(name);
  }
  return knob_values();
}

std::string read_once_with_one_warning() {
  setenv("KELVO_PACKED_SIMD", "false", 1);
  setenv("KELVO_PACKED_SCHUR", "False", 1);
  setenv("KELVO_TRACE_SUPERNODE", "no", 1);
  setenv("KELVO_PACKED_SIMD_MIN_WORK", "0", 1);
  setenv("KELVO_INTRAFRONT_MIN_AREA", "0", 1);
  const std::string first = knob_values();
  setenv("KELVO_PACKED_SIMD", "1", 1);
  setenv("KELVO_TRACE_SUPERNODE", "0", 1);
  setenv("KELVO_PACKED_SIMD_MIN_WORK", "77", 1);
  setenv("KELVO_INTRAFRONT_MIN_AREA", "5", 1);
  return first + "|" + knob_values() + "|" + knob_values();
}

std::string counts_use_the_count_grammar() {
  setenv("KELVO_PACKED_SIMD_MIN_WORK", " 2.5", 1);
  setenv("KELVO_INTRAFRONT_MIN_AREA", "-1", 1);
  return std::to_string(packed_simd_min_work()) + " " + std::to_string(intrafront_min_area());
}

std::string invalid_utf8_switch_means_unset() {
  setenv("KELVO_PACKED_SIMD", "off\xff", 1);
  setenv("KELVO_TRACE_SUPERNODE", "on\xff", 1);
  return std::to_string(packed_simd_enabled()) + std::to_string(trace_supernode_enabled());
}

// Every entry ends at 2^-104 when the fused family keeps its rounding.
std::string kernels_with_avx2_switched_off() {
  disable_x86_v3_for_testing(true);
  const double a = 1.0 + 0x1.0p-52, s = 1.0 - 0x1.0p-52;
  std::vector<double> e(9, 1.0), d0(9, 1.0), d1(8, 1.0), d2(7, 1.0), d3(6, 1.0);
  const std::vector<double> src(9, s), m = {a};
  axpy_minus_unroll4(e, src, a);
  schur_panel_minus_fma_strided_quad(d0, d1, d2, d3, src, 0, 1, 9, 0, m, m, m, m);
  std::string result = std::to_string(has_x86_v3()) + " ";
  for (const auto* d : {&e, &d0, &d1, &d2, &d3}) {
    for (const double x : *d) result += x == 0x1.0p-104 ? "." : "?";
  }
  return result;
}

const struct {
  const char* name;
  std::string (*run)();
} kScenarios[] = {
    {"defaults", defaults_when_unset},
    {"read-once", read_once_with_one_warning},
    {"counts", counts_use_the_count_grammar},
    {"invalid-utf8", invalid_utf8_switch_means_unset},
    {"avx2-off", kernels_with_avx2_switched_off},
};

// The entry point of the fresh process: runs the scenario it was started for and prints its
// result on standard output. Skipped in an ordinary run.
TEST(FreshProcess, RunScenario) {
  const char* name = std::getenv(kScenarioVariable);
  if (name == nullptr) GTEST_SKIP() << "runs only as the child of another test";
  for (const auto& scenario : kScenarios) {
    if (std::string_view(name) == scenario.name) {
      const std::string line = std::string(kResultTag) + scenario.run() + "\n";
      std::fputs(line.c_str(), stdout);
      std::fflush(stdout);
      return;
    }
  }
  FAIL() << "unknown scenario " << name;
}

struct ChildOutput {
  std::string result;
  std::string stderr_text;
};

std::string read_all(int fd) {
  std::string text;
  char buf[512];
  ssize_t got = 0;
  while ((got = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
  close(fd);
  return text;
}

// Runs a scenario in a new process of this binary; returns its result and its standard error.
ChildOutput in_fresh_process(const char* scenario) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    setenv(kScenarioVariable, scenario, 1);
    execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=FreshProcess.RunScenario",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  const std::string out = read_all(out_pipe[0]);
  ChildOutput child{"", read_all(err_pipe[0])};
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  const std::size_t at = out.find(kResultTag);
  if (at != std::string::npos) {
    const std::size_t from = at + kResultTag.size();
    child.result = out.substr(from, out.find('\n', from) - from);
  }
  return child;
}

TEST(KernelKnobs, DefaultsWhenUnset) {
  const ChildOutput out = in_fresh_process("defaults");
  EXPECT_EQ(out.result, "110 1024 32768");
  EXPECT_EQ(out.stderr_text, "");
}

// Values read at the first use stay for the life of the process, and a rejected count warns once.
TEST(KernelKnobs, ReadOnceWithOneWarning) {
  const ChildOutput out = in_fresh_process("read-once");
  EXPECT_EQ(out.result, "011 0 32768|011 0 32768|011 0 32768");
  EXPECT_EQ(out.stderr_text,
            "warning: KELVO_INTRAFRONT_MIN_AREA=\"0\" must be > 0; falling back to the built-in "
            "default\n");
}

// The counts go through the shared count grammar: rounding of a real form, and a rejected value
// that warns and falls back to the default.
TEST(KernelKnobs, CountsUseTheCountGrammar) {
  const ChildOutput out = in_fresh_process("counts");
  EXPECT_EQ(out.result, "3 32768");
  EXPECT_EQ(out.stderr_text,
            "warning: KELVO_INTRAFRONT_MIN_AREA=\"-1\" is negative, and this knob counts work; "
            "falling back to the built-in default\n");
}

TEST(KernelKnobs, InvalidUtf8SwitchMeansUnset) {
  EXPECT_EQ(in_fresh_process("invalid-utf8").result, "10");
}

// A process whose AVX2 paths are switched off before its first kernel call runs the kernels on the
// portable path, with the fused family's rounding intact.
TEST(CpuProbe, KernelsRunInAProcessWithAvx2SwitchedOff) {
  EXPECT_EQ(in_fresh_process("avx2-off").result, "0 " + std::string(9 + 9 + 8 + 7 + 6, '.'));
}

}  // namespace
}  // namespace kelvo
