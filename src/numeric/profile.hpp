// Timing records of one numeric factorization and the report condensed from them.
//
// A profiled factorization records the prologue stages, one timing per supernode and the epilogue
// into a `NumericProfile` that the Solver creates and the settings share; the record sits behind a
// mutex because the parallel driver's tasks append to it from several threads.
// `build_profile_report` groups the supernode timings into six buckets by front size.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvo {

/// The prologue stages of the sequential driver, whole microseconds each.
struct PrologueBreakdown {
  std::uint64_t row_map_us = 0;                ///< resetting the row map and marks
  std::uint64_t scaling_us = 0;                ///< computing the scaling vector
  std::uint64_t scaling_pivot_order_us = 0;    ///< the vector in factorization order
  std::uint64_t permute_us = 0;                ///< building the permuted lower matrix
  std::uint64_t permute_from_triplets_us = 0;  ///< its compressed-column build alone
  std::uint64_t infnorm_tol_us = 0;            ///< the scaled norm and absolute tolerances
  std::uint64_t symmetric_pattern_us = 0;      ///< empty stage: the analysis holds the pattern
  std::uint64_t setup_us = 0;                  ///< root flags, slots, factor list

  friend bool operator==(const PrologueBreakdown&, const PrologueBreakdown&) = default;
};

/// One supernode's factorization time.
struct SupernodeTiming {
  std::uint64_t supernode = 0;   ///< supernode index
  std::uint64_t nrow = 0;        ///< predicted front rows of the analysis
  std::uint64_t ncol = 0;        ///< columns of the supernode
  std::uint64_t elapsed_ns = 0;  ///< nanoseconds of its factor_supernode call
};

struct NumericProfile {
  /// One record per supernode factored, in the order they were factored.
  std::vector<SupernodeTiming> timings;
  std::uint64_t prologue_us = 0;  ///< whole microseconds of the prologue
  PrologueBreakdown prologue_breakdown;
  std::uint64_t epilogue_us = 0;  ///< whole microseconds of the epilogue
  std::uint64_t total_us = 0;     ///< whole microseconds of the whole call
};

/// The profile record behind its lock, shared between the Solver and copies of the settings.
struct SharedNumericProfile {
  std::mutex mutex;
  NumericProfile profile;
};
using NumericProfileHandle = std::shared_ptr<SharedNumericProfile>;

/// One front-size bucket of the report.
struct BucketStats {
  std::string range;          ///< the bucket's label, e.g. "9-16"
  std::uint64_t count = 0;    ///< supernodes in the bucket
  std::uint64_t sum_ns = 0;   ///< sum of their elapsed_ns
  double pct_of_total = 0.0;  ///< 100·sum_ns/loop_ns (0 when loop_ns is 0)
  double avg_ns = 0.0;        ///< sum_ns/count (0 when count is 0)
};

struct ProfileReport {
  /// Always the six buckets "<=8", "9-16", "17-32", "33-64", "65-128", ">128", in that order.
  std::vector<BucketStats> buckets;
  /// Consistency warnings; empty when the times add up.
  std::vector<std::string> validation_warnings;
  std::uint64_t n_supernodes = 0;  ///< number of timing records
  std::uint64_t prologue_us = 0;
  PrologueBreakdown prologue_breakdown;
  std::uint64_t epilogue_us = 0;
  std::uint64_t loop_ns = 0;  ///< sum of all elapsed_ns
  std::uint64_t total_us = 0;
  double overhead_pct = 0.0;  ///< (prologue + epilogue)·100/total (0 when total is 0)
};

/// Condenses a profile (read under its mutex by the caller). Never fails.
ProfileReport build_profile_report(const NumericProfile& profile);

}  // namespace kelvo
