// Test-only entry points: the minimum-degree drivers with the workspace's elbow room cut down, so
// that tests can force the in-place compaction on small graphs. Not for use by the library.
#pragma once

#include <cstdint>

#include "ordering-core/amd.hpp"

namespace kelvo::ordering_core::testing {

/// `order_amd_with` with the workspace storage cut to `storage_len` entries, never fewer than
/// nnz + n (the room compaction needs) nor more than the default.
OrderingExpected<OrderingResult<AmdStats>> order_amd_with_storage(const GraphView& graph,
                                                                  const AmdOptions& options,
                                                                  std::uint64_t storage_len);
/// `order_amf_with`, likewise.
OrderingExpected<OrderingResult<AmdStats>> order_amf_with_storage(const GraphView& graph,
                                                                  const AmfOptions& options,
                                                                  std::uint64_t storage_len);

}  // namespace kelvo::ordering_core::testing
