// The dense-kernel knobs: each read from the environment once per process, at its first use.
//
// A knob's value lives in a `KnobStorage` whose once-flag guards the initialiser; concurrent first
// readers wait for it, later readers pay one check of the flag and one load.
#include "dense/kernels/kernel_knobs.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/text.hpp"
#include "knobs.hpp"

namespace kelvo {
namespace {

constexpr std::uint64_t kDefaultPackedSimdMinWork = 1024;
constexpr std::uint64_t kDefaultIntrafrontMinArea = 32768;

KnobStorage<bool> g_packed_simd;
KnobStorage<bool> g_packed_schur;
KnobStorage<bool> g_trace_supernode;
KnobStorage<std::uint64_t> g_packed_simd_min_work;
KnobStorage<std::uint64_t> g_intrafront_min_area;

// The variable's text, or nullptr when it is unset or not valid UTF-8 (both read as unset).
const char* switch_text(const char* name) noexcept {
  const char* text = std::getenv(name);
  if (text == nullptr || !is_valid_utf8(text)) return nullptr;
  return text;
}

bool text_is_one_of(const char* text, std::initializer_list<const char*> words) noexcept {
  for (const char* w : words) {
    if (std::strcmp(text, w) == 0) return true;
  }
  return false;
}

template <typename T, typename Init>
T read_knob(KnobStorage<T>& storage, Init init) {
  std::call_once(storage.guard, init, storage);
  return storage.value;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept { return base::is_valid_utf8(text); }

bool parse_default_on_switch(const char* text) noexcept {
  if (text == nullptr) return true;
  return !text_is_one_of(text, {"0", "no", "off", "false"});
}

bool parse_default_off_switch(const char* text) noexcept {
  if (text == nullptr) return false;
  return !text_is_one_of(text, {"", "0", "off", "false"});
}

void init_packed_simd_knob(KnobStorage<bool>& storage) {
  storage.value = parse_default_on_switch(switch_text("KELVO_PACKED_SIMD"));
}

void init_packed_schur_knob(KnobStorage<bool>& storage) {
  storage.value = parse_default_on_switch(switch_text("KELVO_PACKED_SCHUR"));
}

void init_trace_supernode_knob(KnobStorage<bool>& storage) {
  storage.value = parse_default_off_switch(switch_text("KELVO_TRACE_SUPERNODE"));
}

void init_packed_simd_min_work_knob(KnobStorage<std::uint64_t>& storage) {
  const std::optional<KnobCountValue> knob = env_count("KELVO_PACKED_SIMD_MIN_WORK", kKnobCountMax);
  // The reader clamps to 2^64-1, so the count fits.
  storage.value = knob ? static_cast<std::uint64_t>(knob->value) : kDefaultPackedSimdMinWork;
}

void init_intrafront_min_area_knob(KnobStorage<std::uint64_t>& storage) {
  storage.value =
      env_count_positive("KELVO_INTRAFRONT_MIN_AREA", "> 0").value_or(kDefaultIntrafrontMinArea);
}

bool packed_simd_enabled() { return read_knob(g_packed_simd, init_packed_simd_knob); }
bool packed_schur_enabled() { return read_knob(g_packed_schur, init_packed_schur_knob); }
bool trace_supernode_enabled() { return read_knob(g_trace_supernode, init_trace_supernode_knob); }
std::uint64_t packed_simd_min_work() {
  return read_knob(g_packed_simd_min_work, init_packed_simd_min_work_knob);
}
std::uint64_t intrafront_min_area() {
  return read_knob(g_intrafront_min_area, init_intrafront_min_area_knob);
}

}  // namespace kelvo
