// Stage timings of a profiled symbolic analysis and the report built from them.
//
// A caller that profiles creates a `StageTimings` list and hands it, shared, to the analysis; the
// analysis appends one (label, whole microseconds) pair per stage and finally sets the total. The
// list sits behind a mutex because the caller may read it from another thread. A C++ mutex cannot
// be poisoned: a stop thrown while it is held unwinds through the lock guard and releases it, so
// the "poisoned list" branches of the design cannot occur here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

/// A reading of the monotonic clock.
using MonotonicTime = std::chrono::steady_clock::time_point;

inline MonotonicTime monotonic_now() noexcept { return std::chrono::steady_clock::now(); }

/// Whole microseconds elapsed since `start`: whole seconds × 10⁶ plus the sub-second nanoseconds
/// divided by 1000, truncated.
std::uint64_t elapsed_us(MonotonicTime start) noexcept;

/// One recorded stage.
struct StageTime {
  /// A fixed text naming the stage (a string literal: it outlives every list).
  std::string_view label;
  /// The stage's duration in whole microseconds.
  std::uint64_t us = 0;
};

/// The contents of a stage list.
struct StageList {
  /// In recording order.
  std::vector<StageTime> stages;
  /// The whole analysis in whole microseconds; 0 until the analysis sets it.
  std::uint64_t total_us = 0;
};

/// The lock-guarded list shared (through std::shared_ptr) by the caller that created it and every
/// analysis recording into it. Hold `mutex` for every access to `list`; when two lists are locked
/// at once, the analysis's own list is locked first and the caller's second.
struct StageTimings {
  std::mutex mutex;
  StageList list;

  /// A copy of the contents, taken under the lock.
  StageList snapshot();
};

/// Appends (label, elapsed_us(start)) to `list`. The time is taken before the lock.
void record_stage_into(StageTimings& list, std::string_view label, MonotonicTime start);

/// Appends (label, elapsed_us(start)) to `list`; does nothing without a list. The check is inline:
/// an analysis that does not profile passes here some fifteen times, a noticeable share of the
/// whole run on the smallest matrices if each were a call.
inline void record_stage(const std::shared_ptr<StageTimings>& list, std::string_view label,
                         MonotonicTime start) {
  if (list) record_stage_into(*list, label, start);
}

struct StagePct {
  /// The stage label.
  std::string name;
  /// Its duration in whole microseconds.
  std::uint64_t us = 0;
  /// us × 100 / total_us, or 0.0 when the total is 0.
  double pct_of_total = 0.0;
};

struct SymbolicProfileReport {
  /// One per recorded stage, in recording order.
  std::vector<StagePct> stages;
  /// Consistency warnings: empty, or "stage sum (A) exceeds total (T)".
  std::vector<std::string> validation_warnings;
  /// The list's total in whole microseconds.
  std::uint64_t total_us = 0;
  /// The sum of the stages' microseconds (modulo 2^64).
  std::uint64_t accounted_us = 0;
  /// The share of the total not covered by stages, in percent; 0.0 when the total is 0.
  double overhead_pct = 0.0;
};

/// The report of a finished list. The caller holds the list's lock while it runs (or passes a
/// snapshot).
SymbolicProfileReport build_symbolic_profile_report(const StageList& list);

}  // namespace kelvo
