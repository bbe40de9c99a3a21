// The multi-pivot catch-ups, portable and AVX2 variants bit for bit over mixed 1×1 and 2×2 steps
// and awkward values: the column catch-up against one update-kernel call per pivot and column
// (every column count, row counts around the tile sizes), the packed-weight row catch-up against
// the row kernels on the weights the packed update packs; the contract stops.
#include "dense/kernels/catch_up_kernels.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "dense/front/front_types.hpp"
#include "dense/kernels/panel_update.hpp"
#include "dense/kernels/row_kernels.hpp"
#include "dense/kernels/update_kernels.hpp"
#include "support/dense_kernel_values.hpp"

namespace kelvo {
namespace {

using test::AwkwardValues;
using test::for_each_variant;
using test::same_values;

TEST(CatchUpKernels, VariantsMatchOneUpdatePerPivotBitForBit) {
  AwkwardValues gen(41);
  constexpr std::size_t kPivots = 7;
  constexpr std::size_t kWStride = 9;
  // Steps over pivots 0 … 6: pairs, singles, a pivot skipped, and a single step.
  const std::vector<std::vector<CatchUpStep>> step_lists = {
      {{0, 1}, {2, 0}, {3, 1}, {6, 0}},
      {{1, 0}, {2, 1}, {5, 1}},
      {{4, 0}},
  };
  for (const bool fused : {true, false}) {
    for (std::size_t ncols = 1; ncols <= CATCH_UP_MAX_COLUMNS; ++ncols) {
      for (const std::size_t rows : {1, 3, 4, 7, 8, 13, 16, 17, 35}) {
        for (std::size_t list = 0; list < step_lists.size(); ++list) {
          const std::vector<CatchUpStep>& steps = step_lists[list];
          // Columns 0 … kPivots−1 hold L, then the block's columns; rows from the last one.
          const std::size_t c0 = kPivots;
          const std::size_t row_begin = c0 + ncols - 1 + list;
          const std::size_t n = row_begin + rows;
          const std::vector<double> a0 = gen.vector(n * (c0 + ncols));
          const std::vector<double> w0 = gen.vector(ncols * kWStride);
          const std::vector<double> w1 = gen.vector(ncols * kWStride);
          std::vector<double> want(a0);
          for (std::size_t j = 0; j < ncols; ++j) {
            const std::span<double> dst =
                std::span<double>(want).subspan(n * (c0 + j) + row_begin, rows);
            for (const CatchUpStep& s : steps) {
              const std::span<const double> x0(a0.data() + n * s.t + row_begin, rows);
              const double b0 = w0[j * kWStride + s.t];
              if (s.pair != 0) {
                const std::span<const double> x1(a0.data() + n * (s.t + 1) + row_begin, rows);
                const double b1 = w1[j * kWStride + s.t];
                if (fused) {
                  axpy2_minus_unroll4(dst, x0, x1, b0, b1);
                } else {
                  axpy2_minus_unroll4_nofma(dst, x0, x1, b0, b1);
                }
              } else if (fused) {
                axpy_minus_unroll4(dst, x0, b0);
              } else {
                axpy_minus_unroll4_nofma(dst, x0, b0);
              }
            }
          }
          for_each_variant([&](const std::string& variant) {
            SCOPED_TRACE(variant + (fused ? " fused" : " unfused") +
                         " cols=" + std::to_string(ncols) + " rows=" + std::to_string(rows) +
                         " steps=" + std::to_string(list));
            std::vector<double> got(a0);
            CatchUpBlock b;
            b.a = got.data();
            b.stride = n;
            b.c0 = c0;
            b.ncols = ncols;
            b.row_begin = row_begin;
            b.row_end = n;
            b.l = got.data();
            b.steps = steps.data();
            b.nsteps = steps.size();
            b.w0 = w0.data();
            b.w1 = w1.data();
            b.wstride = kWStride;
            catch_up_columns(b, fused);
            EXPECT_TRUE(same_values(got, want));
          });
        }
      }
    }
  }
}

TEST(CatchUpKernels, PackedRowMatchesTheRowKernels) {
  AwkwardValues gen(43);
  // Pivots 0 … 6 of a panel: pairs at 1 and 4, a zero 1×1 pivot at 3.
  constexpr std::size_t kPivots = 7;
  const std::vector<double> d = {0.75, -1.5, 2.0, 0.0, 1.25, -0.5, 3.0};
  for (const bool fused : {true, false}) {
    for (const std::size_t len : {1, 3, 4, 5, 15, 16, 17, 40}) {
      for (const std::size_t h : {0, 1, 3, 6}) {
        // Front columns 0 … 6 hold L; the row's entries lie in columns c0 … c0+len−1 and its
        // own L entries in row r below them.
        const std::size_t c0 = kPivots;
        const std::size_t r = c0 + len + 2;
        const std::size_t n = r + 3;
        const std::vector<double> a = gen.vector(n * (c0 + len));
        std::vector<double> subdiag(n, 0.0);
        subdiag[1] = gen.ordinary();
        subdiag[4] = gen.ordinary();
        PackBuffers pack;
        pack_schur_panel(std::span<const double>(a).first(c0 * n),
                         std::span<const double>(a).subspan(c0 * n), c0, n, 0, kPivots, d, subdiag,
                         pack);
        const std::vector<double> v0 = gen.vector(len);
        // The row kernels from pivot h on, skipping the zero pivot.
        std::vector<double> want(v0);
        std::vector<CatchUpStep> steps;
        for (std::size_t t = h; t < kPivots;) {
          const std::span<const double> x1(a.data() + n * t + c0, len);
          if (t + 1 < kPivots && subdiag[t] != 0.0) {
            const std::span<const double> x2(a.data() + n * (t + 1) + c0, len);
            row_pair_minus(want, x1, x2, d[t], subdiag[t], d[t + 1], a[r + n * t],
                           a[r + n * (t + 1)], fused);
            steps.push_back({static_cast<std::uint32_t>(t), 1});
            t += 2;
            continue;
          }
          if (d[t] != 0.0) {
            row_single_minus(want, x1, d[t], a[r + n * t], fused);
            steps.push_back({static_cast<std::uint32_t>(t), 0});
          }
          t += 1;
        }
        for_each_variant([&](const std::string& variant) {
          SCOPED_TRACE(variant + (fused ? " fused" : " unfused") + " len=" + std::to_string(len) +
                       " h=" + std::to_string(h));
          std::vector<double> got(v0);
          PackedRowCatchUp row;
          row.v = got.data();
          row.len = len;
          row.bpack0 = pack.bpack0.data();
          row.bpack1 = pack.bpack1.data();
          row.ne = kPivots;
          row.arow = a.data() + r;
          row.stride = n;
          row.steps = steps.data();
          row.nsteps = steps.size();
          catch_up_packed_row(row, fused);
          EXPECT_TRUE(same_values(got, want));
        });
      }
    }
  }
}

TEST(CatchUpKernels, ContractStops) {
  std::vector<double> a(100, 1.0);
  auto block = [&](std::size_t ncols, std::size_t row_begin, std::size_t row_end) {
    CatchUpBlock b;
    b.a = a.data();
    b.stride = 10;
    b.c0 = 2;
    b.ncols = ncols;
    b.row_begin = row_begin;
    b.row_end = row_end;
    return b;
  };
  const test::StopCase cases[] = {
      {[&] { catch_up_columns(block(0, 4, 10), false); },
       "catch_up_columns: 0 columns from 2 over rows 4 to 10"},
      {[&] { catch_up_columns(block(9, 10, 10), true); },
       "catch_up_columns: 9 columns from 2 over rows 10 to 10"},
      // Row 3 lies above the block's last column, 4.
      {[&] { catch_up_columns(block(3, 3, 10), false); },
       "catch_up_columns: 3 columns from 2 over rows 3 to 10"},
      {[&] { catch_up_columns(block(1, 6, 5), false); },
       "catch_up_columns: 1 columns from 2 over rows 6 to 5"},
  };
  test::expect_stops(cases);
}

}  // namespace
}  // namespace kelvo
