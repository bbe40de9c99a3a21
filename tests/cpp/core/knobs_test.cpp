/*
 * Checks how numeric environment variables are parsed, bounded and warned about. The grammar tests
 * call the parsers directly and look at the KnobOutcome they return. The reader tests set a
 * variable in a child process, call an env_ function there and compare both its answer and the
 * captured stderr. Child processes matter because the warnings are recorded per process by name
 * and value, so a warning printed by one case could silence another.
 */
#include "knobs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/format.hpp"
#include "support/core_child_process.hpp"

namespace kelvo {
namespace {

using Kind = KnobOutcome::Kind;
using test::run_in_child;

constexpr KnobCount kMax = kKnobCountMax;
// These reasons are sentence fragments: a warning puts the name and the quoted value before them
// and the fallback notice after.
constexpr const char* kNotANumber = "is not a number";
constexpr const char* kNotFinite = "is not a finite number";
// Only counts have this reason. A real knob that must not be negative is turned down by its reader
// with the bound, as in "must be >= 0".
constexpr const char* kNegative = "is negative, and this knob counts work";
constexpr const char* kEmpty = "is empty";

// Folds the kind and its payload into one string, so a single comparison tells a value that equals
// the maximum from one clamped to it.
std::string show(const KnobOutcome& o) {
  switch (o.kind) {
    case Kind::Value: return base::cat("value ", static_cast<std::uint64_t>(o.count));
    case Kind::Clamped: return base::cat("clamped ", static_cast<std::uint64_t>(o.count));
    case Kind::Rejected: return base::cat("rejected ", o.reason);
  }
  // Reached only if kind holds none of the three enumerators.
  return "";
}

// Plain integers are compared exactly, but text with a point or exponent goes through a double:
// 2^64-1 is a value, while the same digits with ".0" round up to 2^64 and clamp. Halves round up,
// so 2.5 gives 3. The sign is judged before rounding, so -0.4 is rejected although it would round
// to 0. Positive infinity and overflow clamp; their negative counterparts are rejected as not
// finite.
TEST(Knobs, CountGrammar) {
  struct Case {
    const char* text;
    // Owns its text, because the rejected cases are put together at run time.
    std::string want;
  } cases[] = {
      {" 8 ", "value 8"},
      {"\xc2\xa0"
       "8\xe2\x80\x83",
       "value 8"},  // no-break space, em space
      {"+5", "value 5"},
      {"0", "value 0"},
      {"2.5", "value 3"},
      {"0.5", "value 1"},
      {"1e3", "value 1000"},
      {"2.4999", "value 2"},
      {"0.4", "value 0"},
      {"-0", "value 0"},
      {"-0.0", "value 0"},
      {"18446744073709551615", "value 18446744073709551615"},
      {"18446744073709549568.0", "value 18446744073709549568"},
      {"18446744073709551616", "clamped 18446744073709551615"},
      {"18446744073709551615.0", "clamped 18446744073709551615"},  // 2^64 as a double
      {"1234567890123456789012345", "clamped 18446744073709551615"},
      {"340282366920938463463374607431768211456", "clamped 18446744073709551615"},  // 2^128
      {"inf", "clamped 18446744073709551615"},
      {"+Infinity", "clamped 18446744073709551615"},
      {"1e400", "clamped 18446744073709551615"},
      {"-1", base::cat("rejected ", kNegative)},
      {"-0.4", base::cat("rejected ", kNegative)},
      {"-1e400", base::cat("rejected ", kNotFinite)},
      {"nan", base::cat("rejected ", kNotFinite)},
      {"-inf", base::cat("rejected ", kNotFinite)},
      {"++5", base::cat("rejected ", kNotANumber)},
      {"0x10", base::cat("rejected ", kNotANumber)},
      {"1_000", base::cat("rejected ", kNotANumber)},
      {"1 000", base::cat("rejected ", kNotANumber)},
      {"+", base::cat("rejected ", kNotANumber)},
      {"-", base::cat("rejected ", kNotANumber)},
      {"", base::cat("rejected ", kEmpty)},
      {"  \t", base::cat("rejected ", kEmpty)},
      {"\xe3\x80\x80", base::cat("rejected ", kEmpty)},  // ideographic space
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_count_knob(c.text, kMax)), c.want) << c.text;
}

TEST(Knobs, CountGrammarWithASmallMaximum) {
  EXPECT_EQ(show(parse_count_knob("10", 10)), "value 10");
  EXPECT_EQ(show(parse_count_knob("11", 10)), "clamped 10");
  // Stays below the maximum after rounding to 9, so it is a plain value.
  EXPECT_EQ(show(parse_count_knob("9.4", 10)), "value 9");
  EXPECT_EQ(show(parse_count_knob("9.5", 10)), "clamped 10");  // rounds onto the maximum
}

// Unlike a count, a real that overflows is rejected rather than clamped, since 1e400 has no finite
// value to fall back on. Underflow is accepted: 1e-400 becomes 0.
TEST(Knobs, RealGrammar) {
  struct Case {
    const char* text;
    Kind kind;
    double value;
    const char* reason;
  } cases[] = {
      {" 1.5 ", Kind::Value, 1.5, ""},           {"-0", Kind::Value, -0.0, ""},
      {"+2e-3", Kind::Value, 0.002, ""},         {"1e-400", Kind::Value, 0.0, ""},
      {"1e400", Kind::Rejected, 0, kNotFinite},  {"Infinity", Kind::Rejected, 0, kNotFinite},
      {"NaN", Kind::Rejected, 0, kNotFinite},    {"abc", Kind::Rejected, 0, kNotANumber},
      {"0x1p3", Kind::Rejected, 0, kNotANumber}, {"1.0f", Kind::Rejected, 0, kNotANumber},
      {"", Kind::Rejected, 0, kEmpty},           {"   ", Kind::Rejected, 0, kEmpty},
  };
  for (const auto& c : cases) {
    const KnobOutcome o = parse_f64_knob(c.text);
    EXPECT_EQ(o.kind, c.kind) << c.text;
    if (c.kind == Kind::Value) {
      EXPECT_EQ(o.real, c.value) << c.text;
      // Equality treats -0.0 and 0.0 as the same, so the sign bit needs its own check.
      EXPECT_EQ(std::signbit(o.real), std::signbit(c.value)) << c.text;
    } else {
      EXPECT_EQ(o.reason, c.reason) << c.text;
    }
  }
}

/// Sets `name` to `value` in a fresh process, runs `read` there and returns what it answered and
/// what it printed.
test::ChildOutput with_env(const char* name, const char* value,
                           const std::function<std::string()>& read) {
  return run_in_child([&] {
    ::setenv(name, value, 1);
    return read();
  });
}

// The reader's return type picks the overload. The debug form keeps the sign and the point of a
// real, so negative zero shows as -0.0.
std::string opt(const std::optional<double>& v) { return v ? base::debug(*v) : "none"; }
std::string opt(const std::optional<std::uint64_t>& v) { return v ? base::cat(*v) : "none"; }

// env_count and env_f64 return the raw text along with the value, while the _positive and _nonneg
// readers return the bare number after checking a bound, whose wording the caller passes in for
// the warning. A clamped count still yields a value and warns; a rejected one yields nothing.
TEST(Knobs, ReadersReturnValuesAndWarnOnce) {
  // Being constexpr, it can be used in the lambdas below without a capture.
  constexpr const char* kName = "KELVO_TEST_KNOB";
  struct Case {
    const char* value;
    std::function<std::string()> read;
    std::string result;
    std::string warning;  // empty: nothing printed
  } cases[] = {
      {" 8 ",
       [] {
         const auto k = env_count(kName, kMax);
         // The brackets make the blanks visible: raw is still " 8 " although the value was parsed
         // from the trimmed text.
         return k ? base::cat('[', k->raw, "] ", static_cast<std::uint64_t>(k->value)) : "none";
       },
       "[ 8 ] 8", ""},
      {"inf", [] { return opt(env_count_positive(kName, "> 0")); }, "18446744073709551615",
       "warning: KELVO_TEST_KNOB=\"inf\" is larger than this knob can hold; clamped to its "
       "maximum\n"},
      {"abc", [] { return opt(env_count_positive(kName, "> 0")); }, "none",
       "warning: KELVO_TEST_KNOB=\"abc\" is not a number; falling back to the built-in default\n"},
      {"0.4",
       [] {
         // Rounding makes this 0, which env_count accepts silently; the next case shows
         // env_count_positive turning down the same text, so the bound applies to the rounded
         // count.
         const auto k = env_count(kName, kMax);
         return k ? base::cat(static_cast<std::uint64_t>(k->value)) : "none";
       },
       "0", ""},
      {"0.4", [] { return opt(env_count_positive(kName, "> 0")); }, "none",
       "warning: KELVO_TEST_KNOB=\"0.4\" must be > 0; falling back to the built-in default\n"},
      {"-1", [] { return opt(env_count_positive(kName, "> 0")); }, "none",
       "warning: KELVO_TEST_KNOB=\"-1\" is negative, and this knob counts work; falling back to "
       "the built-in default\n"},
      {"-0", [] { return opt(env_f64_nonneg(kName, ">= 0")); }, "-0.0", ""},
      {"0", [] { return opt(env_f64_positive(kName, "> 0")); }, "none",
       "warning: KELVO_TEST_KNOB=\"0\" must be > 0; falling back to the built-in default\n"},
      {"-0", [] { return opt(env_f64_positive(kName, "> 0")); }, "none",
       "warning: KELVO_TEST_KNOB=\"-0\" must be > 0; falling back to the built-in default\n"},
      {" -1", [] { return opt(env_f64_nonneg(kName, ">= 0")); }, "none",
       "warning: KELVO_TEST_KNOB=\" -1\" must be >= 0; falling back to the built-in default\n"},
      {"1e400", [] { return opt(env_f64_nonneg(kName, ">= 0")); }, "none",
       "warning: KELVO_TEST_KNOB=\"1e400\" is not a finite number; falling back to the built-in "
       "default\n"},
      {"\t",
       [] {
         const auto k = env_f64(kName);
         return k ? base::cat(k->value) : "none";
       },
       "none", "warning: KELVO_TEST_KNOB=\"\t\" is empty; falling back to the built-in default\n"},
      {"2.5e-3",
       [] {
         const auto k = env_f64(kName);
         return k ? base::cat('[', k->raw, "] ", k->value) : "none";
       },
       "[2.5e-3] 0.0025", ""},
      // Not valid UTF-8: silently nothing.
      {"1\xff", [] { return opt(env_f64_positive(kName, "> 0")); }, "none", ""},
  };
  for (const auto& c : cases) {
    const auto out = with_env(kName, c.value, c.read);
    // Stops the whole test at a failed child, before its output is compared.
    ASSERT_TRUE(out.ok) << c.value;
    EXPECT_EQ(out.result, c.result) << c.value;
    EXPECT_EQ(out.stderr_text, c.warning) << c.value;
  }
  // Unset: nothing, silently.
  const auto out = run_in_child([] {
    ::unsetenv("KELVO_TEST_KNOB_UNSET");
    return opt(env_f64_nonneg("KELVO_TEST_KNOB_UNSET", ">= 0")) +
           opt(env_count_positive("KELVO_TEST_KNOB_UNSET", "> 0"));
  });
  // One "none" from each of the two readers, joined without a separator.
  EXPECT_EQ(out.result, "nonenone");
  EXPECT_EQ(out.stderr_text, "");
}

// The record holds pairs of name and value and remembers all of them, not just the latest: going
// from x to y and back to x prints nothing the second time.
TEST(Knobs, OneWarningPerNameAndValuePerProcess) {
  const auto out = run_in_child([] {
    ::setenv("KELVO_TEST_KNOB", "x", 1);
    env_f64("KELVO_TEST_KNOB");
    env_count("KELVO_TEST_KNOB", kMax);  // same pair, another reason: still silent
    ::setenv("KELVO_TEST_KNOB", "y", 1);
    env_f64("KELVO_TEST_KNOB");
    ::setenv("KELVO_TEST_KNOB", "x", 1);
    env_f64("KELVO_TEST_KNOB");
    ::setenv("KELVO_TEST_OTHER", "x", 1);
    // The value x was already reported, but under another name, so this pair is new and prints.
    env_f64("KELVO_TEST_OTHER");
    return std::string();
  });
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.stderr_text,
            "warning: KELVO_TEST_KNOB=\"x\" is not a number; falling back to the built-in default\n"
            "warning: KELVO_TEST_KNOB=\"y\" is not a number; falling back to the built-in default\n"
            "warning: KELVO_TEST_OTHER=\"x\" is not a number; falling back to the built-in "
            "default\n");
}

// Eight threads make 1600 calls with the same pair, and exactly one line may come out, so checking
// and recording a pair must act as one step.
TEST(Knobs, ConcurrentWarningsOfOnePairPrintOnce) {
  const auto out = run_in_child([] {
    constexpr int kThreads = 8;
    constexpr int kCalls = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < kCalls; ++i) warn_knob_once("KELVO_TEST_KNOB", "v", "r");
      });
    }
    // Every thread must be joined before the vector goes away, since destroying a joinable
    // std::thread terminates the process.
    for (auto& th : threads) th.join();
    return std::string();
  });
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.stderr_text, "warning: KELVO_TEST_KNOB=\"v\" r\n");
}

// The helpers take an outcome that is already parsed, so no variable is set here. The warning
// quotes the raw argument, "raw2", and not the text "zz" that was parsed.
TEST(Knobs, OutcomeHelpers) {
  const auto out = run_in_child([] {
    const auto a = knob_count_outcome("K", "raw", parse_count_knob("7", kMax));
    const auto b = knob_f64_outcome("K", "raw2", parse_f64_knob("zz"));
    // Dereferencing a without a check relies on "7" being a valid count.
    return base::cat(static_cast<std::uint64_t>(*a), " ", b ? "some" : "none");
  });
  EXPECT_EQ(out.result, "7 none");
  EXPECT_EQ(out.stderr_text,
            "warning: K=\"raw2\" is not a number; falling back to the built-in default\n");
}

}  // namespace
}  // namespace kelvo
