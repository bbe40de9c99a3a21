// The checked entry points of the strided panel kernels.
//
// Each entry point checks its lengths in the documented order, returns early when there is no
// work, checks that src_block covers every source the panel reads, then hands the update to the
// AVX2 or the portable variant. The variants update the head rows of the two- and four-column
// kernels (the rows where not every destination is present yet) as scalars with their own
// correctly rounded fma, which gives the same bits as any other correctly rounded fma.
#include "dense/kernels/panel_kernels.hpp"

#include <string_view>

#include "base/format.hpp"
#include "base/require.hpp"
#include "base/saturate.hpp"
#include "dense/kernels/kernel_stop.hpp"
#include "dense/kernels/kernel_variants.hpp"
#include "processor/cpu_probe.hpp"

namespace kelvo {
namespace {

// These names open each stop message and spell out the public entry point that was called, so they
// have to change together with the functions at the end of the namespace.
template <bool Fused>
constexpr std::string_view kOne =
    Fused ? "schur_panel_minus_fma_strided" : "schur_panel_minus_nofma_strided";
template <bool Fused>
constexpr std::string_view kDual =
    Fused ? "schur_panel_minus_fma_strided_dual" : "schur_panel_minus_nofma_strided_dual";
template <bool Fused>
constexpr std::string_view kQuad =
    Fused ? "schur_panel_minus_fma_strided_quad" : "schur_panel_minus_nofma_strided_quad";

// The length src_block needs: row0 + stride·(k0 + n_elim − 1) + len0 (n_elim ≥ 1), saturated so
// that an unrepresentable need fails the check instead of wrapping.
std::uint64_t needed_source_len(std::uint64_t row0, std::uint64_t stride, std::uint64_t k0,
                                std::uint64_t n_elim, std::uint64_t len0) {
  // Callers return before this point when n_elim is 0, as n_elim − 1 would otherwise wrap. For
  // row0=2, stride=10, k0=1, n_elim=3 and len0=8, the last column is 3 and the need is 2 + 30 + 8
  // = 40, exactly four whole columns.
  const std::uint64_t last_col = base::saturating_add(k0, n_elim - 1);
  return base::saturating_add(base::saturating_add(row0, base::saturating_mul(stride, last_col)),
                              len0);
}

// A longer src_block passes, since callers hand over the whole front and only the last entry read
// matters.
void require_source(std::string_view kernel, std::uint64_t have, std::uint64_t needed) {
  KELVO_REQUIRE(have >= needed,
                base::cat(kernel, ": src_block too short (", have, " < ", needed, ")"));
}

void require_shorter(std::string_view kernel, std::uint64_t len0, std::uint64_t len_j,
                     std::uint64_t j, std::string_view words) {
  // The test adds j to len_j instead of subtracting it from len0, so a dst0 shorter than j cannot
  // wrap: len0=0 with an empty dst1 compares 1 with 0 and stops. Passing this check therefore also
  // proves len0 ≥ j.
  if (len_j + j != len0) [[unlikely]] {
    // The message is built only inside the failing branch, so a passing call does no formatting
    // here.
    stop_unequal(base::cat(kernel, ": dst", j, " must be exactly ", words,
                           " shorter than dst0 (len0=", len0, ", len", j, "=", len_j, ")"),
                 len_j + j, len0);
  }
}

// The variant of `Cols` destinations and the family `Fused`, AVX2 when the processor allows.
template <bool Fused, std::size_t Cols>
void run_body(double* const dst[], std::uint64_t len0, std::span<const double> src,
              std::uint64_t k0, std::uint64_t n_elim, std::uint64_t stride, std::uint64_t row0,
              const double* const alphas[]) {
  using Body =
      void (*)(double* const[], std::size_t, const StridedSource&, const double* const[]) noexcept;
  // Position of the kernel in a table row: one column maps to 0, two to 1, and any other count
  // falls to 2, the four-column kernel.
  constexpr std::size_t kSlot = Cols == 1 ? 0 : Cols == 2 ? 1 : 2;
  // Both tables are indexed by [Fused][kSlot], unfused row first. All entries share one signature,
  // so a swapped entry would still compile and would silently run the wrong arithmetic or read the
  // wrong number of destinations.
  static constexpr Body kPortable[2][3] = {
      {kernels_portable::strided1_nofma, kernels_portable::strided2_nofma,
       kernels_portable::strided4_nofma},
      {kernels_portable::strided1_fma, kernels_portable::strided2_fma,
       kernels_portable::strided4_fma}};
  static constexpr Body kAvx2[2][3] = {
      {kernels_avx2::strided1_nofma, kernels_avx2::strided2_nofma, kernels_avx2::strided4_nofma},
      {kernels_avx2::strided1_fma, kernels_avx2::strided2_fma, kernels_avx2::strided4_fma}};
  // The start offset folds row0 and k0 into one index: row0=5, stride=10 and k0=2 give 25, and
  // each further pivot lies one stride on. The plain arithmetic cannot wrap, because
  // require_source has already accepted a saturated need that is at least this large.
  const StridedSource g{src.data(), src.size(), row0 + stride * k0, stride, n_elim};
  const Body body = (has_x86_v3() ? kAvx2 : kPortable)[Fused ? 1 : 0][kSlot];
  // Only the length of dst0 is passed on. The body has to derive the other lengths as len0 − j,
  // which is why the callers insist on exact differences between the destinations.
  body(dst, len0, g, alphas);
}

template <bool Fused>
void strided_one(std::span<double> dst, std::span<const double> src, std::uint64_t k0,
                 std::uint64_t n_elim, std::uint64_t stride, std::uint64_t row0, std::uint64_t len,
                 std::span<const double> alphas) {
  constexpr std::string_view name = kOne<Fused>;
  // The length checks come before the early return, so a mismatched call stops even when there
  // would be no work.
  require_equal(dst.size(), len, name, "dst.len() must equal len");
  require_equal(alphas.size(), n_elim, name, "alphas.len() must equal n_elim");
  // This must precede the source check: needed_source_len relies on n_elim ≥ 1, and an empty
  // update has to accept any src_block.
  if (len == 0 || n_elim == 0) return;
  require_source(name, src.size(), needed_source_len(row0, stride, k0, n_elim, len));
  // The pointer arrays live on this stack frame, so they are valid only for the duration of the
  // run_body call.
  double* const dsts[1] = {dst.data()};
  const double* const multipliers[1] = {alphas.data()};
  run_body<Fused, 1>(dsts, len, src, k0, n_elim, stride, row0, multipliers);
}

template <bool Fused>
void strided_dual(std::span<double> dst0, std::span<double> dst1, std::span<const double> src,
                  std::uint64_t k0, std::uint64_t n_elim, std::uint64_t stride, std::uint64_t row0,
                  std::span<const double> alphas0, std::span<const double> alphas1) {
  constexpr std::string_view name = kDual<Fused>;
  const std::uint64_t len0 = dst0.size();
  // Once this has passed, len0 is at least 1, so unlike strided_one no test for an empty
  // destination follows. dst1 itself may be empty when len0 is 1.
  require_shorter(name, len0, dst1.size(), 1, "one");
  require_equal(alphas0.size(), n_elim, name, "alphas0.len() must equal n_elim");
  require_equal(alphas1.size(), n_elim, name, "alphas1.len() must equal n_elim");
  if (n_elim == 0) return;
  // Checking for dst0 covers dst1 too, since dst1 starts one row lower and ends on the same row.
  // With row0=4 and len0=6, dst0 spans rows 4 to 9 and dst1 rows 5 to 9.
  require_source(name, src.size(), needed_source_len(row0, stride, k0, n_elim, len0));
  double* const dsts[2] = {dst0.data(), dst1.data()};
  const double* const multipliers[2] = {alphas0.data(), alphas1.data()};
  run_body<Fused, 2>(dsts, len0, src, k0, n_elim, stride, row0, multipliers);
}

template <bool Fused>
void strided_quad(std::span<double> dst0, std::span<double> dst1, std::span<double> dst2,
                  std::span<double> dst3, std::span<const double> src, std::uint64_t k0,
                  std::uint64_t n_elim, std::uint64_t stride, std::uint64_t row0,
                  std::span<const double> alphas0, std::span<const double> alphas1,
                  std::span<const double> alphas2, std::span<const double> alphas3) {
  constexpr std::string_view name = kQuad<Fused>;
  const std::uint64_t len0 = dst0.size();
  // The destinations are checked in order, so the first wrong one is the one reported. Together
  // the checks force len0 ≥ 3, and at len0=3 the last destination is empty.
  require_shorter(name, len0, dst1.size(), 1, "one");
  require_shorter(name, len0, dst2.size(), 2, "two");
  require_shorter(name, len0, dst3.size(), 3, "three");
  require_equal(alphas0.size(), n_elim, name, "alphas0.len() must equal n_elim");
  require_equal(alphas1.size(), n_elim, name, "alphas1.len() must equal n_elim");
  require_equal(alphas2.size(), n_elim, name, "alphas2.len() must equal n_elim");
  require_equal(alphas3.size(), n_elim, name, "alphas3.len() must equal n_elim");
  if (n_elim == 0) return;
  // One check serves all four destinations, because dst0 starts highest and all of them end on the
  // same front row.
  require_source(name, src.size(), needed_source_len(row0, stride, k0, n_elim, len0));
  // The order of destinations and multipliers must agree: entry j of both arrays belongs to the
  // column that starts at front row row0 + j.
  double* const dsts[4] = {dst0.data(), dst1.data(), dst2.data(), dst3.data()};
  const double* const multipliers[4] = {alphas0.data(), alphas1.data(), alphas2.data(),
                                        alphas3.data()};
  run_body<Fused, 4>(dsts, len0, src, k0, n_elim, stride, row0, multipliers);
}

}  // namespace

// The public functions only fix the Fused argument. That one flag selects both the name used in
// messages and the table row in run_body, so the two cannot disagree.
void schur_panel_minus_fma_strided(std::span<double> dst, std::span<const double> src_block,
                                   std::uint64_t k0, std::uint64_t n_elim, std::uint64_t stride,
                                   std::uint64_t row0, std::uint64_t len,
                                   std::span<const double> alphas) {
  strided_one<true>(dst, src_block, k0, n_elim, stride, row0, len, alphas);
}
void schur_panel_minus_nofma_strided(std::span<double> dst, std::span<const double> src_block,
                                     std::uint64_t k0, std::uint64_t n_elim, std::uint64_t stride,
                                     std::uint64_t row0, std::uint64_t len,
                                     std::span<const double> alphas) {
  strided_one<false>(dst, src_block, k0, n_elim, stride, row0, len, alphas);
}

void schur_panel_minus_fma_strided_dual(std::span<double> dst0, std::span<double> dst1,
                                        std::span<const double> src_block, std::uint64_t k0,
                                        std::uint64_t n_elim, std::uint64_t stride,
                                        std::uint64_t row0, std::span<const double> alphas0,
                                        std::span<const double> alphas1) {
  strided_dual<true>(dst0, dst1, src_block, k0, n_elim, stride, row0, alphas0, alphas1);
}
void schur_panel_minus_nofma_strided_dual(std::span<double> dst0, std::span<double> dst1,
                                          std::span<const double> src_block, std::uint64_t k0,
                                          std::uint64_t n_elim, std::uint64_t stride,
                                          std::uint64_t row0, std::span<const double> alphas0,
                                          std::span<const double> alphas1) {
  strided_dual<false>(dst0, dst1, src_block, k0, n_elim, stride, row0, alphas0, alphas1);
}

// The four destinations must have lengths len0, len0 − 1, len0 − 2 and len0 − 3. A caller that
// walks a lower triangle gets these by starting each column on its own diagonal.
void schur_panel_minus_fma_strided_quad(
    std::span<double> dst0, std::span<double> dst1, std::span<double> dst2, std::span<double> dst3,
    std::span<const double> src_block, std::uint64_t k0, std::uint64_t n_elim, std::uint64_t stride,
    std::uint64_t row0, std::span<const double> alphas0, std::span<const double> alphas1,
    std::span<const double> alphas2, std::span<const double> alphas3) {
  strided_quad<true>(dst0, dst1, dst2, dst3, src_block, k0, n_elim, stride, row0, alphas0, alphas1,
                     alphas2, alphas3);
}
void schur_panel_minus_nofma_strided_quad(
    std::span<double> dst0, std::span<double> dst1, std::span<double> dst2, std::span<double> dst3,
    std::span<const double> src_block, std::uint64_t k0, std::uint64_t n_elim, std::uint64_t stride,
    std::uint64_t row0, std::span<const double> alphas0, std::span<const double> alphas1,
    std::span<const double> alphas2, std::span<const double> alphas3) {
  strided_quad<false>(dst0, dst1, dst2, dst3, src_block, k0, n_elim, stride, row0, alphas0, alphas1,
                      alphas2, alphas3);
}

}  // namespace kelvo
