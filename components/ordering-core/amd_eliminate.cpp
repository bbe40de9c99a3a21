// Approximate minimum degree: the elimination loop over degree buckets.
//
// Bucket d holds the principal variables of approximate external degree d, newest first. The
// caller hands a freshly built workspace; on return every variable is eliminated (or dense) and
// the workspace holds the assembly tree that `amd_postorder` reads.
#include "ordering-core/minimum_degree.hpp"

namespace kelvo::ordering_core {

namespace {

/// The head of the lowest non-empty bucket (the variable pushed last), taken out of it; -1 when
/// every bucket is empty.
std::int32_t amd_select_pivot(QuotientGraph& g) {
  std::uint64_t d = g.min_bucket;
  while (d < g.n && g.bucket_head[d] == -1) ++d;
  if (d >= g.n) return -1;
  g.min_bucket = d;
  const std::int32_t me = g.bucket_head[d];
  const std::int32_t next = g.vertex[me].bucket_next;
  if (next != -1) g.vertex[next].bucket_prev = -1;
  g.bucket_head[d] = next;
  return me;
}

}  // namespace

Predictions amd_eliminate(QuotientGraph& g, bool predict) {
  return eliminate_all<Method::Amd>(
      g, [](QuotientGraph& w) { return amd_select_pivot(w); }, predict);
}

}  // namespace kelvo::ordering_core
