/*
 * Checks how timed stages become a profile report and how they are appended to a shared list. The
 * report test uses hand-built microsecond values, so percentages compare exactly; the recording
 * test reads the real clock and can only bound a duration from below.
 */
#include "symbolic/stage_timings.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kelvo {
namespace {

TEST(SymbolicProfileReport, Cases) {
  struct Case {
    const char* name;
    std::vector<StageTime> stages;
    std::uint64_t total_us;
    std::vector<double> pct;
    std::uint64_t accounted;
    double overhead;
    std::vector<std::string> warnings;
  };
  // A zero total gives zero percentages and no warning, even with 80 us accounted. At 120 us
  // against 100, the overhead stops at 0 instead of reaching -20.
  const Case cases[] = {
      {"total never set", {{"a", 30}, {"b", 50}}, 0, {0.0, 0.0}, 80, 0.0, {}},
      {"stages inside the total", {{"a", 30}, {"b", 50}}, 100, {30.0, 50.0}, 80, 20.0, {}},
      {"stages beyond the total",
       {{"a", 70}, {"b", 50}},
       100,
       {70.0, 50.0},
       120,
       0.0,
       {"stage sum (120) exceeds total (100)"}},
      {"no stages", {}, 100, {}, 0, 100.0, {}},
  };
  for (const Case& c : cases) {
    const SymbolicProfileReport r = build_symbolic_profile_report(StageList{c.stages, c.total_us});
    EXPECT_EQ(r.total_us, c.total_us) << c.name;
    EXPECT_EQ(r.accounted_us, c.accounted) << c.name;
    EXPECT_EQ(r.overhead_pct, c.overhead) << c.name;
    EXPECT_EQ(r.validation_warnings, c.warnings) << c.name;
    // Fatal on mismatch, because the loop below indexes the report by the input's stage count.
    ASSERT_EQ(r.stages.size(), c.stages.size()) << c.name;
    for (std::size_t i = 0; i < c.stages.size(); ++i) {
      EXPECT_EQ(r.stages[i].name, c.stages[i].label);
      EXPECT_EQ(r.stages[i].us, c.stages[i].us);
      EXPECT_EQ(r.stages[i].pct_of_total, c.pct[i]) << c.name;
    }
  }
}

TEST(RecordStage, AppendsInOrderAndIgnoresAMissingList) {
  record_stage(nullptr, "nothing", monotonic_now());  // no list: nothing happens
  auto list = std::make_shared<StageTimings>();
  const MonotonicTime start = monotonic_now();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  record_stage(list, "first", start);
  record_stage(list, "second", monotonic_now());
  const StageList got = list->snapshot();
  ASSERT_EQ(got.stages.size(), 2u);
  EXPECT_EQ(got.stages[0].label, "first");
  // The 2 ms sleep may overrun, so 2000 us is only a floor.
  EXPECT_GE(got.stages[0].us, 2000u);
  EXPECT_EQ(got.stages[1].label, "second");
  // Recording stages leaves the total untouched.
  EXPECT_EQ(got.total_us, 0u);
}

}  // namespace
}  // namespace kelvo
