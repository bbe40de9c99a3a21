// Bit-for-bit comparison of factored fronts, for the tests that demand the same front from two
// ways of computing it (pending or immediate updates, chunks or one piece, one thread or many).
#pragma once

#include <string>

#include "dense/front/front_types.hpp"
#include "support/same_bits.hpp"

namespace kelvo::test {

/// The name of the first field in which x and y differ, doubles compared by their bits; empty
/// when every field agrees. Every field counts: the sizes and counters as much as the values.
inline std::string front_difference(const FrontFactor& x, const FrontFactor& y) {
  const struct {
    const char* name;
    bool same;
  } fields[] = {
      {"l", same_bits(x.l, y.l)},
      {"d_diag", same_bits(x.d_diag, y.d_diag)},
      {"d_subdiag", same_bits(x.d_subdiag, y.d_subdiag)},
      {"perm", x.perm == y.perm},
      {"perm_inv", x.perm_inv == y.perm_inv},
      {"contrib", same_bits(x.contrib, y.contrib)},
      {"nrow", x.nrow == y.nrow},
      {"ncol", x.ncol == y.ncol},
      {"nelim", x.nelim == y.nelim},
      {"ncb", x.ncb == y.ncb},
      {"n_del_out", x.n_del_out == y.n_del_out},
      {"pos", x.pos == y.pos},
      {"neg", x.neg == y.neg},
      {"zero", x.zero == y.zero},
      {"rook_rescues", x.rook_rescues == y.rook_rescues},
      {"n_tiny", x.n_tiny == y.n_tiny},
      {"n_threshold_fail_accepts", x.n_threshold_fail_accepts == y.n_threshold_fail_accepts},
      {"zero_tol", same_bits(x.zero_tol, y.zero_tol)},
      {"zero_tol_sq", same_bits(x.zero_tol_sq, y.zero_tol_sq)},
      {"needs_refinement", x.needs_refinement == y.needs_refinement},
  };
  for (const auto& field : fields) {
    if (!field.same) return field.name;
  }
  return {};
}

}  // namespace kelvo::test
