// The result of a large front run with intra-front parallelism is copied out in column chunks on
// the arena, into a reused contribution buffer that is not cleared first. Whatever the thread
// count and whatever the reused buffer held, the factor must match the one-thread copy bit for bit.
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dense/front/factor_front.hpp"
#include "dense/front_fixtures.hpp"
#include "support/front_compare.hpp"

namespace kelvo {
namespace {

TEST(ParallelAssembly, ChunkedCopyMatchesTheSequentialOneBitForBit) {
  tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 8);
  const std::uint64_t n = 560;
  const test::FullMatrix a = test::random_indefinite(n, 71);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::uint64_t ncol;
    // Size of the stale buffer left in the workspace, NaN-filled; none when absent.
    std::optional<std::uint64_t> spare;
    // A strict threshold delays columns: the block outgrows the storage made ahead for it.
    double pivot_threshold = FrontParams{}.pivot_threshold;
  };
  // ncol 520: both copies split; ncol 40: L too narrow to split, the block still is. The spares
  // are larger than the block (shrunk, no entry cleared), smaller (grown) or exactly its size.
  // clang-format off
  const std::vector<Case> cases = {
      {520, std::nullopt}, {520, 2 * n * n}, {520, 100}, {520, (n - 520) * (n - 520)},
      {40, std::nullopt},  {40, n * n},      {40, 1000},
      {520, std::nullopt, 0.5}, {520, (n - 520) * (n - 520), 0.5},
  };
  // clang-format on
  for (const Case& c : cases) {
    FrontParams seq;
    seq.pivot_threshold = c.pivot_threshold;
    DenseMatrix f0 = test::front_of(a);
    FrontWorkspace w0;
    auto sequential = factor_front(f0, c.ncol, true, seq, w0);
    ASSERT_TRUE(sequential.has_value());
    if (c.pivot_threshold > FrontParams{}.pivot_threshold) {
      EXPECT_GT(sequential->n_del_out, 0u);
    }
    FrontParams par = seq;
    par.intra_front = true;
    for (int threads : {1, 3, 8}) {
      tbb::task_arena arena(threads);
      std::optional<Result<FrontFactor>> chunked;
      arena.execute([&] {
        DenseMatrix f = test::front_of(a);
        FrontWorkspace w;
        if (c.spare) w.spare_contrib = std::vector<double>(*c.spare, nan);
        chunked = factor_front(f, c.ncol, true, par, w);
        EXPECT_FALSE(w.spare_contrib.has_value());
      });
      ASSERT_TRUE(chunked->has_value());
      EXPECT_EQ(test::front_difference(*sequential, **chunked), "")
          << "ncol=" << c.ncol << " spare=" << (c.spare ? std::to_string(*c.spare) : "none")
          << " threshold=" << c.pivot_threshold << " threads=" << threads;
    }
  }
}

}  // namespace
}  // namespace kelvo
