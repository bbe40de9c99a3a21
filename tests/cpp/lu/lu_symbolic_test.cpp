#include "lu/lu_symbolic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "lu_test_matrices.hpp"

namespace kelvo {
namespace {

using Pattern = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

LuMatrix from_pattern(std::uint64_t n, const Pattern& ij) {
  std::vector<LuColumnEntries> cols(n);
  for (const auto& [i, j] : ij) cols[j].push_back({i, 1.0 + static_cast<double>(i + j)});
  return *LuMatrix::from_triplet(n, cols);
}

void expect_consistent(const LuSymbolic& s) {
  ASSERT_EQ(s.col_order.size(), s.n);
  ASSERT_EQ(s.col_order_inv.size(), s.n);
  for (std::uint64_t k = 0; k < s.n; ++k) {
    ASSERT_LT(s.col_order[k], s.n);
    ASSERT_EQ(s.col_order_inv[s.col_order[k]], k);
  }
  EXPECT_LE(s.kernel_start, s.kernel_end);
  EXPECT_LE(s.kernel_end, s.n);
}

TEST(LuSymbolic, EmptyMatrixFromEitherVariant) {
  const auto b = LuMatrix::create(0, {0}, {}, {});
  for (const bool tri : {false, true}) {
    const auto s = lu_sparse_symbolic(*b, tri);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->n, 0u);
    EXPECT_TRUE(s->col_order.empty());
    EXPECT_TRUE(s->triangular);
    EXPECT_EQ(s->kernel_start, 0u);
    EXPECT_EQ(s->kernel_end, 0u);
  }
}

TEST(LuSymbolic, TriangularPassCases) {
  struct Case {
    const char* name;
    std::uint64_t n;
    Pattern entries;
    std::vector<std::uint64_t> col_order;
    std::uint64_t kernel_start, kernel_end;
    std::vector<std::uint64_t> kernel_rows;
  };
  const Case cases[] = {
      // Column singletons from the top of the stack down.
      {"diagonal", 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {3, 2, 1, 0}, 4, 4, {}},
      // Lower triangular: column 3 is the only column singleton, row 0 the only row singleton;
      // each peel exposes the next one.
      {"lower triangular",
       3,
       {{0, 0}, {1, 0}, {2, 0}, {1, 1}, {2, 1}, {2, 2}},
       {2, 1, 0},
       3,
       3,
       {}},
      // A full 2 × 2 block and nothing else: all kernel.
      {"full block", 2, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {0, 1}, 0, 2, {0, 1}},
      // Column 0 is a singleton on row 2; the rest is a 2 × 2 block, then one kernel column.
      {"singleton then block",
       3,
       {{2, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {2, 2}},
       {0, 1, 2},
       1,
       3,
       {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LuMatrix b = from_pattern(c.n, c.entries);
    const TriangularPart part = find_triangular_part(b);
    EXPECT_EQ(part.col_order, c.col_order);
    EXPECT_EQ(part.kernel_start, c.kernel_start);
    EXPECT_EQ(part.kernel_end, c.kernel_end);
    EXPECT_EQ(part.kernel_rows, c.kernel_rows);
    const auto s = lu_sparse_symbolic_with_triangular(b);
    ASSERT_TRUE(s.has_value());
    expect_consistent(*s);
    EXPECT_TRUE(s->triangular);
    EXPECT_EQ(s->kernel_start, c.kernel_start);
    EXPECT_EQ(s->kernel_end, c.kernel_end);
  }
}

TEST(LuSymbolic, RowSingletonsComeLastInReverseOrder) {
  // Upper triangular 3 × 3: column 0 is a column singleton, and each peel makes the next column
  // one, so the pending row singleton (row 2) is never needed.
  const LuMatrix b = from_pattern(3, {{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {2, 2}});
  const TriangularPart part = find_triangular_part(b);
  EXPECT_EQ(part.col_order, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(part.kernel_start, 3u);

  // Row 0 has one entry, in column 1; column 1 has two entries. No column singleton exists, so
  // row 0 is taken first and its column goes to the very end.
  const LuMatrix c = from_pattern(3, {{1, 0}, {2, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}});
  const TriangularPart pc = find_triangular_part(c);
  EXPECT_EQ(pc.col_order.back(), 1u);
  EXPECT_EQ(pc.kernel_start, 0u);
  EXPECT_EQ(pc.kernel_end, 2u);
  EXPECT_EQ(pc.kernel_rows, (std::vector<std::uint64_t>{1, 2}));
}

TEST(LuSymbolic, AmdOrderingIsAPermutationOnGeneratedBases) {
  for (const auto shape : lu_test::kShapes) {
    for (const std::uint64_t n : {1u, 2u, 17u, 200u}) {
      const LuMatrix b = lu_test::generate(shape, n, n);
      for (const bool tri : {false, true}) {
        const auto s = lu_sparse_symbolic(b, tri);
        ASSERT_TRUE(s.has_value()) << s.error().display();
        expect_consistent(*s);
        EXPECT_EQ(s->triangular, tri);
        if (!tri) {
          EXPECT_EQ(s->kernel_start, 0u);
          EXPECT_EQ(s->kernel_end, n);
        }
      }
    }
  }
}

TEST(LuSymbolic, KernelOfOneColumnIsNotReordered) {
  // Both columns hold only row 0: column 1 is peeled with it, column 0 is left with no live row
  // and forms a kernel of one column (with row 1), which no ordering touches.
  const LuMatrix b = from_pattern(2, {{0, 0}, {0, 1}});
  const TriangularPart part = find_triangular_part(b);
  EXPECT_EQ(part.col_order, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(part.kernel_rows, (std::vector<std::uint64_t>{1}));
  const auto s = lu_sparse_symbolic_with_triangular(b);
  ASSERT_TRUE(s.has_value());
  expect_consistent(*s);
  EXPECT_EQ(s->col_order, part.col_order);
  EXPECT_EQ(s->kernel_start, 1u);
  EXPECT_EQ(s->kernel_end, 2u);
}

}  // namespace
}  // namespace kelvo
