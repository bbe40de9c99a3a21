// The tail table: each entry moves exactly its bytes, the other lanes read as zero, and a tail
// at the very end of a page neither reads nor writes past it.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "processor/cpu_probe.hpp"
#include "support/dense_kernel_values.hpp"

namespace kelvo::test {
void tail_load_into(std::size_t n_doubles, const double* p, double out[4]);
void tail_store_from(std::size_t n_doubles, double* p, double fill);
}  // namespace kelvo::test

namespace kelvo {
namespace {

TEST(TailTable, LoadsExactlyItsValuesAtAPageEndAndZeroesTheRest) {
  if (!has_x86_v3()) GTEST_SKIP() << "no AVX2 on this processor";
  for (std::size_t n = 0; n <= 4; ++n) {
    test::GuardedDoubles mem(n);
    for (std::size_t i = 0; i < n; ++i) mem.span()[i] = 1.5 + static_cast<double>(i);
    double out[4] = {-7.0, -7.0, -7.0, -7.0};
    test::tail_load_into(n, mem.span().data(), out);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(out[i], i < n ? 1.5 + static_cast<double>(i) : 0.0) << "n=" << n << " lane " << i;
    }
  }
}

TEST(TailTable, StoresExactlyItsValuesAtAPageEndAndNothingAfter) {
  if (!has_x86_v3()) GTEST_SKIP() << "no AVX2 on this processor";
  for (std::size_t n = 0; n <= 4; ++n) {
    test::GuardedDoubles mem(n);
    test::tail_store_from(n, mem.span().data(), 2.5);
    for (const double x : mem.span()) EXPECT_EQ(x, 2.5);
    // Inside a larger buffer: the values after the tail keep theirs.
    std::vector<double> buf(8, 9.0);
    test::tail_store_from(n, buf.data(), 2.5);
    for (std::size_t i = 0; i < buf.size(); ++i) EXPECT_EQ(buf[i], i < n ? 2.5 : 9.0);
  }
}

}  // namespace
}  // namespace kelvo
