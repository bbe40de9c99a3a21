// Environment knob readers: grammar, requirement tests and the warn-once registry.
//
// A knob's text is looked up anew on every call, checked for UTF-8, trimmed of Unicode white
// space and parsed; a rejected or clamped value prints one warning line, at most once per
// (variable, raw value) per process. Nothing here fails toward the caller.
#include "knobs.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include "base/format.hpp"
#include "base/parse.hpp"
#include "base/stderr.hpp"
#include "base/text.hpp"

namespace kelvo {

namespace {

constexpr std::string_view kEmpty = "is empty";
constexpr std::string_view kNotANumber = "is not a number";
constexpr std::string_view kNotFinite = "is not a finite number";
constexpr std::string_view kNegativeCount = "is negative, and this knob counts work";
constexpr std::string_view kClamped = "is larger than this knob can hold; clamped to its maximum";
constexpr std::string_view kFallback = "; falling back to the built-in default";

KnobOutcome value_outcome(double real) {
  KnobOutcome o;
  o.kind = KnobOutcome::Kind::Value;
  o.real = real;
  return o;
}

KnobOutcome count_outcome(KnobCount count, KnobOutcome::Kind kind) {
  KnobOutcome o;
  o.kind = kind;
  o.count = count;
  return o;
}

KnobOutcome rejected(std::string_view reason) {
  KnobOutcome o;
  o.kind = KnobOutcome::Kind::Rejected;
  o.reason = reason;
  return o;
}

/// The raw text of a set variable, or nothing when it is unset or not valid UTF-8.
std::optional<std::string_view> raw_env(std::string_view name) {
  const std::string key(name);
  const char* raw = std::getenv(key.c_str());
  if (raw == nullptr) return std::nullopt;
  const std::string_view text(raw);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

/// Rounds half away from zero a finite value >= 0 and converts it to a count, or clamps it to
/// `maximum` when it reaches the maximum's double.
KnobOutcome count_from_real(double x, KnobCount maximum) {
  const double rounded = std::round(x);
  if (rounded >= static_cast<double>(maximum)) {
    return count_outcome(maximum, KnobOutcome::Kind::Clamped);
  }
  // rounded < double(maximum) <= 2^128, so the conversion is in range.
  return count_outcome(static_cast<KnobCount>(rounded), KnobOutcome::Kind::Value);
}

void warn_fallback(std::string_view name, std::string_view raw, std::string_view reason) {
  warn_knob_once(name, raw, base::cat(reason, kFallback));
}

void warn_requirement(std::string_view name, std::string_view raw, std::string_view requirement) {
  warn_knob_once(name, raw, base::cat("must be ", requirement, kFallback));
}

}  // namespace

KnobOutcome parse_f64_knob(std::string_view text) {
  const std::string_view t = base::trim_white_space(text);
  if (t.empty()) return rejected(kEmpty);
  const std::optional<double> v = base::parse_decimal(t);
  if (!v) return rejected(kNotANumber);
  if (!std::isfinite(*v)) return rejected(kNotFinite);
  return value_outcome(*v);
}

KnobOutcome parse_count_knob(std::string_view text, KnobCount maximum) {
  const std::string_view t = base::trim_white_space(text);
  if (t.empty()) return rejected(kEmpty);
  // Integer form first: exact up to 2^128-1, whatever a double could hold.
  if (const auto v = base::parse_unsigned<KnobCount>(t)) {
    return *v <= maximum ? count_outcome(*v, KnobOutcome::Kind::Value)
                         : count_outcome(maximum, KnobOutcome::Kind::Clamped);
  }
  const std::optional<double> x = base::parse_decimal(t);
  if (!x) return rejected(kNotANumber);
  if (std::isnan(*x)) return rejected(kNotFinite);
  if (std::isinf(*x)) {
    return *x > 0 ? count_outcome(maximum, KnobOutcome::Kind::Clamped) : rejected(kNotFinite);
  }
  if (*x >= 0.0) return count_from_real(*x, maximum);  // -0.0 included
  return rejected(kNegativeCount);
}

std::optional<double> knob_f64_outcome(std::string_view name, std::string_view raw,
                                       const KnobOutcome& outcome) {
  if (outcome.kind == KnobOutcome::Kind::Rejected) {
    warn_fallback(name, raw, outcome.reason);
    return std::nullopt;
  }
  return outcome.real;
}

std::optional<KnobCount> knob_count_outcome(std::string_view name, std::string_view raw,
                                            const KnobOutcome& outcome) {
  switch (outcome.kind) {
    case KnobOutcome::Kind::Value: return outcome.count;
    case KnobOutcome::Kind::Clamped: warn_knob_once(name, raw, kClamped); return outcome.count;
    case KnobOutcome::Kind::Rejected: warn_fallback(name, raw, outcome.reason); return std::nullopt;
  }
  return std::nullopt;
}

std::optional<KnobF64> env_f64(std::string_view name) {
  const auto raw = raw_env(name);
  if (!raw) return std::nullopt;
  const auto v = knob_f64_outcome(name, *raw, parse_f64_knob(*raw));
  if (!v) return std::nullopt;
  return KnobF64{std::string(*raw), *v};
}

std::optional<double> env_f64_nonneg(std::string_view name, std::string_view requirement) {
  const auto knob = env_f64(name);
  if (!knob) return std::nullopt;
  if (knob->value >= 0.0) return knob->value;  // -0.0 compares equal to 0 and is accepted
  warn_requirement(name, knob->raw, requirement);
  return std::nullopt;
}

std::optional<double> env_f64_positive(std::string_view name, std::string_view requirement) {
  const auto knob = env_f64(name);
  if (!knob) return std::nullopt;
  if (knob->value > 0.0) return knob->value;
  warn_requirement(name, knob->raw, requirement);
  return std::nullopt;
}

std::optional<KnobCountValue> env_count(std::string_view name, KnobCount maximum) {
  const auto raw = raw_env(name);
  if (!raw) return std::nullopt;
  const auto v = knob_count_outcome(name, *raw, parse_count_knob(*raw, maximum));
  if (!v) return std::nullopt;
  return KnobCountValue{std::string(*raw), *v};
}

std::optional<std::uint64_t> env_count_positive(std::string_view name,
                                                std::string_view requirement) {
  const auto knob = env_count(name, kKnobCountMax);
  if (!knob) return std::nullopt;
  if (knob->value == 0) {
    warn_requirement(name, knob->raw, requirement);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(knob->value);
}

void warn_knob_once(std::string_view name, std::string_view raw, std::string_view reason) {
  // The registry is created at the first warning of the process (a function-local static is
  // initialised exactly once, whichever thread comes first) and only ever grows. A C++ mutex
  // cannot be poisoned; the one way the test-and-insert can fail is an allocation failure, and
  // then the warning is printed and nothing is recorded.
  struct Registry {
    std::mutex lock;
    std::set<std::pair<std::string, std::string>> seen;
  };
  static Registry registry;
  bool first = true;
  try {
    const std::lock_guard guard(registry.lock);
    first = registry.seen.emplace(std::string(name), std::string(raw)).second;
  } catch (const std::bad_alloc&) {
    first = true;
  }
  if (!first) return;
  base::write_stderr(base::cat("warning: ", name, "=\"", raw, "\" ", reason, "\n"));
}

}  // namespace kelvo
