// Approximate minimum fill: the elimination loop over fill-score buckets.
//
// The workspace has 2n+2 buckets: one per score up to n, then wider ones (see `amf_bucket`), so a
// bucket above n may hold several scores and the pivot is searched within it. Initial scores are
// the degrees, so the first pivot is AMD's.
#include "ordering-core/minimum_degree.hpp"

namespace kelvo::ordering_core {

std::int32_t amf_select_pivot(QuotientGraph& g) {
  const std::uint64_t n_buckets = g.bucket_head.size();
  std::uint64_t b = g.min_bucket;
  while (b < n_buckets && g.bucket_head[b] == -1) ++b;
  if (b >= n_buckets) return -1;
  g.min_bucket = b;
  std::int32_t best = g.bucket_head[b];
  if (b > g.n) {
    for (std::int32_t v = g.vertex[best].bucket_next; v != -1; v = g.vertex[v].bucket_next) {
      if (g.score[v] < g.score[best]) best = v;
    }
  }
  g.remove_from_bucket(best, b);
  return best;
}

Predictions amf_eliminate(QuotientGraph& g, bool predict) {
  return eliminate_all<Method::Amf>(
      g, [](QuotientGraph& w) { return amf_select_pivot(w); }, predict);
}

}  // namespace kelvo::ordering_core
