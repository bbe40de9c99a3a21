// The checked entry point of the multi-pivot column catch-up and its portable body.
#include "dense/kernels/catch_up_kernels.hpp"

#include <cmath>

#include "base/format.hpp"
#include "base/require.hpp"
#include "processor/cpu_probe.hpp"

namespace kelvo {

namespace catch_up_portable {

namespace {

// Pivot by pivot along each column, as the update kernels run: the order of the entries does not
// change their bits.
template <bool Fused>
void columns(const CatchUpBlock& b) {
  // The steps must run in the order given, because each rounds the result of the one before. Rows
  // and columns are independent of each other, so only the order of steps affects an entry's bits.
  for (std::size_t j = 0; j < b.ncols; ++j) {
    double* const col = b.a + b.stride * (b.c0 + j);
    const double* const w0 = b.w0 + j * b.wstride;
    const double* const w1 = b.w1 + j * b.wstride;
    for (std::size_t s = 0; s < b.nsteps; ++s) {
      const std::size_t t = b.steps[s].t;
      const double* const x0 = b.l + b.stride * t;
      if (b.steps[s].pair != 0) {
        const double* const x1 = x0 + b.stride;
        for (std::size_t i = b.row_begin; i < b.row_end; ++i) {
          // The two forms round differently: fused applies pivot t first, then t+1, rounding after
          // each, while unfused adds both products before the one subtraction. Splitting or
          // swapping the terms would break bit equality with the AVX2 body.
          col[i] = Fused ? std::fma(-w1[t], x1[i], std::fma(-w0[t], x0[i], col[i]))
                         : col[i] - (w0[t] * x0[i] + w1[t] * x1[i]);
        }
      } else {
        for (std::size_t i = b.row_begin; i < b.row_end; ++i) {
          col[i] = Fused ? std::fma(-w0[t], x0[i], col[i]) : col[i] - x0[i] * w0[t];
        }
      }
    }
  }
}

template <bool Fused>
void packed_row(const PackedRowCatchUp& r) {
  for (std::size_t s = 0; s < r.nsteps; ++s) {
    const std::size_t t = r.steps[s].t;
    const double a0 = r.arow[r.stride * t];
    if (r.steps[s].pair != 0) {
      const double a1 = r.arow[r.stride * (t + 1)];
      for (std::size_t c = 0; c < r.len; ++c) {
        // Panel c / 4, pivot t, lane c % 4: with ne = 10 and t = 3, entry c = 6 reads (1·10 + 3)·4
        // + 2 = 54.
        const std::size_t at = ((c / 4) * r.ne + t) * 4 + c % 4;
        const double b0 = r.bpack0[at];
        const double b1 = r.bpack1[at];
        r.v[c] =
            Fused ? std::fma(-b1, a1, std::fma(-b0, a0, r.v[c])) : r.v[c] - (b1 * a1 + b0 * a0);
      }
    } else {
      for (std::size_t c = 0; c < r.len; ++c) {
        const double b0 = r.bpack0[((c / 4) * r.ne + t) * 4 + c % 4];
        r.v[c] = Fused ? std::fma(-b0, a0, r.v[c]) : r.v[c] - b0 * a0;
      }
    }
  }
}

}  // namespace

KELVO_DEFINE_CATCH_UP_BODIES

}  // namespace catch_up_portable

void catch_up_columns(const CatchUpBlock& b, bool fused) {
  // With c0 = 10 and ncols = 4 the last column is 13, so row_begin must be at least 13.
  KELVO_REQUIRE(b.ncols >= 1 && b.ncols <= CATCH_UP_MAX_COLUMNS &&
                    b.row_begin + 1 >= b.c0 + b.ncols && b.row_begin <= b.row_end,
                base::cat("catch_up_columns: ", b.ncols, " columns from ", b.c0, " over rows ",
                          b.row_begin, " to ", b.row_end));
  // Tested after the requirement, so a malformed block is refused even when it has no rows or
  // steps.
  if (b.row_begin == b.row_end || b.nsteps == 0) return;
  if (has_x86_v3()) {
    catch_up_avx2::columns_minus(b, fused);
  } else {
    catch_up_portable::columns_minus(b, fused);
  }
}

// Only emptiness is tested here; the caller answers for the lengths, and `bpack1` is read only for
// pair steps.
void catch_up_packed_row(const PackedRowCatchUp& r, bool fused) {
  if (r.len == 0 || r.nsteps == 0) return;
  if (has_x86_v3()) {
    catch_up_avx2::packed_row_minus(r, fused);
  } else {
    catch_up_portable::packed_row_minus(r, fused);
  }
}

}  // namespace kelvo
