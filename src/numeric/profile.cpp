/*
 * Turns the raw timings of one factorization into a report that groups supernodes by their row
 * count. One pass fills the groups, and their sums then give the loop time. That total must be
 * complete before the overrun check and the shares use it. A zero divisor skips its division and
 * leaves the figure at its initial value.
 */
#include "numeric/profile.hpp"

#include <array>

#include "base/format.hpp"
#include "base/saturate.hpp"

namespace kelvo {

namespace {

struct BucketBound {
  const char* label;
  std::uint64_t max_rows;  ///< the largest nrow the bucket takes
};
// Bounds must ascend, and the last one admits any nrow, so the scan in bucket_of ends inside the
// array.
constexpr std::array<BucketBound, 6> kBuckets{{{"<=8", 8},
                                               {"9-16", 16},
                                               {"17-32", 32},
                                               {"33-64", 64},
                                               {"65-128", 128},
                                               {">128", UINT64_MAX}}};
constexpr std::uint64_t kNsPerUs = 1000;

// For nrow 40 the scan passes 8, 16 and 32 and stops at 64, giving index 3.
std::size_t bucket_of(std::uint64_t nrow) {
  std::size_t b = 0;
  while (nrow > kBuckets[b].max_rows) ++b;
  return b;
}

/// Appends a warning when the parts of the call account for more time than the whole call took.
void check_overrun(const NumericProfile& p, std::uint64_t loop_ns, ProfileReport& report) {
  std::uint64_t total_ns = 0;
  // A zero total, or one that overflows 64 bits in nanoseconds, gives nothing to compare against.
  if (p.total_us == 0 || __builtin_mul_overflow(p.total_us, kNsPerUs, &total_ns)) return;
  // Saturating keeps a huge sum above total_ns, where wrapping could hide the overrun.
  std::uint64_t accounted = base::saturating_mul(p.prologue_us, kNsPerUs);
  accounted = base::saturating_add(accounted, loop_ns);
  accounted = base::saturating_add(accounted, base::saturating_mul(p.epilogue_us, kNsPerUs));
  if (accounted > total_ns) {
    report.validation_warnings.push_back(
        base::cat("loop+prologue+epilogue (", accounted, " ns) exceeds total (", total_ns, " ns)"));
  }
}

}  // namespace

ProfileReport build_profile_report(const NumericProfile& profile) {
  ProfileReport report;
  report.buckets.reserve(kBuckets.size());
  for (const auto& b : kBuckets) report.buckets.push_back(BucketStats{b.label, 0, 0, 0.0, 0.0});
  for (const SupernodeTiming& t : profile.timings) {
    BucketStats& b = report.buckets[bucket_of(t.nrow)];
    b.count += 1;
    b.sum_ns += t.elapsed_ns;
  }
  for (const BucketStats& b : report.buckets) report.loop_ns += b.sum_ns;
  check_overrun(profile, report.loop_ns, report);
  for (BucketStats& b : report.buckets) {
    if (report.loop_ns != 0) {
      // The share is of the summed supernode time, not of total_us.
      b.pct_of_total = 100.0 * static_cast<double>(b.sum_ns) / static_cast<double>(report.loop_ns);
    }
    if (b.count != 0) b.avg_ns = static_cast<double>(b.sum_ns) / static_cast<double>(b.count);
  }
  if (profile.total_us != 0) {
    report.overhead_pct = static_cast<double>(profile.prologue_us + profile.epilogue_us) * 100.0 /
                          static_cast<double>(profile.total_us);
  }
  report.prologue_us = profile.prologue_us;
  report.prologue_breakdown = profile.prologue_breakdown;
  report.epilogue_us = profile.epilogue_us;
  report.total_us = profile.total_us;
  report.n_supernodes = profile.timings.size();
  return report;
}

}  // namespace kelvo
