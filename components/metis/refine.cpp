// FM edge-cut refinement.
//
// Trusts the working-graph invariants and a label per vertex, each 0 or 1. Gains are held in 32
// bits and updated with wrapping arithmetic (signed overflow would be undefined; saturated edge
// weights can reach it); the cut is tracked in 64 bits. On exit the labels are the start of the
// last pass rolled forward to its result.
#include "metis/refine.hpp"

#include <algorithm>
#include <limits>

#include "base/require.hpp"
#include "base/saturate.hpp"
#include "metis/priority_queue.hpp"
#include "metis/work_meter.hpp"

namespace kelvo::metis {

namespace {

/// A pass ends after this many moves without a new best.
constexpr int kMaxStall = 50;

std::int32_t wrapping_add(std::int32_t a, std::int64_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

struct FmWork {
  /// Per vertex: edge weight to the other part minus edge weight to its own part.
  std::vector<std::int32_t> gain;
  /// Per vertex: moved in this pass.
  std::vector<std::uint8_t> locked;
  /// Vertices moved in this pass, in order.
  std::vector<std::int32_t> log;
  GainQueue queue;
};

void compute_gains(const Graph& g, const Labels& labels, FmWork& w) {
  for (std::int32_t v = 0; v < g.n; ++v) {
    std::int32_t ext = 0, own = 0;
    for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
      const std::int32_t u = g.adjncy[p];
      KELVO_REQUIRE(u >= 0 && u < g.n, "fm_refine_bisection: neighbour outside the graph");
      if (labels[u] == labels[v]) {
        own = base::saturating_add(own, g.adjwgt[p]);
      } else {
        ext = base::saturating_add(ext, g.adjwgt[p]);
      }
    }
    w.gain[v] = ext - own;  // both in 0..2^31-1: the difference fits
  }
}

// One pass from `cut`; returns the pass result and leaves the labels to match it.
std::int64_t fm_pass(const Graph& g, Labels& labels, std::int64_t total, std::int64_t bound,
                     std::int64_t cut, FmWork& w) {
  count_work(3 * static_cast<std::uint64_t>(g.n) + g.adjncy.size());
  compute_gains(g, labels, w);
  std::fill(w.locked.begin(), w.locked.end(), 0);
  w.log.clear();
  w.queue.clear();
  for (std::int32_t v = 0; v < g.n; ++v) w.queue.push({w.gain[v], v});
  std::int64_t w0 = part_weight(g, labels, kPart0);
  std::int64_t w1 = total - w0;
  std::int64_t best = cut;
  bool balanced = std::max(w0, w1) <= bound;
  std::size_t best_prefix = 0;
  int stall = 0;
  while (!w.queue.empty()) {
    const GainEntry top = w.queue.top();
    w.queue.pop();
    const std::int32_t v = top.vertex;
    count_work(1);
    if (w.locked[v] || top.key != w.gain[v]) continue;
    count_work(static_cast<std::uint64_t>(g.degree(v)));
    const std::uint8_t from = labels[v];
    labels[v] = static_cast<std::uint8_t>(1 - from);
    if (from == kPart0) {
      w0 -= g.vwgt[v];
      w1 += g.vwgt[v];
    } else {
      w0 += g.vwgt[v];
      w1 -= g.vwgt[v];
    }
    w.locked[v] = 1;
    w.log.push_back(v);
    for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
      const std::int32_t u = g.adjncy[p];
      if (w.locked[u]) continue;
      const std::int64_t delta = 2 * static_cast<std::int64_t>(g.adjwgt[p]);
      w.gain[u] = wrapping_add(w.gain[u], labels[u] == from ? delta : -delta);
      w.queue.push({w.gain[u], u});
    }
    cut -= top.key;
    if (std::max(w0, w1) <= bound && (!balanced || cut < best)) {
      best = cut;
      best_prefix = w.log.size();
      stall = 0;
      balanced = true;
    } else if (++stall >= kMaxStall) {
      break;
    }
  }
  if (!balanced) return cut;
  for (std::size_t k = w.log.size(); k > best_prefix; --k) {
    const std::int32_t v = w.log[k - 1];
    labels[v] = static_cast<std::uint8_t>(1 - labels[v]);
  }
  return best;
}

}  // namespace

std::int32_t fm_refine_bisection(const Graph& g, Labels& labels, std::uint32_t passes,
                                 double imbalance) {
  KELVO_REQUIRE(labels.size() >= static_cast<std::size_t>(g.n),
                "fm_refine_bisection: labels too short");
  std::int64_t cut = edge_cut(g, labels);
  if (g.n < 2 || passes == 0) return static_cast<std::int32_t>(cut);
  const std::int64_t total = total_vertex_weight(g);
  const std::int64_t bound = part_bound(total, imbalance);
  FmWork w;
  w.gain.assign(static_cast<std::size_t>(g.n), 0);
  w.locked.assign(static_cast<std::size_t>(g.n), 0);
  for (std::uint32_t pass = 0; pass < passes; ++pass) {
    const std::int64_t result = fm_pass(g, labels, total, bound, cut, w);
    const bool unchanged = result == cut;
    cut = result;
    if (unchanged) break;
  }
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      cut, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace kelvo::metis
