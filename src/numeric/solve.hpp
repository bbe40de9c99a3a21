// Solves of one right-hand side with a stored factor, and the D solve every solve shares.
//
// The factor satisfies P·S·A·S·Pᵀ = L·D·Lᵀ, so x = S·Pᵀ·L⁻ᵀ·D⁻¹·L⁻¹·P·S·b: scale b, gather it
// into the permuted order, run the forward unit-L solve front by front (each front's pivots and
// the rows below them), the block-diagonal D solve, the backward Lᵀ solve, scatter back and scale
// again. Every update is a product rounded on its own and then a subtraction (never a fused
// multiply-add) and every sum runs in increasing index order, so a solve gives the same bits on
// every processor. The solves run in the calling thread and only read the factor.
//
// A singular or nearly singular block of D does not fail a solve: the D rule leaves the entries
// of such a block as they are, and non-finite values flow through into x.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dense/front/front_types.hpp"
#include "error.hpp"
#include "numeric/numeric_factor.hpp"

namespace kelvo {

/// Scratch of one plain solve, sized once from the factor and reused by every solve with it.
struct SolveWorkspace {
  /// n entries: the right-hand side in permuted order.
  std::vector<double> y;
  /// The largest front's `nrow` entries (0 without supernodes): one front's entries.
  std::vector<double> w;
  /// n entries, or none when the factor's scaling was not applied: b·s.
  std::vector<double> scaled;

  /// A zero-filled workspace for `factor`.
  static SolveWorkspace make(const NumericFactor& factor);
};

/// Whether the factor carries a scaling vector the solves apply.
bool solve_applies_scaling(const NumericFactor& factor) noexcept;

/// The largest `nrow` over the factor's fronts; 0 without supernodes.
std::uint64_t max_front_rows(const NumericFactor& factor) noexcept;

/// x = A⁻¹·b in a new vector. The empty vector when n and b are both empty; otherwise the errors
/// of `solve_scaled`.
Result<std::vector<double>> solve_new(const NumericFactor& factor, std::span<const double> b);

/// x = A⁻¹·b into x with the workspace's buffers. `DimensionMismatch` when b, then x, is not n
/// long; nothing is written then.
Result<void> solve_scaled(const NumericFactor& factor, std::span<const double> b,
                          std::span<double> x, SolveWorkspace& workspace);

/// The solve of the permuted factor without the scaling: x = Pᵀ·L⁻ᵀ·D⁻¹·L⁻¹·P·b. The caller
/// guarantees b, x and y hold n entries and w holds the largest front.
void solve_permuted_ldlt(const NumericFactor& factor, std::span<const double> b,
                         std::span<double> x, std::span<double> y, std::span<double> w);

/// Applies D⁻¹ of one front to v[0 … m−1] in place. A zero 1×1 pivot, and a 2×2 block that is
/// negligible or numerically singular, leave their entries unchanged. The caller guarantees that
/// v, `d_diag` and `d_subdiag` hold m entries.
void solve_diagonal(std::span<double> v, const FrontFactor& front, std::uint64_t m);

/// The same rule on one column of row-interleaved values: entry p is v[p·stride]. The
/// multi-right-hand-side solve runs it once per column.
void solve_diagonal_strided(double* v, std::uint64_t stride, const FrontFactor& front,
                            std::uint64_t m);

/// The forward sweep of one front on its entries w[0 … nrow−1]: w[k] −= L(k, j)·w[j] for every
/// pivot column j in order and every row k below it, the pivot block and the rows beneath alike.
void solve_front_forward(const FrontFactor& front, double* w);

/// The backward sweep of one front: for j from nelim down to 1, w[j−1] −= Σ_{k ≥ j} L(k, j−1)·w[k],
/// each sum from zero in increasing k.
void solve_front_backward(const FrontFactor& front, double* w);

/// Checks the parts of one supernode factor a solve reads: rows, local order, L panel and D all
/// of the front's sizes, and the front at most `w_len` rows. Stops naming `what` otherwise.
void require_solvable_front(const SupernodeFactor& sn, std::uint64_t w_len, const char* what);

}  // namespace kelvo
