// The elimination loops of AMD and AMF and the postorder that turns a finished workspace into a
// permutation. Internal to the ordering core: the entry points in amd.hpp tie them together.
#pragma once

#include <cstdint>
#include <vector>

#include "ordering-core/elimination.hpp"
#include "ordering-core/quotient_graph.hpp"

namespace kelvo::ordering_core {

/// Eliminates every variable of the workspace, each time a supervariable of least approximate
/// external degree (the head of the lowest non-empty bucket, so the one pushed last). Returns
/// the predictions, the dense block included (all zero without `predict`).
Predictions amd_eliminate(QuotientGraph& g, bool predict);

/// AMF's next pivot: the head of the lowest non-empty bucket, or, in the wide buckets above n,
/// the variable of least score (nearer the head on a tie). -1 when every bucket is empty.
std::int32_t amf_select_pivot(QuotientGraph& g);

/// As `amd_eliminate`, choosing pivots by approximate fill instead of degree.
Predictions amf_eliminate(QuotientGraph& g, bool predict);

/// The permutation of a finished workspace: a postorder of the assembly tree visiting the
/// largest child subtree last, each element after the variables merged into it, the dense
/// variables at the very end. Reuses the workspace's arrays; allocates only the result.
std::vector<std::int32_t> amd_postorder(QuotientGraph& g);

}  // namespace kelvo::ordering_core
