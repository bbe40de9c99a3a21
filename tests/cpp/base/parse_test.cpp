/*
 * Checks which texts the number parsers accept and which exact value they give. Refusal is an
 * empty optional, and both parsers must consume the whole text, so surrounding spaces or trailing
 * characters refuse it. The two differ at the edge of the range: decimals overflow to infinity and
 * underflow to zero, whereas integers that do not fit their type are refused.
 */
#include "base/parse.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace kelvo::base {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Accepted values must be the nearest double. The smallest subnormal is about 4.94e-324, so 2e-324
// is under half of it and becomes zero, while 3e-324 is over half and rounds up to it.
TEST(Parse, DecimalGrammar) {
  struct Case {
    std::string text;
    std::optional<double> want;  // nullopt: refused; NaN checked separately
  } cases[] = {
      {"1", 1.0},
      {"+1", 1.0},
      {"-2.5", -2.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5e-3", -0.0005},
      {"1E3", 1000.0},
      {"1e+3", 1000.0},
      {"007", 7.0},
      {"0.1", 0.1},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"+INF", kInf},
      {"1e999", kInf},  // beyond the range: infinite
      {"-1e999", -kInf},
      {"1e99999999999999999999", kInf},
      {"1.7976931348623159e308", kInf},  // rounds past the largest double
      {"1e-400", 0.0},                   // tiny: zero
      {"2e-324", 0.0},
      {"3e-324", 5e-324},  // nearest subnormal
      {"0e999999", 0.0},
      {"9007199254740993", 9007199254740992.0},  // a tie: to even
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {".e5", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"++1", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1 000", std::nullopt},
      {" 1", std::nullopt},
      {"1.5.2", std::nullopt},
      {"infin", std::nullopt},
      {"infinityy", std::nullopt},
      {"nan(abc)", std::nullopt},
      {"1d5", std::nullopt},
      {"\xef\xbc\x91", std::nullopt},  // a full-width digit
  };
  for (const auto& c : cases) {
    const auto got = parse_decimal(c.text);
    // Stops the test on a mismatch, so the dereferences below happen only when both sides hold a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << '"' << c.text << '"';
    if (got) {
      // Comparing bits tells -0.0 from 0.0, which == treats as equal.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*c.want))
          << c.text;
    }
  }
  // NaN has its own loop because it never equals itself and its bit pattern is not fixed; only its
  // being NaN is checked, not its sign.
  for (const char* s : {"nan", "NaN", "-nan", "+NAN"}) {
    const auto got = parse_decimal(s);
    ASSERT_TRUE(got) << s;
    EXPECT_TRUE(std::isnan(*got)) << s;
  }
  // A negative number keeps its sign as zero, including one too small to represent.
  EXPECT_TRUE(std::signbit(*parse_decimal("-0")));
  EXPECT_TRUE(std::signbit(*parse_decimal("-1e-400")));
}

// A leading plus is allowed, a minus is not. Each width is tested at its largest value and one
// above it, as with 255 and 256 for eight bits.
TEST(Parse, UnsignedIntegers) {
  EXPECT_EQ(parse_unsigned<std::uint64_t>("0"), 0u);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("+42"), 42u);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "+", "-1", "18446744073709551616", "99999999999999999999999", "1.0",
                          "1e3", "0x1", " 1", "1 ", "++1"}) {
    EXPECT_FALSE(parse_unsigned<std::uint64_t>(bad)) << bad;
  }
  __extension__ typedef unsigned __int128 U128;
  const U128 max128 = ~U128{0};
  // Comparing inside EXPECT_TRUE hands GoogleTest a bool, so it needs no way to print a 128-bit
  // value.
  EXPECT_TRUE(parse_unsigned<U128>("340282366920938463463374607431768211455") == max128);
  EXPECT_FALSE(parse_unsigned<U128>("340282366920938463463374607431768211456"));
  EXPECT_EQ(parse_unsigned<std::uint8_t>("255"), 255);
  EXPECT_FALSE(parse_unsigned<std::uint8_t>("256"));
}

}  // namespace
}  // namespace kelvo::base
