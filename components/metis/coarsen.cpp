// One coarsening level: visit order, heavy-edge matching, two-hop matching and contraction.
//
// Trusts that the graph keeps the working-graph invariants (no self loops, no repeats, symmetric
// adjacency). On exit every fine vertex has a coarse number in 0..nc-1, each coarse vertex has one
// or two members, and the coarse graph keeps the invariants: no self loops (edges inside a pair
// vanish), no repeats (parallel edges are summed).
#include "metis/coarsen.hpp"

#include <algorithm>
#include <numeric>

#include "base/require.hpp"
#include "base/saturate.hpp"
#include "metis/random.hpp"
#include "metis/work_meter.hpp"

namespace kelvo::metis {

namespace {

constexpr double kKeepShrink = 0.95;
constexpr std::int32_t kMinTwoHopVertices = 4;

// Identity shuffled (Fisher–Yates from the top, one draw per position above 1), then sorted stably
// by degree so that among equal degrees the order stays random.
std::vector<std::int32_t> visit_order(const Graph& g, std::uint64_t& rng) {
  std::vector<std::int32_t> order(static_cast<std::size_t>(g.n));
  std::iota(order.begin(), order.end(), 0);
  if (g.n > 1) {
    for (std::int32_t k = g.n; k >= 2; --k) {
      const auto j = splitmix64::below(rng, static_cast<std::uint64_t>(k));
      std::swap(order[static_cast<std::size_t>(k - 1)], order[j]);
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [&g](std::int32_t a, std::int32_t b) { return g.degree(a) < g.degree(b); });
  return order;
}

constexpr std::int32_t kUnmatched = -1;

// Pairs each unmatched vertex with its unmatched neighbour of largest edge weight (smallest number
// on ties); a vertex with none stays alone. Returns the number of coarse vertices.
std::int32_t heavy_edge_matching(const Graph& g, const std::vector<std::int32_t>& order,
                                 std::vector<std::int32_t>& match,
                                 std::vector<std::int32_t>& cmap) {
  std::int32_t c = 0;
  for (const std::int32_t v : order) {
    if (match[v] != kUnmatched) continue;
    std::int32_t pick = -1;
    std::int32_t pick_w = 0;
    for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
      const std::int32_t u = g.adjncy[p];
      if (match[u] != kUnmatched) continue;
      const std::int32_t w = g.adjwgt[p];
      if (pick < 0 || w > pick_w || (w == pick_w && u < pick)) {
        pick = u;
        pick_w = w;
      }
    }
    if (pick < 0) {
      match[v] = v;
      cmap[v] = c;
    } else {
      match[v] = pick;
      match[pick] = v;
      cmap[v] = c;
      cmap[pick] = c;
    }
    ++c;
  }
  return c;
}

// Pairs each lone vertex j (ascending) with the first lone vertex two hops away, scanning j's
// neighbours x in list order and x's neighbours in list order. A vertex once paired never becomes
// lone again, so each x keeps a cursor past the leading entries of its list already known to be
// paired: the scan is linear overall, where rescanning from the start would be quadratic on a
// star. The cursor never passes a lone entry, so the first lone entry other than j is found
// exactly as a full scan would find it.
void two_hop_matching(const Graph& g, std::vector<std::int32_t>& match) {
  std::vector<std::int32_t> cursor(g.xadj.begin(), g.xadj.end() - 1);
  auto lone = [&match](std::int32_t v) { return match[v] == v; };
  std::uint64_t scanned = static_cast<std::uint64_t>(g.n);
  for (std::int32_t j = 0; j < g.n; ++j) {
    if (!lone(j)) continue;
    for (std::int32_t p = g.xadj[j]; p < g.xadj[j + 1]; ++p) {
      const std::int32_t x = g.adjncy[p];
      const std::int32_t end = g.xadj[x + 1];
      std::int32_t& q = cursor[x];
      const std::int32_t from = q;
      while (q < end && !lone(g.adjncy[q])) ++q;
      std::int32_t r = q;
      // The cursor may rest on j itself (lone); the candidate is then further on. Entries skipped
      // here are paired and are passed by the cursor once j is paired or for good stays lone.
      if (r < end && g.adjncy[r] == j) {
        ++r;
        while (r < end && !lone(g.adjncy[r])) ++r;
      }
      scanned += static_cast<std::uint64_t>(r - from) + 1;
      if (r < end) {
        const std::int32_t v = g.adjncy[r];
        match[j] = v;
        match[v] = j;
        break;
      }
    }
  }
  count_work(scanned);
}

// Coarse numbers by lowest member, after two-hop matching changed the pairs.
std::int32_t renumber_by_lowest_member(const std::vector<std::int32_t>& match,
                                       std::vector<std::int32_t>& cmap) {
  std::fill(cmap.begin(), cmap.end(), -1);
  std::int32_t c = 0;
  for (std::size_t v = 0; v < match.size(); ++v) {
    if (cmap[v] >= 0) continue;
    cmap[v] = c;
    cmap[match[v]] = c;
    ++c;
  }
  return c;
}

// Contracts the pairs into a graph of nc vertices. Members of a coarse vertex are walked in
// descending number; coarse neighbours are appended in the order first met, with their edge
// weights summed through a per-coarse-vertex slot array (no hashing).
Graph contract(const Graph& g, const std::vector<std::int32_t>& match,
               const std::vector<std::int32_t>& cmap, std::int32_t nc) {
  // members[2c], members[2c+1]: the larger then the smaller member (or -1).
  std::vector<std::int32_t> members(2 * static_cast<std::size_t>(nc), -1);
  for (std::int32_t v = 0; v < g.n; ++v) {
    const std::int32_t m = match[v];
    if (m == v) {
      members[2 * static_cast<std::size_t>(cmap[v])] = v;
    } else if (v > m) {
      members[2 * static_cast<std::size_t>(cmap[v])] = v;
      members[2 * static_cast<std::size_t>(cmap[v]) + 1] = m;
    }
  }
  Graph cg;
  cg.n = nc;
  cg.xadj.reserve(static_cast<std::size_t>(nc) + 1);
  cg.vwgt.assign(static_cast<std::size_t>(nc), 0);
  cg.adjncy.reserve(g.adjncy.size());
  cg.adjwgt.reserve(g.adjncy.size());
  // slot[cn]: position in cg.adjncy of coarse neighbour cn for the coarse vertex in hand, valid
  // when it is at or after that vertex's start.
  std::vector<std::int64_t> slot(static_cast<std::size_t>(nc), -1);
  for (std::int32_t c = 0; c < nc; ++c) {
    const auto start = static_cast<std::int64_t>(cg.adjncy.size());
    std::int32_t w = 0;
    for (int k = 0; k < 2; ++k) {
      const std::int32_t v = members[2 * static_cast<std::size_t>(c) + k];
      if (v < 0) continue;
      w = base::saturating_add(w, g.vwgt[v]);
      for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
        const std::int32_t cn = cmap[g.adjncy[p]];
        if (cn == c) continue;
        std::int64_t& s = slot[cn];
        if (s >= start) {
          cg.adjwgt[s] = base::saturating_add(cg.adjwgt[s], g.adjwgt[p]);
        } else {
          s = static_cast<std::int64_t>(cg.adjncy.size());
          cg.adjncy.push_back(cn);
          cg.adjwgt.push_back(g.adjwgt[p]);
        }
      }
    }
    cg.vwgt[c] = w;
    KELVO_REQUIRE(cg.adjncy.size() <= static_cast<std::size_t>(INT32_MAX),
                  "coarsen_once: coarse adjacency exceeds 32 bits");
    cg.xadj.push_back(static_cast<std::int32_t>(cg.adjncy.size()));
  }
  return cg;
}

}  // namespace

CoarseLevel coarsen_once(const Graph& g, std::uint64_t& rng, std::uint32_t& two_hop,
                         double matching_ratio) {
  KELVO_REQUIRE(g.xadj.size() == static_cast<std::size_t>(g.n) + 1 &&
                    g.vwgt.size() == static_cast<std::size_t>(g.n) &&
                    g.adjwgt.size() == g.adjncy.size(),
                "coarsen_once: graph vectors of inconsistent lengths");
  count_work(2 * (static_cast<std::uint64_t>(g.n) + g.adjncy.size()));  // matching, contraction
  const std::vector<std::int32_t> order = visit_order(g, rng);
  std::vector<std::int32_t> match(static_cast<std::size_t>(g.n), kUnmatched);
  std::vector<std::int32_t> cmap(static_cast<std::size_t>(g.n), -1);
  std::int32_t nc = heavy_edge_matching(g, order, match, cmap);
  if (g.n >= kMinTwoHopVertices &&
      static_cast<double>(nc) / static_cast<double>(g.n) > matching_ratio) {
    ++two_hop;
    two_hop_matching(g, match);
    nc = renumber_by_lowest_member(match, cmap);
  }
  CoarseLevel level;
  level.graph = contract(g, match, cmap, nc);
  level.cmap = std::move(cmap);
  return level;
}

std::vector<CoarseLevel> coarsen(const Graph& g, const MetisOptions& options, std::uint64_t& rng,
                                 std::uint32_t& two_hop) {
  std::vector<CoarseLevel> levels;
  for (;;) {
    // Re-read after every push: growing the vector moves the levels.
    const Graph& current = levels.empty() ? g : levels.back().graph;
    const std::int32_t n = current.n;
    if (n < 0 || static_cast<std::uint32_t>(n) <= options.coarsen_to) break;
    CoarseLevel level = coarsen_once(current, rng, two_hop, options.matching_ratio);
    const std::int32_t nc = level.graph.n;
    if (static_cast<double>(nc) <= kKeepShrink * static_cast<double>(n)) {
      levels.push_back(std::move(level));
      continue;
    }
    if (nc > 0 && nc < n) levels.push_back(std::move(level));
    break;
  }
  return levels;
}

std::vector<std::uint8_t> project_labels(const std::vector<std::int32_t>& cmap,
                                         const std::vector<std::uint8_t>& coarse_labels) {
  std::vector<std::uint8_t> fine(cmap.size());
  for (std::size_t v = 0; v < cmap.size(); ++v) {
    const std::int32_t c = cmap[v];
    KELVO_REQUIRE(c >= 0 && static_cast<std::size_t>(c) < coarse_labels.size(),
                  "project_labels: coarse vertex out of range");
    fine[v] = coarse_labels[static_cast<std::size_t>(c)];
  }
  return fine;
}

}  // namespace kelvo::metis
