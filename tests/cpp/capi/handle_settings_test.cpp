// The environment of a C handle: which variables set what, in which order their warnings appear,
// and what each prints. Every case runs in a child process: the knob readers keep a process-wide
// record of the values they warned about, and the environment changes must not leak into other
// tests.
#include "capi/handle_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "support/core_child_process.hpp"

namespace kelvo::capi {
namespace {

using base::cat;
using test::run_in_child;

// clang-format off
constexpr const char* kVariables[] = {
    "KELVO_CASCADE_BREAK",         "KELVO_SCALING",      "KELVO_PIVTOL",   "KELVO_STATIC_PIVOT",
    "KELVO_WARN_PARTIAL_SINGULAR", "KELVO_AUTO_CB_BETA", "KELVO_PARALLEL", "KELVO_FACTOR_TRACE",
    "KELVO_REFINE"};
// clang-format on

using Env = std::vector<std::pair<const char*, const char*>>;

/// In the child: clears every variable of the handle, then sets those given.
void set_env(const Env& env) {
  for (const char* name : kVariables) ::unsetenv(name);
  for (const auto& [name, value] : env) ::setenv(name, value, 1);
}

const char* scaling_name(ScalingStrategy::Kind kind) {
  switch (kind) {
    case ScalingStrategy::Kind::InfNorm: return "InfNorm";
    case ScalingStrategy::Kind::Mc64Symmetric: return "Mc64Symmetric";
    case ScalingStrategy::Kind::Identity: return "Identity";
    case ScalingStrategy::Kind::External: return "External";
    case ScalingStrategy::Kind::Auto: return "Auto";
  }
  return "?";
}

std::string opt(const std::optional<double>& v) {
  return v ? base::debug(*v) : std::string("none");
}

/// The settings that the environment decides, in one line.
std::string describe(const HandleSettings& s) {
  const SolverOptions& o = s.options;
  return cat("scaling=", scaling_name(o.scaling.kind), " pivtol=", base::debug(o.pivot_threshold),
             " static=", opt(o.static_pivot_rel), " warn=", o.partial_singular_warning ? 1 : 0,
             " cb=", s.cascade_break_on ? 1 : 0, " ratio=", opt(o.cascade_break_ratio),
             " eps=", opt(o.cascade_break_eps), " beta=", opt(s.auto_cascade_break),
             " parallel=", s.parallel ? (*s.parallel ? "on" : "off") : "default");
}

constexpr const char* kDefaults =
    "scaling=Auto pivtol=1e-8 static=none warn=0 cb=0 ratio=0.5 eps=1e-10 beta=0.05 "
    "parallel=default";

TEST(CapiSettings, EnvironmentTable) {
  struct Case {
    Env env;
    std::string settings;
    std::string stderr_text;
  } cases[] = {
      {{}, kDefaults, ""},
      // Scaling names ignore case; unknown names warn and fall back; empty and invalid text do not.
      {{{"KELVO_SCALING", "MC64"}},
       "scaling=Mc64Symmetric pivtol=1e-8 static=none warn=0 cb=0 ratio=0.5 eps=1e-10 beta=0.05 "
       "parallel=default",
       ""},
      {{{"KELVO_SCALING", "InfNorm"}},
       "scaling=InfNorm pivtol=1e-8 static=none warn=0 cb=0 ratio=0.5 eps=1e-10 beta=0.05 "
       "parallel=default",
       ""},
      {{{"KELVO_SCALING", "identity"}},
       "scaling=Identity pivtol=1e-8 static=none warn=0 cb=0 ratio=0.5 eps=1e-10 beta=0.05 "
       "parallel=default",
       ""},
      {{{"KELVO_SCALING", "ADAPTIVE"}}, kDefaults, ""},
      {{{"KELVO_SCALING", "mc64_symmetric"}},
       kDefaults,
       "warning: KELVO_SCALING=\"mc64_symmetric\" not recognized; falling back to default\n"},
      {{{"KELVO_SCALING", " mc64"}},
       kDefaults,
       "warning: KELVO_SCALING=\" mc64\" not recognized; falling back to default\n"},
      {{{"KELVO_SCALING", ""}}, kDefaults, ""},
      {{{"KELVO_SCALING", "mc\xff"}}, kDefaults, ""},
      // Real values through the knob readers: trimmed, warned about once, defaults on rejection.
      {{{"KELVO_PIVTOL", " 0.01 "}, {"KELVO_STATIC_PIVOT", "1e-9"}},
       "scaling=Auto pivtol=0.01 static=1e-9 warn=0 cb=0 ratio=0.5 eps=1e-10 beta=0.05 "
       "parallel=default",
       ""},
      {{{"KELVO_PIVTOL", "0"}},
       "scaling=Auto pivtol=0.0 static=none warn=0 cb=0 ratio=0.5 eps=1e-10 beta=0.05 "
       "parallel=default",
       ""},
      {{{"KELVO_PIVTOL", "-1"}},
       kDefaults,
       "warning: KELVO_PIVTOL=\"-1\" must be >= 0; falling back to the built-in default\n"},
      {{{"KELVO_STATIC_PIVOT", "0"}},
       kDefaults,
       "warning: KELVO_STATIC_PIVOT=\"0\" must be > 0; falling back to the built-in default\n"},
      {{{"KELVO_STATIC_PIVOT", "x"}},
       kDefaults,
       "warning: KELVO_STATIC_PIVOT=\"x\" is not a number; falling back to the built-in "
       "default\n"},
      // Switches take exactly their words.
      {{{"KELVO_WARN_PARTIAL_SINGULAR", "yes"}},
       "scaling=Auto pivtol=1e-8 static=none warn=1 cb=0 ratio=0.5 eps=1e-10 beta=0.05 "
       "parallel=default",
       ""},
      {{{"KELVO_WARN_PARTIAL_SINGULAR", "YES"}}, kDefaults, ""},
      // The fixed cascade break leaves β unread, so a bad β prints nothing.
      {{{"KELVO_CASCADE_BREAK", "true"}, {"KELVO_AUTO_CB_BETA", "-1"}},
       "scaling=Auto pivtol=1e-8 static=none warn=0 cb=1 ratio=0.5 eps=1e-10 beta=none "
       "parallel=default",
       ""},
      {{{"KELVO_CASCADE_BREAK", "On"}, {"KELVO_AUTO_CB_BETA", "0.25"}},
       "scaling=Auto pivtol=1e-8 static=none warn=0 cb=0 ratio=0.5 eps=1e-10 beta=0.25 "
       "parallel=default",
       ""},
      {{{"KELVO_AUTO_CB_BETA", "0"}},
       "scaling=Auto pivtol=1e-8 static=none warn=0 cb=0 ratio=0.5 eps=1e-10 beta=none "
       "parallel=default",
       ""},
      {{{"KELVO_AUTO_CB_BETA", "-0.1"}},
       kDefaults,
       "warning: KELVO_AUTO_CB_BETA=\"-0.1\" must be >= 0; falling back to the built-in "
       "default\n"},
      {{{"KELVO_PARALLEL", "off"}},
       "scaling=Auto pivtol=1e-8 static=none warn=0 cb=0 ratio=0.5 eps=1e-10 beta=0.05 "
       "parallel=off",
       ""},
      {{{"KELVO_PARALLEL", "1"}},
       "scaling=Auto pivtol=1e-8 static=none warn=0 cb=0 ratio=0.5 eps=1e-10 beta=0.05 "
       "parallel=on",
       ""},
      {{{"KELVO_PARALLEL", "2"}}, kDefaults, ""},
      {{{"KELVO_PARALLEL", "TRUE"}}, kDefaults, ""},
      // Warnings come in the order the variables are read, whatever the order they were set in.
      {{{"KELVO_AUTO_CB_BETA", "b"},
        {"KELVO_STATIC_PIVOT", "-2"},
        {"KELVO_PIVTOL", "inf"},
        {"KELVO_SCALING", "none"}},
       kDefaults,
       "warning: KELVO_SCALING=\"none\" not recognized; falling back to default\n"
       "warning: KELVO_PIVTOL=\"inf\" is not a finite number; falling back to the built-in "
       "default\n"
       "warning: KELVO_STATIC_PIVOT=\"-2\" must be > 0; falling back to the built-in default\n"
       "warning: KELVO_AUTO_CB_BETA=\"b\" is not a number; falling back to the built-in "
       "default\n"},
  };
  for (const Case& c : cases) {
    const auto out = run_in_child([&] {
      set_env(c.env);
      return describe(read_handle_settings());
    });
    const std::string label =
        c.env.empty() ? "(none set)" : cat(c.env[0].first, "=", c.env[0].second);
    ASSERT_TRUE(out.ok) << label;
    EXPECT_EQ(out.result, c.settings) << label;
    EXPECT_EQ(out.stderr_text, c.stderr_text) << label;
  }
}

TEST(CapiSettings, ScalingWarnsAtEveryCreationRealsOnce) {
  const auto out = run_in_child([] {
    set_env({{"KELVO_SCALING", "metis"}, {"KELVO_PIVTOL", "-3"}});
    read_handle_settings();
    read_handle_settings();
    return std::string();
  });
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.stderr_text,
            "warning: KELVO_SCALING=\"metis\" not recognized; falling back to default\n"
            "warning: KELVO_PIVTOL=\"-3\" must be >= 0; falling back to the built-in default\n"
            "warning: KELVO_SCALING=\"metis\" not recognized; falling back to default\n");
}

TEST(CapiSettings, PerCallSwitches) {
  // clang-format off
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    bool on;
  } cases[] = {
      {"KELVO_FACTOR_TRACE", nullptr, false}, {"KELVO_FACTOR_TRACE", "1", true},
      {"KELVO_FACTOR_TRACE", "on", true},     {"KELVO_FACTOR_TRACE", "yes", false},
      {"KELVO_FACTOR_TRACE", "ON", false},    {"KELVO_FACTOR_TRACE", " 1", false},
      {"KELVO_REFINE", nullptr, true},        {"KELVO_REFINE", "0", false},
      {"KELVO_REFINE", "no", false},          {"KELVO_REFINE", "off", false},
      {"KELVO_REFINE", "false", false},       {"KELVO_REFINE", "OFF", true},
      {"KELVO_REFINE", "", true},
  };
  // clang-format on
  for (const Case& c : cases) {
    const auto out = run_in_child([&] {
      set_env(c.value != nullptr ? Env{{c.name, c.value}} : Env{});
      const bool on = std::string(c.name) == "KELVO_REFINE" ? refinement_on() : factor_trace_on();
      return std::string(on ? "on" : "off");
    });
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.result, c.on ? "on" : "off") << c.name << "=" << (c.value ? c.value : "(unset)");
    EXPECT_EQ(out.stderr_text, "");
  }
}

TEST(CapiSettings, TraceLine) {
  // One decimal, rounded half to even on the binary value: 1.25 is exact and goes down, 0.05 is
  // slightly above one twentieth and goes up.
  EXPECT_EQ(factor_trace_line(10, 28, 1.25, 3, 0, 0, "Success"),
            "[kelvo factor] n=10 nnz=28 1.2 ms snodes=3 sum_delayed=0 max_delayed=0 "
            "status=Success\n");
  EXPECT_EQ(factor_trace_line(7, 0, 0.05, 0, 12, 5, "FatalError(NoFactor)"),
            "[kelvo factor] n=7 nnz=0 0.1 ms snodes=0 sum_delayed=12 max_delayed=5 "
            "status=FatalError(NoFactor)\n");
  EXPECT_EQ(factor_trace_line(1, 1, 1234.56, 1, 0, 0, "Singular"),
            "[kelvo factor] n=1 nnz=1 1234.6 ms snodes=1 sum_delayed=0 max_delayed=0 "
            "status=Singular\n");
}

}  // namespace
}  // namespace kelvo::capi
