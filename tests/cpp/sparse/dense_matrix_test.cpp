// DenseMatrix::resize_zeroed, tested here because the sparse layer is the first user of the
// dense matrix (to_dense_into).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/require.hpp"
#include "dense/matrix.hpp"

namespace kelvo {
namespace {

TEST(DenseMatrixResizeZeroed, ZeroesTheLowerTriangleAndKeepsTheRest) {
  struct Case {
    std::size_t old_len;
    std::uint64_t n;
  } cases[] = {{0, 0}, {5, 0}, {16, 3}, {4, 3}, {9, 3}, {0, 2}, {100, 1}};
  for (const auto& c : cases) {
    std::vector<double> buffer(c.old_len);
    for (std::size_t i = 0; i < c.old_len; ++i) buffer[i] = 10.0 + static_cast<double>(i);
    const std::size_t old_capacity = buffer.capacity();
    const DenseMatrix d = DenseMatrix::resize_zeroed(std::move(buffer), c.n);
    ASSERT_EQ(d.n, c.n);
    ASSERT_EQ(d.data.size(), c.n * c.n);
    EXPECT_GE(d.data.capacity(), old_capacity);  // the allocation only grows
    for (std::uint64_t j = 0; j < c.n; ++j) {
      for (std::uint64_t i = 0; i < c.n; ++i) {
        const std::size_t idx = j * c.n + i;
        // Lower triangle: zero. Upper: the old value where there was one, else the new zero.
        const double want =
            i >= j ? 0.0 : (idx < c.old_len ? 10.0 + static_cast<double>(idx) : 0.0);
        EXPECT_EQ(d.at(i, j), want) << c.old_len << " " << c.n << " (" << i << "," << j << ")";
      }
    }
  }
}

TEST(DenseMatrixResizeZeroed, StopsWhenTheOrderSquaredOverflows) {
  EXPECT_THROW(DenseMatrix::resize_zeroed({}, std::uint64_t{1} << 32), base::Stop);
}

}  // namespace
}  // namespace kelvo
