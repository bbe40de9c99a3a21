// Front zeroing and block addition split across the pool give the front of the one-thread loops,
// bit for bit, whatever the thread count.
#include "numeric/front_assembly.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "numeric/thread_pool.hpp"
#include "support/etree_patterns.hpp"
#include "support/same_bits.hpp"

namespace kelvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using test::same_bits;

// Lower triangles compared bit for bit; what lies above the diagonal is unspecified.
bool same_lower(const DenseMatrix& a, const DenseMatrix& b) {
  if (a.n != b.n) return false;
  for (std::uint64_t j = 0; j < a.n; ++j) {
    if (std::memcmp(&a.data[j * a.n + j], &b.data[j * b.n + j], (a.n - j) * sizeof(double)) != 0) {
      return false;
    }
  }
  return true;
}

TEST(ParallelAssembly, ZeroedFrontClearsTheLowerTriangleOfAnyRecycledBuffer) {
  struct Case {
    const char* name;
    std::uint64_t old_size;
    std::uint64_t old_capacity;
    std::uint64_t n;
  };
  const Case cases[] = {
      {"fresh buffer", 0, 0, 37},          {"grows past its capacity", 100, 100, 41},
      {"fits, was smaller", 50, 5000, 60}, {"fits, was larger", 4900, 4900, 45},
      {"same order", 1600, 1600, 40},      {"order 0", 30, 30, 0},
  };
  for (const std::size_t threads : {1, 3, 8}) {
    ThreadPool pool(threads);
    for (const Case& c : cases) {
      for (const std::uint64_t split : {std::uint64_t{0}, kNeverSplit}) {
        std::vector<double> buffer;
        buffer.reserve(c.old_capacity);
        buffer.assign(c.old_size, kNaN);
        const DenseMatrix front =
            pool.execute([&] { return zeroed_front(std::move(buffer), c.n, split); });
        const std::string what = std::string(c.name) + " T=" + std::to_string(threads) +
                                 (split == 0 ? " split" : " whole");
        ASSERT_EQ(front.n, c.n) << what;
        ASSERT_EQ(front.data.size(), c.n * c.n) << what;
        for (std::uint64_t j = 0; j < c.n; ++j) {
          for (std::uint64_t i = j; i < c.n; ++i) {
            ASSERT_FALSE(std::signbit(front.at(i, j)) || front.at(i, j) != 0.0)
                << what << " entry (" << i << ", " << j << ")";
          }
        }
      }
    }
  }
}

// A block of order m whose rows land on the front through `local`: a few delayed rows first
// (landing after the front's own columns, so later block rows land above them and their entries go
// to the mirrored front entry), then runs of consecutive front rows with gaps. Values include
// +0.0 and −0.0 (never added), NaN (added) and ordinary numbers.
struct BlockCase {
  ContributionBlock block;
  std::vector<std::uint64_t> local;
  std::vector<std::uint64_t> run_end;
};

BlockCase make_block(std::uint64_t m, std::uint64_t n_front, std::uint64_t n_delayed,
                     std::uint64_t seed) {
  test::SplitMix draw{seed};
  BlockCase c;
  c.block.size = m;
  c.block.n_delayed = n_delayed;
  c.block.rows.resize(m);  // not read by add_block
  std::uint64_t next = 0;
  for (std::uint64_t i = 0; i < n_delayed; ++i) c.local.push_back(n_front - n_delayed + i);
  for (std::uint64_t i = n_delayed; i < m; ++i) {
    next += draw.below(4) == 0 ? 1 + draw.below(3) : 0;  // gaps between runs
    c.local.push_back(next++);
  }
  c.run_end.resize(m);
  for (std::uint64_t j = m; j-- > 0;) {
    c.run_end[j] = j + 1 < m && c.local[j + 1] == c.local[j] + 1 ? c.run_end[j + 1] : j + 1;
  }
  c.block.values.resize(m * m);
  for (double& v : c.block.values) {
    const std::uint64_t kind = draw.below(10);
    v = kind == 0                          ? 0.0
        : kind == 1                        ? -0.0
        : kind == 2 && draw.below(50) == 0 ? kNaN
                                           : draw.unit() - 0.5;
  }
  return c;
}

TEST(ParallelAssembly, SplitBlockAdditionEqualsTheWholeLoop) {
  constexpr std::uint64_t kFront = 600;
  // Children in order: entries shared by several children receive their values in that order.
  const std::vector<BlockCase> children = {
      make_block(300, kFront, 0, 1), make_block(250, kFront, 7, 2), make_block(1, kFront, 0, 3),
      make_block(90, kFront, 3, 4)};
  // The delayed rows sit at the end of the front, above every other row of their block.
  for (const BlockCase& c : children) ASSERT_LT(c.local.back(), kFront - c.block.n_delayed);
  DenseMatrix start{std::vector<double>(kFront * kFront), kFront};
  test::SplitMix draw{9};
  for (double& v : start.data) v = draw.below(8) == 0 ? -0.0 : draw.unit();

  DenseMatrix expected = start;
  for (const BlockCase& c : children) {
    add_block(expected, c.block, c.local, c.run_end, kNeverSplit);
  }
  for (const std::size_t threads : {1, 2, 3, 8}) {
    ThreadPool pool(threads);
    DenseMatrix got = start;
    pool.execute([&] {
      for (const BlockCase& c : children) add_block(got, c.block, c.local, c.run_end, 0);
    });
    EXPECT_TRUE(same_lower(got, expected)) << "T=" << threads;
    EXPECT_TRUE(same_bits(got.data, expected.data)) << "T=" << threads << ": upper part touched";
  }
}

TEST(ParallelAssembly, SplitOnlyWithIntraFrontParallelismAndSeveralThreads) {
  ThreadPool one(1);
  EXPECT_EQ(one.execute([] { return assembly_split_threshold(true); }), kNeverSplit);
  ThreadPool four(4);
  EXPECT_EQ(four.execute([] { return assembly_split_threshold(true); }),
            kParallelAssemblyMinEntries);
  EXPECT_EQ(four.execute([] { return assembly_split_threshold(false); }), kNeverSplit);
}

}  // namespace
}  // namespace kelvo
