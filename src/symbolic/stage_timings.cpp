// Recording stage times into a shared list and turning a finished list into its report.
#include "symbolic/stage_timings.hpp"

#include "base/format.hpp"

namespace kelvo {

// Each stage's time runs from its start reading to the moment of recording and is appended under
// the list's mutex. The report builder takes no lock itself, so it reads a snapshot or a list the
// caller has locked. It turns the times into shares of a total that is set separately from them.
std::uint64_t elapsed_us(MonotonicTime start) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic_now() - start);
  const std::int64_t count = ns.count();
  // Leaving here keeps a negative count from wrapping to a huge value in the unsigned cast.
  if (count <= 0) return 0;
  const auto total = static_cast<std::uint64_t>(count);
  constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
  constexpr std::uint64_t kUsPerSecond = 1'000'000;
  constexpr std::uint64_t kNsPerUs = 1'000;
  // For 2,345,678,901 ns this gives 2,000,000 + 345,678 = 2,345,678 us.
  return total / kNsPerSecond * kUsPerSecond + total % kNsPerSecond / kNsPerUs;
}

StageList StageTimings::snapshot() {
  const std::lock_guard<std::mutex> guard(mutex);
  return list;
}

void record_stage_into(StageTimings& list, std::string_view label, MonotonicTime start) {
  const std::uint64_t us = elapsed_us(start);
  const std::lock_guard<std::mutex> guard(list.mutex);
  list.list.stages.push_back(StageTime{label, us});
}

SymbolicProfileReport build_symbolic_profile_report(const StageList& list) {
  constexpr double kPercent = 100.0;
  SymbolicProfileReport report;
  report.total_us = list.total_us;
  std::uint64_t accounted = 0;
  for (const StageTime& stage : list.stages) accounted += stage.us;  // modulo 2^64 by design
  report.accounted_us = accounted;
  // A total of 0 means none was set, so the stages are not compared with it.
  if (list.total_us != 0 && accounted > list.total_us) {
    report.validation_warnings.push_back(
        base::cat("stage sum (", accounted, ") exceeds total (", list.total_us, ")"));
  }
  const auto total = static_cast<double>(list.total_us);
  report.stages.reserve(list.stages.size());
  for (const StageTime& stage : list.stages) {
    const double pct = list.total_us == 0 ? 0.0 : static_cast<double>(stage.us) * kPercent / total;
    report.stages.push_back(StagePct{std::string(stage.label), stage.us, pct});
  }
  if (list.total_us != 0) {
    // Clamped at 0 because the unsigned difference would wrap: with a total of 200, stages summing
    // to 150 leave 25 percent, and 250 leaves 0.
    const std::uint64_t uncovered = accounted < list.total_us ? list.total_us - accounted : 0;
    report.overhead_pct = static_cast<double>(uncovered) * kPercent / total;
  }
  return report;
}

}  // namespace kelvo
