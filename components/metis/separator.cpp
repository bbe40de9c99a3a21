// The separator of a bisection: a minimum vertex cover of its cut edges.
//
// Trusts the working-graph invariants and one label per vertex. The cut edges form a bipartite
// graph between L (part-0 vertices next to part 1) and R (part-1 vertices next to part 0); a
// maximum matching found by depth-first augmenting paths, taken L vertex by L vertex in ascending
// order, gives by König's theorem a cover of the same size.
#include "metis/separator.hpp"

#include <utility>

#include "base/require.hpp"
#include "metis/work_meter.hpp"

namespace kelvo::metis {

namespace {

constexpr std::int32_t kNone = -1;

struct CutGraph {
  /// The L vertices, ascending.
  std::vector<std::int32_t> left;
  /// The R vertices, ascending.
  std::vector<std::int32_t> right;
  /// Length |L|+1: the R neighbours (as R indices) of left[i] are radj[rptr[i] .. rptr[i+1]).
  std::vector<std::int32_t> rptr;
  std::vector<std::int32_t> radj;
};

CutGraph build_cut_graph(const Graph& g, const Labels& labels) {
  count_work(2 * (static_cast<std::uint64_t>(g.n) + g.adjncy.size()));
  CutGraph c;
  std::vector<std::int32_t> right_index(static_cast<std::size_t>(g.n), kNone);
  auto touches = [&](std::int32_t v, std::uint8_t other) {
    for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
      const std::int32_t u = g.adjncy[p];
      KELVO_REQUIRE(u >= 0 && u < g.n, "separator_from_bisection: neighbour outside the graph");
      if (labels[u] == other) return true;
    }
    return false;
  };
  for (std::int32_t v = 0; v < g.n; ++v) {
    if (labels[v] == kPart0 && touches(v, kPart1)) c.left.push_back(v);
    if (labels[v] == kPart1 && touches(v, kPart0)) {
      right_index[v] = static_cast<std::int32_t>(c.right.size());
      c.right.push_back(v);
    }
  }
  c.rptr.push_back(0);
  for (const std::int32_t v : c.left) {
    for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
      const std::int32_t r = right_index[g.adjncy[p]];
      if (r != kNone) c.radj.push_back(r);
    }
    c.rptr.push_back(static_cast<std::int32_t>(c.radj.size()));
  }
  return c;
}

struct Matching {
  /// Per L index: matched R index or kNone.
  std::vector<std::int32_t> mate_left;
  /// Per R index: matched L index or kNone.
  std::vector<std::int32_t> mate_right;
  /// Per R index: the search (L index) that last visited it; a stamp spares clearing per search.
  std::vector<std::int32_t> visited;
};

// Depth-first search for an augmenting path from L vertex `root`, trying R neighbours in list order
// and skipping visited ones; an explicit stack keeps the depth off the call stack (the coarsest
// graph can be large when coarsening stops early). Augments and returns true on success.
bool augment_matching(const CutGraph& c, std::int32_t root, Matching& m) {
  struct Frame {
    std::int32_t l;     // L index searched from
    std::int32_t next;  // position in radj of the next R neighbour to try
    std::int32_t via;   // R index through which this frame was entered (kNone at the root)
  };
  std::vector<Frame> stack{{root, c.rptr[root], kNone}};
  std::uint64_t steps = 1;
  while (!stack.empty()) {
    ++steps;
    Frame& f = stack.back();
    if (f.next == c.rptr[f.l + 1]) {
      stack.pop_back();  // no path from this L vertex
      continue;
    }
    const std::int32_t r = c.radj[f.next++];
    if (m.visited[r] == root) continue;
    m.visited[r] = root;
    if (m.mate_right[r] != kNone) {
      const std::int32_t l2 = m.mate_right[r];
      stack.push_back({l2, c.rptr[l2], r});
      continue;
    }
    // r is free: flip the path back to the root.
    std::int32_t free_r = r;
    for (std::size_t k = stack.size(); k-- > 0;) {
      const Frame& step = stack[k];
      m.mate_left[step.l] = free_r;
      m.mate_right[free_r] = step.l;
      free_r = step.via;
    }
    count_work(steps + stack.size());
    return true;
  }
  count_work(steps);
  return false;
}

}  // namespace

std::int32_t separator_from_bisection(const Graph& g, Labels& labels) {
  KELVO_REQUIRE(labels.size() >= static_cast<std::size_t>(g.n),
                "separator_from_bisection: labels too short");
  const CutGraph c = build_cut_graph(g, labels);
  if (c.left.empty() || c.right.empty()) return 0;
  const auto nl = static_cast<std::int32_t>(c.left.size());
  const auto nr = c.right.size();
  Matching m{std::vector<std::int32_t>(static_cast<std::size_t>(nl), kNone),
             std::vector<std::int32_t>(nr, kNone), std::vector<std::int32_t>(nr, kNone)};
  for (std::int32_t l = 0; l < nl; ++l) (void)augment_matching(c, l, m);
  // König: what alternating paths from the free L vertices reach.
  std::vector<std::uint8_t> mark_left(static_cast<std::size_t>(nl), 0), mark_right(nr, 0);
  std::vector<std::int32_t> stack;
  for (std::int32_t l = 0; l < nl; ++l) {
    if (m.mate_left[l] == kNone) {
      mark_left[l] = 1;
      stack.push_back(l);
    }
  }
  while (!stack.empty()) {
    const std::int32_t x = stack.back();
    stack.pop_back();
    for (std::int32_t p = c.rptr[x]; p < c.rptr[x + 1]; ++p) {
      const std::int32_t r = c.radj[p];
      if (mark_right[r]) continue;
      mark_right[r] = 1;
      const std::int32_t y = m.mate_right[r];
      if (y != kNone && !mark_left[y]) {
        mark_left[y] = 1;
        stack.push_back(y);
      }
    }
  }
  std::int32_t cover = 0;
  for (std::int32_t l = 0; l < nl; ++l) {
    if (!mark_left[l]) {
      labels[c.left[l]] = kSeparatorLabel;
      ++cover;
    }
  }
  for (std::size_t r = 0; r < nr; ++r) {
    if (mark_right[r]) {
      labels[c.right[r]] = kSeparatorLabel;
      ++cover;
    }
  }
  return cover;
}

}  // namespace kelvo::metis
