// Locale-free text to numbers with exact grammars.
//
// std::from_chars does the digit work (correctly rounded, ties to even) but its grammar is not
// ours: it refuses a leading '+', accepts "nan(abc)", stops early on "0x10" or "1_000" and, on
// overflow or underflow, leaves the value untouched. The functions here check the whole token
// against the library's grammar first and give out-of-range literals their limit values.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/text.hpp"

namespace kelvo::base {

namespace detail {

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace detail

/// An unsigned integer of type U: an optional leading '+', then one or more decimal digits whose
/// value fits in U. Nothing else (no '-', point, exponent or blank). U may be unsigned __int128.
template <typename U>
std::optional<U> parse_unsigned(std::string_view s) noexcept {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '+') ++i;
  if (i == s.size()) return std::nullopt;
  U v = 0;
  for (; i < s.size(); ++i) {
    if (!detail::is_digit(s[i])) return std::nullopt;
    const U digit = static_cast<U>(s[i] - '0');
    if (__builtin_mul_overflow(v, U{10}, &v) || __builtin_add_overflow(v, digit, &v)) {
      return std::nullopt;
    }
  }
  return v;
}

/// A decimal floating-point literal: an optional sign, then either one of the words inf,
/// infinity, nan in any letter case, or digits with an optional point and at least one digit on
/// one side of it, optionally followed by e or E, an optional sign and at least one digit. The
/// whole text must match. The result is the nearest double (ties to even); a magnitude beyond the
/// double range is infinite, a tiny one zero or subnormal.
inline std::optional<double> parse_decimal(std::string_view s) noexcept {
  using detail::is_digit;
  const char* p = s.data();
  const char* const end = p + s.size();
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  if (p == end) return std::nullopt;
  const char* const body = p;
  if (!is_digit(*p) && *p != '.') {
    const std::string_view word(p, static_cast<std::size_t>(end - p));
    if (equals_ascii_ignore_case(word, "inf") || equals_ascii_ignore_case(word, "infinity")) {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
    if (equals_ascii_ignore_case(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }

  // Mantissa. `lead_exp10` is the decimal exponent of its first non-zero digit, which tells an
  // overflow from an underflow when from_chars reports a result out of range.
  const char* const int_begin = p;
  while (p < end && is_digit(*p)) ++p;
  const char* const int_end = p;
  const char* frac_begin = p;
  if (p < end && *p == '.') frac_begin = ++p;
  while (p < end && is_digit(*p)) ++p;
  const char* const frac_end = p;
  if (int_end == int_begin && frac_end == frac_begin) return std::nullopt;
  std::int64_t lead_exp10 = 0;
  bool non_zero = false;
  for (const char* q = int_begin; q < int_end && !non_zero; ++q) {
    if (*q != '0') {
      non_zero = true;
      lead_exp10 = int_end - q - 1;
    }
  }
  for (const char* q = frac_begin; q < frac_end && !non_zero; ++q) {
    if (*q != '0') {
      non_zero = true;
      lead_exp10 = -(q - frac_begin) - 1;
    }
  }

  // Exponent, saturated far beyond any double's range.
  constexpr std::int64_t kExpCap = 1'000'000'000;
  std::int64_t exp10 = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
      exp_negative = *p == '-';
      ++p;
    }
    if (p == end || !is_digit(*p)) return std::nullopt;
    for (; p < end && is_digit(*p); ++p) {
      if (exp10 < kExpCap) exp10 = exp10 * 10 + (*p - '0');
    }
    if (exp_negative) exp10 = -exp10;
  }
  if (p != end) return std::nullopt;

  double value = 0.0;
  const auto res = std::from_chars(body, end, value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    value = non_zero && lead_exp10 + exp10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != end) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace kelvo::base
