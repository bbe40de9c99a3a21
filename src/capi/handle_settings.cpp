// Environment readers of the C handle. The boolean switches compare the raw text exactly (no
// trimming, case sensitive); only the scaling name ignores ASCII case. Real values go through the
// library's knob readers, which warn once per variable and value; the unrecognised scaling name
// warns at every handle creation, since a host creating many handles should keep seeing it.
#include "capi/handle_settings.hpp"

#include <array>
#include <cstdlib>

#include "base/format.hpp"
#include "base/stderr.hpp"
#include "base/text.hpp"
#include "knobs.hpp"

namespace kelvo::capi {

namespace {

/// The pivot threshold when KELVO_PIVTOL is unset or rejected.
constexpr double kDefaultPivotThreshold = 1e-8;
/// β of the automatic cascade break when KELVO_AUTO_CB_BETA is unset or rejected.
constexpr double kDefaultAutoCascadeBeta = 0.05;
/// The fixed cascade break a handle configures when KELVO_CASCADE_BREAK is on.
constexpr double kCascadeBreakRatio = 0.5;
constexpr double kCascadeBreakEps = 1e-10;

constexpr std::array<std::string_view, 4> kOnWords = {"1", "on", "yes", "true"};
constexpr std::array<std::string_view, 4> kOffWords = {"0", "no", "off", "false"};

/// The variable's text, or none when it is unset or not valid UTF-8.
std::optional<std::string_view> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  const std::string_view text(raw);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

template <std::size_t N>
bool is_one_of(std::optional<std::string_view> text, const std::array<std::string_view, N>& words) {
  if (!text) return false;
  for (const std::string_view w : words) {
    if (*text == w) return true;
  }
  return false;
}

bool switch_on(const char* name) { return is_one_of(env_text(name), kOnWords); }

/// KELVO_SCALING: a known name in any ASCII case, else `Auto` (with a warning for a text that is
/// neither empty nor invalid).
ScalingStrategy read_scaling() {
  using Kind = ScalingStrategy::Kind;
  const auto text = env_text("KELVO_SCALING");
  if (!text || text->empty()) return ScalingStrategy::of(Kind::Auto);
  struct Name {
    std::string_view name;
    Kind kind;
  };
  constexpr std::array<Name, 5> kNames = {{{"mc64", Kind::Mc64Symmetric},
                                           {"auto", Kind::Auto},
                                           {"adaptive", Kind::Auto},
                                           {"infnorm", Kind::InfNorm},
                                           {"identity", Kind::Identity}}};
  for (const Name& n : kNames) {
    if (base::equals_ascii_ignore_case(*text, n.name)) return ScalingStrategy::of(n.kind);
  }
  base::write_stderr(base::cat("warning: KELVO_SCALING=\"", *text,
                               "\" not recognized; falling back to default\n"));
  return ScalingStrategy::of(Kind::Auto);
}

std::optional<bool> read_parallel() {
  const auto text = env_text("KELVO_PARALLEL");
  if (is_one_of(text, kOnWords)) return true;
  if (is_one_of(text, kOffWords)) return false;
  return std::nullopt;
}

}  // namespace

HandleSettings read_handle_settings() {
  HandleSettings s;
  s.cascade_break_on = switch_on("KELVO_CASCADE_BREAK");
  s.options.scaling = read_scaling();
  s.options.pivot_threshold =
      env_f64_nonneg("KELVO_PIVTOL", ">= 0").value_or(kDefaultPivotThreshold);
  s.options.static_pivot_rel = env_f64_positive("KELVO_STATIC_PIVOT", "> 0");
  s.options.partial_singular_warning = switch_on("KELVO_WARN_PARTIAL_SINGULAR");
  if (s.cascade_break_on) {
    s.options.cascade_break_ratio = kCascadeBreakRatio;
    s.options.cascade_break_eps = kCascadeBreakEps;
  } else {
    const double beta =
        env_f64_nonneg("KELVO_AUTO_CB_BETA", ">= 0").value_or(kDefaultAutoCascadeBeta);
    if (beta > 0.0) s.auto_cascade_break = beta;
  }
  s.parallel = read_parallel();
  return s;
}

bool factor_trace_on() {
  const auto text = env_text("KELVO_FACTOR_TRACE");
  return text && (*text == "1" || *text == "on");
}

bool refinement_on() { return !is_one_of(env_text("KELVO_REFINE"), kOffWords); }

std::string factor_trace_line(std::uint64_t n, std::uint64_t nnz, double millis,
                              std::uint64_t supernodes, std::uint64_t sum_delayed,
                              std::uint64_t max_delayed, std::string_view status) {
  return base::cat("[kelvo factor] n=", n, " nnz=", nnz, " ", base::fixed(millis, 1),
                   " ms snodes=", supernodes, " sum_delayed=", sum_delayed,
                   " max_delayed=", max_delayed, " status=", status, "\n");
}

}  // namespace kelvo::capi
