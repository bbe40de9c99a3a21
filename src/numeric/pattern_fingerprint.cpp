/*
 * Feeds a matrix's two index arrays through one hash state and joins the digest to the order and
 * entry count.
 */
#include "numeric/pattern_fingerprint.hpp"

#include "base/siphash.hpp"

namespace kelvo {

std::uint64_t pattern_hash(std::span<const std::uint64_t> col_ptr,
                           std::span<const std::uint64_t> row_idx) noexcept {
  base::SipHash13 h;
  // Each length precedes its entries, marking where one array ends.
  h.push_u64(col_ptr.size());
  for (const std::uint64_t c : col_ptr) h.push_u64(c);
  h.push_u64(row_idx.size());
  for (const std::uint64_t r : row_idx) h.push_u64(r);
  return h.finish();
}

PatternKey pattern_fingerprint(const CscMatrix& a) noexcept {
  return PatternKey{a.n, a.nnz(), pattern_hash(a.col_ptr, a.row_idx)};
}

}  // namespace kelvo
