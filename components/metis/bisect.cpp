// Graph growing, the two measures of a split, and the multi-try initial bisection.
//
// Growing trusts the working-graph invariants; labels it returns have one entry per vertex, every
// entry 0 or 1.
#include "metis/bisect.hpp"

#include <cmath>
#include <deque>
#include <limits>

#include "base/require.hpp"
#include "base/saturate.hpp"
#include "metis/random.hpp"
#include "metis/refine.hpp"
#include "metis/work_meter.hpp"

namespace kelvo::metis {

namespace {

constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

struct GrowState {
  /// Per vertex: saturating sum of its edge weights.
  std::vector<std::int32_t> tot;
  /// Per vertex: saturating sum of its edge weights to part 0.
  std::vector<std::int32_t> ext;
  /// Vertices next to part 0, unordered (removal swaps the last entry in).
  std::vector<std::int32_t> frontier;
  /// Per vertex: whether it is in `frontier`.
  std::vector<std::uint8_t> in_frontier;
};

// After v joined part 0: its neighbours in part 1 gain its edge weight towards part 0 and join
// the frontier.
void add_gain_neighbours(const Graph& g, const Labels& labels, std::int32_t v, GrowState& s) {
  for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
    const std::int32_t u = g.adjncy[p];
    if (labels[u] != kPart1) continue;
    s.ext[u] = base::saturating_add(s.ext[u], g.adjwgt[p]);
    if (!s.in_frontier[u]) {
      s.in_frontier[u] = 1;
      s.frontier.push_back(u);
    }
  }
}

std::int64_t growth_gain(const GrowState& s, std::int32_t u) {
  return 2 * static_cast<std::int64_t>(s.ext[u]) - s.tot[u];
}

}  // namespace

Labels grow_greedy_bisection(const Graph& g, std::uint64_t& rng, std::int64_t target) {
  const auto n = static_cast<std::size_t>(g.n);
  if (n == 0) return {};
  Labels labels(n, kPart1);
  const auto seed = static_cast<std::int32_t>(splitmix64::below(rng, n));
  labels[seed] = kPart0;
  std::int64_t grown = g.vwgt[seed];
  GrowState s;
  s.tot.assign(n, 0);
  s.ext.assign(n, 0);
  s.in_frontier.assign(n, 0);
  for (std::size_t v = 0; v < n; ++v) {
    for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
      s.tot[v] = base::saturating_add(s.tot[v], g.adjwgt[p]);
    }
  }
  add_gain_neighbours(g, labels, seed, s);
  std::uint64_t scanned = 2 * (n + g.adjncy.size());
  while (grown < target && !s.frontier.empty()) {
    scanned += s.frontier.size();
    std::size_t best = 0;
    std::int64_t best_gain = growth_gain(s, s.frontier[0]);
    for (std::size_t k = 1; k < s.frontier.size(); ++k) {
      const std::int64_t gain = growth_gain(s, s.frontier[k]);
      if (gain > best_gain) {
        best = k;
        best_gain = gain;
      }
    }
    const std::int32_t v = s.frontier[best];
    s.frontier[best] = s.frontier.back();
    s.frontier.pop_back();
    labels[v] = kPart0;
    s.in_frontier[v] = 0;
    add_gain_neighbours(g, labels, v, s);
    grown += g.vwgt[v];
  }
  count_work(scanned);
  return labels;
}

Labels grow_bfs_bisection(const Graph& g, std::uint64_t& rng, std::int64_t target) {
  const auto n = static_cast<std::size_t>(g.n);
  if (n == 0) return {};
  Labels labels(n, kPart1);
  count_work(n + g.adjncy.size());
  std::vector<std::uint8_t> seen(n, 0);
  // A vertex enters the queue once, so a plain vector with a head index is the queue.
  std::vector<std::int32_t> queue;
  queue.reserve(n);
  const auto seed = static_cast<std::int32_t>(splitmix64::below(rng, n));
  queue.push_back(seed);
  seen[seed] = 1;
  std::int64_t grown = 0;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    if (grown >= target) break;
    const std::int32_t v = queue[head];
    labels[v] = kPart0;
    for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
      const std::int32_t u = g.adjncy[p];
      if (seen[u]) continue;
      seen[u] = 1;
      queue.push_back(u);
    }
    grown += g.vwgt[v];
  }
  return labels;
}

std::int64_t part_weight(const Graph& g, const Labels& labels, std::uint8_t label) {
  KELVO_REQUIRE(labels.size() >= static_cast<std::size_t>(g.n), "part_weight: labels too short");
  std::int64_t w = 0;
  for (std::int32_t v = 0; v < g.n; ++v) {
    if (labels[v] == label) w += g.vwgt[v];
  }
  return w;
}

std::int32_t edge_cut(const Graph& g, const Labels& labels) {
  KELVO_REQUIRE(labels.size() >= static_cast<std::size_t>(g.n), "edge_cut: labels too short");
  std::int64_t cut = 0;
  for (std::int32_t i = 0; i < g.n; ++i) {
    for (std::int32_t p = g.xadj[i]; p < g.xadj[i + 1]; ++p) {
      const std::int32_t j = g.adjncy[p];
      KELVO_REQUIRE(j >= 0 && j < g.n, "edge_cut: neighbour outside the graph");
      if (i < j && labels[i] != labels[j]) cut += g.adjwgt[p];
    }
  }
  return static_cast<std::int32_t>(std::min(cut, kI32Max));
}

std::int64_t part_bound(std::int64_t total_weight, double imbalance) {
  return base::saturating_cast<std::int64_t>(
      std::ceil(static_cast<double>(total_weight) * (imbalance + 1.0) * 0.5));
}

Labels multi_try_bisection(const Graph& g, const MetisOptions& options, std::uint64_t& rng) {
  const std::int64_t target = total_vertex_weight(g) / 2;
  Labels best(static_cast<std::size_t>(g.n), kPart0);
  std::int32_t best_cut = std::numeric_limits<std::int32_t>::max();
  for (std::uint32_t t = 0; t < options.init_tries; ++t) {
    Labels labels =
        t % 2 == 0 ? grow_greedy_bisection(g, rng, target) : grow_bfs_bisection(g, rng, target);
    const std::int32_t cut = fm_refine_bisection(g, labels, options.fm_passes, options.imbalance);
    if (cut < best_cut) {
      best_cut = cut;
      best = std::move(labels);
    }
  }
  return best;
}

}  // namespace kelvo::metis
