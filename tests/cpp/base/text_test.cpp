/*
 * Checks the handling of UTF-8 text as raw bytes: validation, repair, trimming, splitting and
 * case-blind comparison. Inputs are spelled as byte escapes, so malformed sequences can be written
 * and the expected bytes are exact. Trimming and splitting share one list of white space
 * characters, which keeps their idea of a space the same.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::base {
namespace {

// The rows cover both edges of the excluded ranges, such as U+D7FF just before the surrogates.
// "abcdefgh\x80" places its bad byte straight after eight ASCII bytes, where a check that skips
// whole blocks must resume byte by byte.
TEST(Text, Utf8Validity) {
  struct Case {
    std::string s;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii, long enough for the eight-byte skip", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", true},  // é € 😀 U+10FFFF
      {"\xed\x9f\xbf", true},                                          // U+D7FF
      {"\xc0\xaf", false},                                             // overlong '/'
      {"\xe0\x80\xaf", false},                                         // overlong
      {"\xed\xa0\x80", false},                                         // surrogate U+D800
      {"\xf4\x90\x80\x80", false},                                     // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"abcdefgh\x80", false},  // lone continuation
      {"abc\xe2\x82", false},   // truncated at the end
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.s), c.valid) << c.s;
}

// Bytes that begin a possible character are replaced together, so E2 82 gives one U+FFFD. ED
// cannot be followed by A0, so in ED A0 80 each byte is replaced separately. Literals are split
// before "b" and "A" because a hex escape would otherwise take those letters as further digits.
TEST(Text, LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},  // one truncated character: one U+FFFD
      {"\xe2\x82"
       "A",
       "\xef\xbf\xbd"
       "A"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // C0 is never a lead byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: three subparts
      {"ok \xc3\xa9", "ok \xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Text, TrimsAndSplitsOnUnicodeWhiteSpace) {
  // Every White_Space character, and a few that are not.
  const std::vector<std::string> spaces = {"\t",           "\n",           "\v",
                                           "\f",           "\r",           " ",
                                           "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                                           "\xe2\x80\x80", "\xe2\x80\x8a", "\xe2\x80\xa8",
                                           "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                                           "\xe3\x80\x80"};
  for (const auto& ws : spaces) {
    // Only the ends are trimmed; the space between x and y stays.
    EXPECT_EQ(trim_white_space(ws + "x" + ws + "y" + ws), "x" + ws + "y") << ws;
    // Two spaces in a row separate the tokens once, without an empty token between them.
    const std::string line = ws + "ab" + ws + ws + "c" + ws;
    Tokenizer t(line);
    EXPECT_EQ(t.next(), "ab");
    EXPECT_EQ(t.next(), "c");
    // An empty token signals that nothing is left, trailing white space included.
    EXPECT_TRUE(t.next().empty());
    EXPECT_TRUE(t.at_end());
  }
  const std::vector<std::string> not_spaces = {"\xe2\x80\x8b" /* U+200B */, "\x1c",
                                               "\xe2\x81\xa0" /* U+2060 */, "\xc2\xa1"};
  for (const auto& s : not_spaces) EXPECT_EQ(trim_white_space(s), s);
  EXPECT_EQ(trim_white_space(" \t "), "");
  Tokenizer t("one two");
  EXPECT_EQ(t.next(), "one");
  EXPECT_FALSE(t.at_end());
}

// Only the letters A to Z are folded. É and é differ in one byte by 0x20, and so do "[" and "{",
// so a comparison that ignored that bit without checking for letters would wrongly match them.
TEST(Text, AsciiCaseInsensitiveEquality) {
  EXPECT_TRUE(equals_ascii_ignore_case("%%MatrixMarket", "%%matrixmarket"));
  EXPECT_TRUE(equals_ascii_ignore_case("SYMMETRIC", "symmetric"));
  EXPECT_FALSE(equals_ascii_ignore_case("symmetri", "symmetric"));
  EXPECT_FALSE(equals_ascii_ignore_case("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII
  EXPECT_FALSE(equals_ascii_ignore_case("[", "{"));
}

}  // namespace
}  // namespace kelvo::base
