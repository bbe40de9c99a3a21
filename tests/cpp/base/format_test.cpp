/*
 * Pins down, character for character, how doubles, integers and text are turned into strings.
 * Tables of inputs and expected strings go through the shortest forms, the fixed-decimal form and
 * the quoted text form, and the joining test then mixes argument types in one call. Results are
 * compared as strings, so a lost minus sign on zero or a missing ".0" fails a row that numeric
 * comparison would let pass.
 */
#include "base/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kelvo::base {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// prefix, `count` zeros, suffix.
std::string with_zeros(const char* prefix, std::size_t count, const char* suffix) {
  std::string s(prefix);
  // The counts follow from the exponent. -2.5e300 is 25 times 10^299, so 299 zeros follow "-25";
  // the largest double has 309 digits, of which 17 are given, leaving 292 zeros.
  s.append(count, '0');
  s.append(suffix);
  return s;
}

// The display form writes plain digits at any magnitude. The debug form marks whole numbers with
// ".0" and switches to an exponent below 1e-4 and from 1e16 up; the rows 9.99e-5 and 1e-4, and
// 9999999999999998 and 1e16, sit on either side of those limits.
TEST(Format, DisplayAndDebugForms) {
  struct Case {
    double x;
    std::string display;
    std::string debug;
  } cases[] = {
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {2.0, "2", "2.0"},
      {0.5, "0.5", "0.5"},
      {-1.25, "-1.25", "-1.25"},
      {0.1, "0.1", "0.1"},
      // std::to_chars in fixed form would print 99999999999999991611392.
      {1e23, "100000000000000000000000", "1e23"},
      {1e-20, "0.00000000000000000001", "1e-20"},
      {1.5e-5, "0.000015", "1.5e-5"},
      {1e-4, "0.0001", "0.0001"},
      {9.99e-5, "0.0000999", "9.99e-5"},
      {1e16, "10000000000000000", "1e16"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
      {123456.789, "123456.789", "123456.789"},
      {-2.5e300, with_zeros("-25", 299, ""), "-2.5e300"},
      {5e-324, with_zeros("0.", 323, "5"), "5e-324"},
      {std::numeric_limits<double>::max(), with_zeros("17976931348623157", 292, ""),
       "1.7976931348623157e308"},
      {kNaN, "NaN", "NaN"},
      {-kNaN, "NaN", "NaN"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display(c.x), c.display) << c.debug;
    EXPECT_EQ(debug(c.x), c.debug) << c.display;
  }
}

// Rounding looks at the binary value, not at the decimal literal. 0.125 is exactly halfway between
// 0.12 and 0.13, so the even digit 2 wins, while 1.005 lies just below its tie and goes down. A
// negative value that rounds to zero keeps its sign, and a decimal count of -1 gives the same text
// as 0.
TEST(Format, FixedRoundsHalfToEvenOnTheExactValue) {
  struct Case {
    double x;
    int decimals;
    const char* text;
  } cases[] = {
      {0.125, 2, "0.12"},  // an exact tie: to even
      {0.375, 2, "0.38"},  // an exact tie: to even
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {1.005, 2, "1.00"},  // 1.005 is 1.00499999999999989… in binary
      {0.1, 20, "0.10000000000000000555"},
      {-0.0, 1, "-0.0"},
      {-0.04, 1, "-0.0"},
      {1234.5678, 3, "1234.568"},
      {1e23, 0, "99999999999999991611392"},  // fixed shows the exact binary value
      {kNaN, 3, "NaN"},
      {-kInf, 2, "-inf"},
      {2.0, -1, "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.x, c.decimals), c.text) << c.x;
  // The widest value with many decimals still fits.
  const std::string wide = fixed(-std::numeric_limits<double>::max(), 400);
  // One sign, 309 integer digits, one point and 400 decimals make 811 characters.
  EXPECT_EQ(wide.size(), 1 + 309 + 1 + 400u);
}

TEST(Format, CatJoinsTextIntegersAndDoubles) {
  // Doubles are joined in their display form, so 1e23 appears without an exponent. The smallest
  // 64-bit integer is written as a subtraction because 9223372036854775808 does not fit the signed
  // type before the minus applies.
  EXPECT_EQ(cat("a", std::string("b"), std::string_view("c"), 'd',
                std::uint64_t{18446744073709551615u}, " ", std::int64_t{-9223372036854775807 - 1},
                " ", 1e23, " ", -0.0, " ", 7u, " ", static_cast<std::int32_t>(-3)),
            "abcd18446744073709551615 -9223372036854775808 100000000000000000000000 -0 7 -3");
  std::string out = "x=";
  append_fixed(out, 0.5, 3);
  append_debug(out, 1e-20);
  // Both calls add to the existing text and insert no separator, so "0.500" runs straight into
  // "1e-20".
  EXPECT_EQ(out, "x=0.5001e-20");
}

TEST(Format, DebugTextEscapes) {
  struct Case {
    // A std::string with an explicit length can hold the zero byte in "a\0b"; a plain C string
    // would end after the "a".
    std::string text;
    const char* shown;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},  // U+0085, a C1 control character
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable text unchanged
      {"'", "\"'\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_debug_text(out, c.text);
    EXPECT_EQ(out, c.shown);
  }
}

}  // namespace
}  // namespace kelvo::base
