/*
 * Runs hand-built profiles through build_profile_report and checks front-size buckets, time totals
 * and the warning raised when the timed parts add up to more than the total.
 */
#include "numeric/profile.hpp"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(ProfileReport, EmptyProfile) {
  const ProfileReport r = build_profile_report(NumericProfile{});
  ASSERT_EQ(r.buckets.size(), 6u);
  const char* labels[] = {"<=8", "9-16", "17-32", "33-64", "65-128", ">128"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(r.buckets[i].range, labels[i]);
    EXPECT_EQ(r.buckets[i].count, 0u);
    EXPECT_EQ(r.buckets[i].avg_ns, 0.0);
    EXPECT_EQ(r.buckets[i].pct_of_total, 0.0);
  }
  EXPECT_TRUE(r.validation_warnings.empty());
  EXPECT_EQ(r.loop_ns, 0u);
  EXPECT_EQ(r.overhead_pct, 0.0);
}

TEST(ProfileReport, BucketsAndOverrunWarning) {
  NumericProfile p;
  // Sizes sit on both sides of the bucket bounds: 8 closes the first bucket, 9 and 16 share the
  // second, 17 opens the third, 33-64 stays empty, 128 and 129 separate the last two.
  const std::uint64_t rows[] = {8, 9, 16, 17, 128, 129};
  for (std::uint64_t i = 0; i < 6; ++i) p.timings.push_back({i, rows[i], 1, i == 0 ? 1u : 0u});
  // Totals are in microseconds, timings in nanoseconds: 1 + 5000 + 5000 = 10001 overruns 10000 by
  // the single nanosecond of supernode 0.
  p.total_us = 10;
  p.prologue_us = 5;
  p.epilogue_us = 5;
  const ProfileReport r = build_profile_report(p);
  const std::uint64_t counts[] = {1, 2, 1, 0, 1, 1};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(r.buckets[i].count, counts[i]) << i;
  EXPECT_EQ(r.loop_ns, 1u);
  EXPECT_EQ(r.buckets[0].pct_of_total, 100.0);
  EXPECT_EQ(r.n_supernodes, 6u);
  ASSERT_EQ(r.validation_warnings.size(), 1u);
  EXPECT_EQ(r.validation_warnings[0], "loop+prologue+epilogue (10001 ns) exceeds total (10000 ns)");
  EXPECT_EQ(r.overhead_pct, 100.0);

  // A zero total gives no warning, although the parts still exceed it.
  p.total_us = 0;
  EXPECT_TRUE(build_profile_report(p).validation_warnings.empty());
}

}  // namespace
}  // namespace kelvo
