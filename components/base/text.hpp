// UTF-8 and Unicode white space, the small text layer that C++ lacks.
//
// Texts read from the environment and from files are checked for well-formed UTF-8, trimmed and
// split on Unicode White_Space (not only ASCII blanks), and paths are shown with every invalid
// sequence replaced by U+FFFD. All functions work on bytes; none consults the C locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kelvo::base {

/// One step of UTF-8 decoding at a position: a well-formed character of `len` bytes, or an
/// ill-formed sequence whose maximal subpart is `len` bytes (at least 1).
struct Utf8Step {
  bool valid;
  std::size_t len;
};

/// Decodes the sequence starting at s[i] (i < s.size()) by the well-formed byte ranges of the
/// Unicode standard (no overlong forms, no surrogates, nothing above U+10FFFF).
inline Utf8Step utf8_step(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {true, 1};
  std::size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return {false, 1};
  }
  // The second byte has the lead byte's own range; the later ones the plain continuation range.
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {false, k};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return {false, k};
    lo = 0x80;
    hi = 0xbf;
  }
  return {true, need + 1};
}

/// True when `s` is well-formed UTF-8. Runs of ASCII are skipped eight bytes at a time, so whole
/// files are checked at memory speed.
inline bool is_valid_utf8(std::string_view s) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    const Utf8Step st = utf8_step(s, i);
    if (!st.valid) return false;
    i += st.len;
  }
  return true;
}

/// `s` with every ill-formed sequence (each maximal subpart) replaced by U+FFFD.
inline std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Step st = utf8_step(s, i);
    if (st.valid) {
      out.append(s.substr(i, st.len));
    } else {
      out += "\xef\xbf\xbd";
    }
    i += st.len;
  }
  return out;
}

/// Length in bytes of the Unicode White_Space character that starts at s[i], or 0. `s` is
/// well-formed UTF-8 around i (ill-formed bytes are simply not white space).
inline std::size_t white_space_at(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  if (b0 < 0xc2) return 0;
  const std::size_t left = s.size() - i;
  const auto b1 = left > 1 ? static_cast<unsigned char>(s[i + 1]) : 0;
  if (b0 == 0xc2) return (b1 == 0x85 || b1 == 0xa0) ? 2 : 0;  // U+0085, U+00A0
  if (left < 3) return 0;
  const auto b2 = static_cast<unsigned char>(s[i + 2]);
  if (b0 == 0xe1) return (b1 == 0x9a && b2 == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xe3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
  if (b0 != 0xe2) return 0;
  if (b1 == 0x80) {
    // U+2000 … U+200A, U+2028, U+2029, U+202F
    const bool space = (b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf;
    return space ? 3 : 0;
  }
  return (b1 == 0x81 && b2 == 0x9f) ? 3 : 0;  // U+205F
}

/// Length in bytes of the White_Space character that ends right before s[end], or 0.
inline std::size_t white_space_before(std::string_view s, std::size_t end) noexcept {
  if (end == 0) return 0;
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return white_space_at(s, end - 1);
  // Every non-ASCII White_Space character is two or three bytes long and its lead byte cannot
  // be a continuation byte, so a match at end-2 or end-3 is a whole character.
  if (end >= 2 && white_space_at(s.substr(0, end), end - 2) == 2) return 2;
  if (end >= 3 && white_space_at(s.substr(0, end), end - 3) == 3) return 3;
  return 0;
}

/// `s` without leading and trailing White_Space.
inline std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t b = 0;
  while (b < s.size()) {
    const std::size_t w = white_space_at(s, b);
    if (w == 0) break;
    b += w;
  }
  std::size_t e = s.size();
  while (e > b) {
    const std::size_t w = white_space_before(s, e);
    if (w == 0) break;
    e -= w;
  }
  return s.substr(b, e - b);
}

/// Splits a text into the pieces between runs of White_Space, one at a time:
///   Tokenizer t(line); while (auto tok = t.next()) …
/// An empty view from next() means no token is left (tokens are never empty). The tokenizer and
/// its tokens view the text, which must outlive them.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view s) noexcept : s_(s) {}

  /// The next token, or an empty view when none is left.
  std::string_view next() noexcept {
    skip_white_space();
    const std::size_t begin = pos_;
    while (pos_ < s_.size()) {
      const auto b = static_cast<unsigned char>(s_[pos_]);
      // Printable ASCII other than the blank is never white space: the common case, one compare.
      if (b > ' ' && b < 0x7f) {
        ++pos_;
        continue;
      }
      if (white_space_at(s_, pos_) != 0) break;
      ++pos_;
    }
    return s_.substr(begin, pos_ - begin);
  }

  /// True when nothing but White_Space is left.
  bool at_end() noexcept {
    skip_white_space();
    return pos_ == s_.size();
  }

 private:
  void skip_white_space() noexcept {
    while (pos_ < s_.size()) {
      const std::size_t w = white_space_at(s_, pos_);
      if (w == 0) return;
      pos_ += w;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

/// ASCII letters compared without case; every other byte exactly.
inline bool equals_ascii_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kelvo::base
