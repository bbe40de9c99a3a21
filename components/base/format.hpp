// Locale-free number and text formatting: the one place where the library turns numbers into text.
//
// Messages and trace lines are fixed to the character, so nothing here goes through printf,
// iostreams or the C locale. Three forms of a double:
// - display: positional decimal with the fewest digits that read back to the same double, never an
//   exponent ("100000000000000000000000" for 1e23, "0.00000000000000000001" for 1e-20, "-0" for
//   -0.0);
// - debug: the same shortest digits, in exponent form ("1e-20", "1.5e-5", "1e16") when the
//   magnitude is at least 1e16 or non-zero below 1e-4, otherwise positional with at least one
//   fractional digit ("2.0", "0.5");
// - fixed: a given number of decimals, rounded half to even on the exact binary value.
// NaN prints as "NaN" and the infinities as "inf" and "-inf" in all three.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace kelvo::base {

namespace detail {

/// Shortest round-trip digits of a finite, non-zero |x|: digits without a point, and the decimal
/// exponent of the first digit (x = 0.d1d2… · 10^(exp10+1)).
struct ShortestDigits {
  char digits[32];
  int n_digits;
  int exp10;
};

inline ShortestDigits shortest_digits(double ax) noexcept {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::scientific);
  ShortestDigits out{};
  const char* p = buf;
  int nd = 0;
  while (p < res.ptr && *p != 'e') {
    if (*p != '.') out.digits[nd++] = *p;
    ++p;
  }
  out.n_digits = nd;
  int e = 0;
  if (p < res.ptr) {
    ++p;  // 'e'
    std::from_chars(*p == '+' ? p + 1 : p, res.ptr, e);
  }
  out.exp10 = e;
  return out;
}

/// Lays out shortest digits positionally. `min_frac` is the least number of fractional digits.
inline void append_positional(std::string& out, const ShortestDigits& d, int min_frac) {
  const int int_len = d.exp10 + 1;  // digits before the point (may be <= 0)
  int frac_written = 0;
  if (int_len <= 0) {
    out.push_back('0');
    out.push_back('.');
    out.append(static_cast<std::size_t>(-int_len), '0');
    out.append(d.digits, static_cast<std::size_t>(d.n_digits));
    frac_written = -int_len + d.n_digits;
  } else if (d.n_digits <= int_len) {
    out.append(d.digits, static_cast<std::size_t>(d.n_digits));
    out.append(static_cast<std::size_t>(int_len - d.n_digits), '0');
  } else {
    out.append(d.digits, static_cast<std::size_t>(int_len));
    out.push_back('.');
    out.append(d.digits + int_len, static_cast<std::size_t>(d.n_digits - int_len));
    frac_written = d.n_digits - int_len;
  }
  if (frac_written < min_frac) {
    if (frac_written == 0) out.push_back('.');
    out.append(static_cast<std::size_t>(min_frac - frac_written), '0');
  }
}

inline bool append_non_finite(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace detail

inline void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

inline void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

/// Display form: shortest round-trip digits laid out positionally, never an exponent.
inline void append_display(std::string& out, double x) {
  if (detail::append_non_finite(out, x)) return;
  if (std::signbit(x)) out.push_back('-');
  const double ax = std::fabs(x);
  if (ax == 0.0) {
    out.push_back('0');
    return;
  }
  detail::append_positional(out, detail::shortest_digits(ax), 0);
}

/// Debugging form: exponent form for |x| >= 1e16 or 0 < |x| < 1e-4, else positional with at
/// least one fractional digit.
inline void append_debug(std::string& out, double x) {
  if (detail::append_non_finite(out, x)) return;
  if (std::signbit(x)) out.push_back('-');
  const double ax = std::fabs(x);
  if (ax == 0.0) {
    out += "0.0";
    return;
  }
  const auto d = detail::shortest_digits(ax);
  if (ax >= 1e16 || ax < 1e-4) {
    out.push_back(d.digits[0]);
    if (d.n_digits > 1) {
      out.push_back('.');
      out.append(d.digits + 1, static_cast<std::size_t>(d.n_digits - 1));
    }
    out.push_back('e');
    append_i64(out, d.exp10);
    return;
  }
  detail::append_positional(out, d, 1);
}

/// Fixed form with `decimals` digits after the point (a negative count means 0), half to even on
/// the exact binary value.
inline void append_fixed(std::string& out, double x, int decimals) {
  if (detail::append_non_finite(out, x)) return;
  const auto d = static_cast<std::size_t>(decimals < 0 ? 0 : decimals);
  // A sign, at most 309 integer digits and the point, then the decimals.
  constexpr std::size_t kIntegerPart = 311;
  constexpr std::size_t kStackDecimals = 64;
  if (d <= kStackDecimals) {
    char buf[kIntegerPart + kStackDecimals];
    const auto r =
        std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, static_cast<int>(d));
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
    return;
  }
  std::string wide(kIntegerPart + d, '\0');
  const auto r = std::to_chars(wide.data(), wide.data() + wide.size(), x, std::chars_format::fixed,
                               static_cast<int>(d));
  out.append(wide.data(), static_cast<std::size_t>(r.ptr - wide.data()));
}

inline std::string display(double x) {
  std::string s;
  append_display(s, x);
  return s;
}

inline std::string debug(double x) {
  std::string s;
  append_debug(s, x);
  return s;
}

inline std::string fixed(double x, int decimals) {
  std::string s;
  append_fixed(s, x, decimals);
  return s;
}

/// Debugging form of a text: between double quotes, with `"`, `\`, newline, carriage return, tab
/// and NUL escaped as \" \\ \n \r \t \0 and any other control character as \u{hex}.
inline void append_debug_text(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xf]);
          out.push_back('}');
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // C1 control characters (U+0080 … U+009F) are control characters too.
          const auto c1 = static_cast<unsigned char>(text[i + 1]);
          out += "\\u{";
          out.push_back(hex[c1 >> 4]);
          out.push_back(hex[c1 & 0xf]);
          out.push_back('}');
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

namespace detail {

inline void cat_one(std::string& out, std::string_view s) { out += s; }
inline void cat_one(std::string& out, const char* s) { out += s; }
inline void cat_one(std::string& out, const std::string& s) { out += s; }
inline void cat_one(std::string& out, char c) { out.push_back(c); }
inline void cat_one(std::string& out, double x) { append_display(out, x); }
template <std::integral I>
requires(!std::same_as<I, char> && !std::same_as<I, bool>) inline void cat_one(std::string& out,
                                                                               I v) {
  if constexpr (std::is_signed_v<I>) {
    append_i64(out, static_cast<std::int64_t>(v));
  } else {
    append_u64(out, static_cast<std::uint64_t>(v));
  }
}

}  // namespace detail

/// Concatenates texts, characters, integers (decimal) and doubles (display form).
template <typename... Args>
std::string cat(const Args&... args) {
  std::string out;
  (detail::cat_one(out, args), ...);
  return out;
}

}  // namespace kelvo::base
