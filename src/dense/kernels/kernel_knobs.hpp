// The five environment knobs that tune or trace the dense frontal kernels.
//
// Each knob is read from the environment at its first use only, through a one-time guard, and the
// process keeps that value until it ends: setting the variable later changes nothing. A knob that
// is never used is never read and never warns. Count values go through the shared knob readers
// (knobs.hpp), which print the warning for a rejected value; the switches never warn.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

namespace kelvo {

/// A knob's storage: the one-time guard and the value it stores.
template <typename T>
struct KnobStorage {
  std::once_flag guard;
  T value{};
};

/// KELVO_PACKED_SIMD (default on): off keeps the packed-tile kernel from ever running.
bool packed_simd_enabled();
/// KELVO_PACKED_SCHUR (default on): on sends the trailing update after each panel through the
/// packed Schur update; off updates the trailing columns one by one.
bool packed_schur_enabled();
/// KELVO_PACKED_SIMD_MIN_WORK (default 1024, 0 allowed): least n_elim × rows × columns for which
/// the packed-tile kernel runs.
std::uint64_t packed_simd_min_work();
/// KELVO_INTRAFRONT_MIN_AREA (default 32768, must be > 0): least trailing rows × panel pivots for
/// which a trailing update is split into parallel column chunks (an update of at least 512
/// trailing columns is split whatever its pivots).
std::uint64_t intrafront_min_area();
/// KELVO_TRACE_SUPERNODE (default off): on prints one trace line per supernode.
bool trace_supernode_enabled();

/// The initialisers, each run once through its knob's guard.
void init_packed_simd_knob(KnobStorage<bool>& storage);
void init_packed_schur_knob(KnobStorage<bool>& storage);
void init_trace_supernode_knob(KnobStorage<bool>& storage);
void init_packed_simd_min_work_knob(KnobStorage<std::uint64_t>& storage);
void init_intrafront_min_area_knob(KnobStorage<std::uint64_t>& storage);

/// The switch grammars on the variable's text; `nullptr` means unset. Text that is not valid UTF-8
/// counts as unset. Default-on: only exactly "0", "no", "off", "false" mean off. Default-off: the
/// empty string and exactly "0", "off", "false" mean off, everything else on.
bool parse_default_on_switch(const char* text) noexcept;
bool parse_default_off_switch(const char* text) noexcept;

/// Whether `text` is well-formed UTF-8 (base::is_valid_utf8, kept here for existing callers).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace kelvo
