// Push-relabel maximum flow, highest label first.
//
// The active nodes wait in one first-in-first-out queue per label and the node discharged next is
// the front of the highest non-empty queue. A node that can push no more is relabelled exactly (one
// above its lowest residual neighbour); when that empties its old label, every node above the gap
// can no longer reach the sink and is lifted past the source's label at once, so its excess drains
// back to the source in the same loop. There is no global relabelling: the networks here are
// bands a few edges deep. On exit no node but the source and the sink holds excess, so the flow is
// a maximum flow and the residual search from the source finds the source side of a minimum cut.
#include "kahip/flow.hpp"

#include <algorithm>
#include <limits>

#include "base/require.hpp"
#include "base/saturate.hpp"

namespace kelvo::kahip {
namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

/// The network and the push-relabel state; all arrays are sized once in `build`.
struct PushRelabel {
  std::uint64_t n = 0;
  std::uint64_t source = 0;
  std::uint64_t sink = 0;
  /// Arcs, the forward arc of edge k at 2k' and its partner right after it (k' counts the edges
  /// that are not self loops).
  std::vector<FlowArc> arcs;
  /// Length n+1: the arcs leaving node v are arc_ids[arc_start[v] .. arc_start[v+1]), in creation
  /// order.
  std::vector<std::uint64_t> arc_start;
  std::vector<std::uint64_t> arc_ids;
  /// Per node: height, excess and whether it waits in a bucket.
  std::vector<std::uint64_t> label;
  std::vector<std::int64_t> excess;
  std::vector<std::uint8_t> active;
  /// Length n: nodes other than the source and the sink per label below n.
  std::vector<std::uint64_t> count;
  /// The nodes counted at each label below n, as doubly linked lists (`layer_front` per label,
  /// `layer_next`/`layer_prev` per node), so that the gap rule visits only the nodes it lifts.
  std::vector<std::uint64_t> layer_front;
  std::vector<std::uint64_t> layer_next;
  std::vector<std::uint64_t> layer_prev;
  /// No label above this one (and below n) has a counted node.
  std::uint64_t highest_layer = 0;
  /// Length 2n+1: front and back of each label's queue; `next` links a node to the one behind it.
  std::vector<std::uint64_t> bucket_front;
  std::vector<std::uint64_t> bucket_back;
  std::vector<std::uint64_t> next;
  /// The highest label whose queue may be non-empty.
  std::uint64_t top = 0;

  std::int64_t residual(std::uint64_t a) const { return arcs[a].capacity - arcs[a].flow; }

  void enqueue(std::uint64_t v) {
    const std::uint64_t l = label[v];
    KELVO_REQUIRE(l < bucket_front.size(), "max_flow: label beyond the highest bucket");
    next[v] = kNone;
    if (bucket_back[l] == kNone) {
      bucket_front[l] = v;
    } else {
      next[bucket_back[l]] = v;
    }
    bucket_back[l] = v;
    active[v] = 1;
    top = std::max(top, l);
  }

  std::uint64_t dequeue(std::uint64_t l) {
    const std::uint64_t v = bucket_front[l];
    bucket_front[l] = next[v];
    if (bucket_front[l] == kNone) bucket_back[l] = kNone;
    active[v] = 0;
    return v;
  }

  bool is_terminal(std::uint64_t v) const { return v == source || v == sink; }

  void count_at(std::uint64_t v, std::uint64_t l) {
    ++count[l];
    layer_prev[v] = kNone;
    layer_next[v] = layer_front[l];
    if (layer_front[l] != kNone) layer_prev[layer_front[l]] = v;
    layer_front[l] = v;
    highest_layer = std::max(highest_layer, l);
  }

  void uncount(std::uint64_t v, std::uint64_t l) {
    --count[l];
    if (layer_prev[v] == kNone) {
      layer_front[l] = layer_next[v];
    } else {
      layer_next[layer_prev[v]] = layer_next[v];
    }
    if (layer_next[v] != kNone) layer_prev[layer_next[v]] = layer_prev[v];
  }

  void push(std::uint64_t v, std::uint64_t a) {
    const std::uint64_t w = arcs[a].to;
    const std::int64_t delta = std::min(residual(a), excess[v]);
    arcs[a].flow += delta;
    arcs[arcs[a].reverse].flow -= delta;
    excess[v] -= delta;
    excess[w] += delta;
    if (!is_terminal(w) && active[w] == 0) enqueue(w);
  }

  void build(std::uint64_t node_count, std::span<const FlowEdge> edges);
  void saturate_source();
  void gap(std::uint64_t h, std::uint64_t v);
  bool relabel(std::uint64_t v);
  void discharge(std::uint64_t v);
  void run();
  FlowResult result() const;
};

void PushRelabel::build(std::uint64_t node_count, std::span<const FlowEdge> edges) {
  n = node_count;
  arc_start.assign(n + 1, 0);
  std::vector<std::uint64_t> tails;
  for (const FlowEdge& e : edges) {
    if (e.from == e.to) continue;
    const std::uint64_t a = arcs.size();
    arcs.push_back({e.to, a + 1, e.capacity, 0});
    arcs.push_back({e.from, a, 0, 0});
    tails.push_back(e.from);
    tails.push_back(e.to);
    ++arc_start[e.from + 1];
    ++arc_start[e.to + 1];
  }
  for (std::uint64_t v = 0; v < n; ++v) arc_start[v + 1] += arc_start[v];
  arc_ids.assign(arcs.size(), 0);
  std::vector<std::uint64_t> fill(arc_start.begin(), arc_start.end() - 1);
  for (std::uint64_t a = 0; a < arcs.size(); ++a) arc_ids[fill[tails[a]]++] = a;

  label.assign(n, 0);
  label[source] = n;
  excess.assign(n, 0);
  active.assign(n, 0);
  count.assign(n, 0);
  layer_front.assign(n, kNone);
  layer_next.assign(n, kNone);
  layer_prev.assign(n, kNone);
  highest_layer = 0;
  for (std::uint64_t v = n; v-- > 0;) {
    if (!is_terminal(v)) count_at(v, 0);
  }
  bucket_front.assign(2 * n + 1, kNone);
  bucket_back.assign(2 * n + 1, kNone);
  next.assign(n, kNone);
  top = 0;
}

void PushRelabel::saturate_source() {
  for (std::uint64_t k = arc_start[source]; k < arc_start[source + 1]; ++k) {
    const std::uint64_t a = arc_ids[k];
    const std::int64_t c = arcs[a].capacity;
    if (c == 0) continue;
    const std::uint64_t w = arcs[a].to;
    arcs[a].flow = c;
    arcs[arcs[a].reverse].flow -= c;
    excess[source] -= c;
    excess[w] += c;
    if (w != sink && active[w] == 0) enqueue(w);
  }
}

// Label h has just lost its last node: nothing above it (below n) can reach the sink any more.
// The lifted nodes join the queue in ascending order; nodes already waiting in a lower queue keep
// their place there under the new label. Each node is lifted at most once (labels never fall), so
// the sorting costs O(n log n) over the whole run.
void PushRelabel::gap(std::uint64_t h, std::uint64_t v) {
  const std::uint64_t lifted_label = n + 1;
  std::vector<std::uint64_t> lifted;
  for (std::uint64_t l = h + 1; l <= highest_layer && l < n; ++l) {
    for (std::uint64_t u = layer_front[l]; u != kNone; u = layer_next[u]) {
      if (label[u] > h && label[u] < n) lifted.push_back(u);
    }
  }
  std::sort(lifted.begin(), lifted.end());
  for (const std::uint64_t u : lifted) {
    uncount(u, label[u]);
    label[u] = lifted_label;
    if (excess[u] > 0 && active[u] == 0) enqueue(u);
  }
  highest_layer = h;
  label[v] = lifted_label;
  enqueue(v);
}

// Returns whether the discharge of v goes on.
bool PushRelabel::relabel(std::uint64_t v) {
  std::uint64_t lowest = kNone;
  for (std::uint64_t k = arc_start[v]; k < arc_start[v + 1]; ++k) {
    const std::uint64_t a = arc_ids[k];
    if (residual(a) > 0) lowest = std::min(lowest, label[arcs[a].to]);
  }
  if (lowest == kNone) {
    label[v] = 2 * n;
    return false;
  }
  const std::uint64_t m = lowest + 1;
  KELVO_REQUIRE(m <= 2 * n, "max_flow: label beyond the highest bucket");
  const std::uint64_t h = label[v];
  if (h < n) {
    uncount(v, h);
    if (h != 0 && count[h] == 0) {
      gap(h, v);
      return false;
    }
  }
  label[v] = m;
  if (m < n) count_at(v, m);
  top = std::max(top, m);
  return true;
}

void PushRelabel::discharge(std::uint64_t v) {
  for (;;) {
    bool pushed = false;
    for (std::uint64_t k = arc_start[v]; k < arc_start[v + 1]; ++k) {
      const std::uint64_t a = arc_ids[k];
      if (residual(a) <= 0 || label[v] != label[arcs[a].to] + 1) continue;
      push(v, a);
      pushed = true;
      if (excess[v] == 0) return;
    }
    if (!pushed && !relabel(v)) return;
  }
}

void PushRelabel::run() {
  saturate_source();
  for (;;) {
    while (top > 0 && bucket_front[top] == kNone) --top;
    if (bucket_front[top] == kNone) return;
    const std::uint64_t v = dequeue(top);
    if (is_terminal(v) || excess[v] <= 0) continue;
    discharge(v);
  }
}

FlowResult PushRelabel::result() const {
  FlowResult r;
  r.value = excess[sink];
  r.source_side.assign(n, 0);
  std::vector<std::uint64_t> queue;
  queue.reserve(n);
  queue.push_back(source);
  r.source_side[source] = 1;
  for (std::uint64_t head = 0; head < queue.size(); ++head) {
    const std::uint64_t v = queue[head];
    for (std::uint64_t k = arc_start[v]; k < arc_start[v + 1]; ++k) {
      const std::uint64_t a = arc_ids[k];
      const std::uint64_t w = arcs[a].to;
      if (residual(a) <= 0 || r.source_side[w] != 0) continue;
      r.source_side[w] = 1;
      queue.push_back(w);
    }
  }
  return r;
}

// Every excess is bounded by the sum of the capacities, so a sum inside the 64-bit range keeps all
// the arithmetic of the run exact.
bool valid_network(std::uint64_t node_count, std::span<const FlowEdge> edges, std::uint64_t source,
                   std::uint64_t sink) {
  if (source == sink || source >= node_count || sink >= node_count) return false;
  std::int64_t total = 0;
  for (const FlowEdge& e : edges) {
    if (e.from >= node_count || e.to >= node_count || e.capacity < 0) return false;
    if (e.from == e.to) continue;
    const auto sum = base::checked_add(total, e.capacity);
    if (!sum) return false;
    total = *sum;
  }
  return true;
}

}  // namespace

ordering_core::OrderingExpected<FlowResult> max_flow(std::uint64_t node_count,
                                                     std::span<const FlowEdge> edges,
                                                     std::uint64_t source, std::uint64_t sink) {
  if (!valid_network(node_count, edges, source, sink)) {
    return std::unexpected(ordering_core::OrderingError::malformed_input());
  }
  PushRelabel pr;
  pr.source = source;
  pr.sink = sink;
  pr.build(node_count, edges);
  pr.run();
  return pr.result();
}

}  // namespace kelvo::kahip
