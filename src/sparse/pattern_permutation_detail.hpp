// A way of permuting a whole pattern that `permute_pattern_into` takes only for large patterns,
// reachable here on small ones so that tests can compare it with the others on every shape they
// build. Callers use sparse/pattern_permutation.hpp.
#pragma once

#include <cstdint>
#include <span>

#include "sparse/csc_matrix.hpp"

namespace kelvo::detail {

/// `permute_pattern_into` of a whole pattern, always by renaming each old column's rows into its
/// new column and sorting them (or, when long sparse columns dominate, by a transposition) instead
/// of reading the pattern in the new column order.
void permute_pattern_renaming_into(const SymmetricPattern& pattern,
                                   std::span<const std::uint64_t> perm, SymmetricPattern& out);

}  // namespace kelvo::detail
