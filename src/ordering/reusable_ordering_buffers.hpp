// 32-bit arrays the ordering step is done with, handed on instead of freed.
//
// On a large pattern the ordering's 32-bit copy of the pattern and its 32-bit permutation span
// tens of megabytes whose pages have been faulted in. The renamed columns of the tree stages need
// arrays of exactly those sizes; writing them there instead of into fresh memory saves a page
// fault per 4 KiB, which costs as much as the renaming itself. A minimum-degree ordering also hands
// back its workspace's storage, larger still, which the static rows of the analysis can take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ordering-core/ordering.hpp"

namespace kelvo {

/// The ordering's spent arrays, handed on for their memory alone: whoever takes one overwrites it.
struct ReusableOrderingBuffers {
  /// The pattern's n + 1 offsets and then its indices, narrowed (contents no longer needed).
  std::unique_ptr<std::int32_t[]> pattern;
  /// Entries in `pattern`.
  std::size_t pattern_size = 0;
  /// The ordering's own permutation (contents no longer needed).
  std::vector<std::int32_t> perm;
  /// The minimum-degree workspace's storage and front-size sum (empty for other orderings).
  ordering_core::SpentWorkspace workspace;
};

}  // namespace kelvo
