// Approximate minimum degree: the elimination loop over degree buckets.
//
// Bucket d holds the principal variables of approximate external degree d, newest first. The
// caller hands a freshly built workspace; on return every variable is eliminated (or dense) and
// the workspace holds the assembly tree that `amd_postorder` reads.
#include "ordering-core/minimum_degree.hpp"

namespace kelvo::ordering_core {

Predictions amd_eliminate(QuotientGraph& g) {
  Predictions acc;
  while (g.eliminated < g.n) {
    std::uint64_t d = g.min_bucket;
    while (d < g.n && g.bucket_head[d] == -1) ++d;
    if (d >= g.n) break;
    g.min_bucket = d;
    const std::int32_t me = g.bucket_head[d];
    const std::int32_t next = g.bucket_next[me];
    if (next != -1) g.bucket_prev[next] = -1;
    g.bucket_head[d] = next;

    const std::int32_t e0 = g.elem_count[me];
    ElementSpan el = construct_element<Method::Amd>(g, me);
    update_after_pivot<Method::Amd>(g, me, el, e0, acc);
  }
  add_dense_terms(acc, static_cast<double>(g.dense_count));
  return acc;
}

}  // namespace kelvo::ordering_core
