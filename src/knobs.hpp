// Readers of numeric tuning knobs taken from environment variables.
//
// One grammar for real values, one for counts, a requirement test chosen by the caller, and one
// warning line on standard error per rejected or clamped value, printed at most once per
// (variable, raw value) in the life of the process. An unset or rejected knob yields nothing and
// the caller uses its built-in default. The readers keep no value: each call reads the
// environment anew; a caller that wants a knob read once per process caches the result itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

__extension__ typedef unsigned __int128 KnobCount;

/// The largest count every caller accepts: 2^64-1.
inline constexpr KnobCount kKnobCountMax = static_cast<KnobCount>(UINT64_MAX);

/// The outcome of parsing a knob's text.
struct KnobOutcome {
  enum class Kind : std::uint8_t { Value, Clamped, Rejected };
  Kind kind = Kind::Rejected;
  /// Value or Clamped: the count (parse_count_knob) or the real (parse_f64_knob, in `real`).
  KnobCount count = 0;
  double real = 0.0;
  /// Rejected: the reason ("is empty", "is not a number", ...).
  std::string reason;
};

/// A knob's raw text (exactly as set, untrimmed) with its parsed value.
struct KnobF64 {
  std::string raw;
  double value = 0.0;
};
struct KnobCountValue {
  std::string raw;
  KnobCount value = 0;
};

/// Parses a real knob's (untrimmed) text: trims Unicode white space, then the decimal grammar;
/// rejects an empty text, a text outside the grammar and a non-finite value.
KnobOutcome parse_f64_knob(std::string_view text);
/// Parses a count knob's (untrimmed) text with maximum `maximum`: the integer form exactly (up to
/// 2^128-1), else the real grammar rounded half away from zero; clamps to the maximum.
KnobOutcome parse_count_knob(std::string_view text, KnobCount maximum);

/// Returns the value of an outcome of a real knob, or prints the warning it calls for.
std::optional<double> knob_f64_outcome(std::string_view name, std::string_view raw,
                                       const KnobOutcome& outcome);
/// Returns the value of an outcome of a count knob (the maximum when clamped, with a warning), or
/// prints the warning of a rejection and returns nothing.
std::optional<KnobCount> knob_count_outcome(std::string_view name, std::string_view raw,
                                            const KnobOutcome& outcome);

std::optional<KnobF64> env_f64(std::string_view name);
std::optional<double> env_f64_nonneg(std::string_view name, std::string_view requirement);
std::optional<double> env_f64_positive(std::string_view name, std::string_view requirement);
std::optional<KnobCountValue> env_count(std::string_view name, KnobCount maximum);
std::optional<std::uint64_t> env_count_positive(std::string_view name,
                                                std::string_view requirement);

/// "warning: NAME="RAW" REASON\n" on standard error, unless this (name, raw) pair was warned
/// about before in this process.
void warn_knob_once(std::string_view name, std::string_view raw, std::string_view reason);

}  // namespace kelvo
