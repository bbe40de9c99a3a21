// Two-queue vertex-separator refinement.
//
// Input: a graph and a 0/1 labelling. Output: a valid separator labelling (no edge joins a vertex
// labelled 0 to one labelled 1) whose weight is returned. A pass moves separator vertices one at a
// time: a vertex v leaves the separator for part d only together with its neighbours in the other
// part o, which join the separator, so validity holds after every move. The pass keeps the
// lightest balanced prefix of its moves and undoes the rest; passes go on while they improve.
//
// Queue entries are deleted lazily: an entry whose key no longer matches its vertex's key is
// dropped when it surfaces (and pushed again with the fresh key if the move is still possible).
#include "scotch/vertex_separator.hpp"

#include <algorithm>
#include <cstddef>

#include "base/require.hpp"
#include "metis/priority_queue.hpp"

namespace kelvo::scotch {
namespace {

using std::int32_t;
using std::int64_t;
using std::size_t;
using std::uint8_t;

constexpr uint8_t kSeparator = metis::kSeparatorLabel;

using Entry = metis::GainEntry;

// A max-heap of entries whose storage survives `clear`, so passes after the first allocate nothing.
class Queue {
 public:
  bool empty() const noexcept { return heap_.empty(); }
  const Entry& top() const noexcept { return heap_.front(); }
  void push(Entry e) {
    heap_.push_back(e);
    std::push_heap(heap_.begin(), heap_.end(), metis::GainEntryLess{});
  }
  void pop() {
    std::pop_heap(heap_.begin(), heap_.end(), metis::GainEntryLess{});
    heap_.pop_back();
  }
  void clear() noexcept { heap_.clear(); }

 private:
  std::vector<Entry> heap_;
};

struct PulledVertex {
  int32_t vertex;
  uint8_t label;
};

struct Move {
  int32_t vertex;
  uint8_t dest;
  /// The vertex's pulled neighbours are pulled[pulled_begin .. next move's pulled_begin).
  size_t pulled_begin;
};

// Everything one call owns: labels, neighbour weights, part weights, queues and the move log.
struct Refinement {
  Refinement(const metis::Graph& graph, metis::Labels& l) : g(graph), labels(l) {}

  const metis::Graph& g;
  metis::Labels& labels;
  int64_t bound = 0;
  int64_t part[2] = {0, 0};
  std::vector<int64_t> nbw[2];
  std::vector<uint8_t> moved;
  Queue queue[2];
  std::vector<Move> log;
  std::vector<PulledVertex> pulled;

  int64_t w(int32_t v) const noexcept { return g.vwgt[v]; }
  // The key of moving v into part d: the drop in separator weight.
  int64_t key(int32_t v, int d) const noexcept { return w(v) - nbw[1 - d][static_cast<size_t>(v)]; }

  void offer(int32_t f) {
    if (labels[static_cast<size_t>(f)] != kSeparator || moved[static_cast<size_t>(f)]) return;
    for (int d = 0; d < 2; ++d) {
      if (nbw[d][static_cast<size_t>(f)] > 0) queue[d].push({key(f, d), f});
    }
  }

  void recompute_part_weights() {
    part[0] = metis::part_weight(g, labels, metis::kPart0);
    part[1] = metis::part_weight(g, labels, metis::kPart1);
  }
};

// The boundary of the lighter part (part 0 on a tie) becomes the separator.
void label_initial_separator(const metis::Graph& g, metis::Labels& labels, const int64_t part[2]) {
  const uint8_t lighter = part[0] > part[1] ? 1 : 0;
  const uint8_t other = 1 - lighter;
  for (int32_t v = 0; v < g.n; ++v) {
    if (labels[static_cast<size_t>(v)] != lighter) continue;
    for (int32_t u : g.neighbours(v)) {
      if (labels[static_cast<size_t>(u)] == other) {
        labels[static_cast<size_t>(v)] = kSeparator;
        break;
      }
    }
  }
}

void fill_queues(Refinement& r) {
  for (Queue& q : r.queue) q.clear();
  std::fill(r.moved.begin(), r.moved.end(), uint8_t{0});
  for (int32_t v = 0; v < r.g.n; ++v) r.offer(v);
}

enum class Pick { Found, Empty };

// Surfaces the first valid entry of queue d: drops entries of moved or non-separator vertices and
// stale entries (re-pushing a stale one with its fresh key while the move stays possible). Leaves
// the valid entry on top.
Pick surface(Refinement& r, int d) {
  Queue& q = r.queue[d];
  while (!q.empty()) {
    const Entry e = q.top();
    const auto v = static_cast<size_t>(e.vertex);
    if (r.moved[v] || r.labels[v] != kSeparator) {
      q.pop();
      continue;
    }
    const int64_t now = r.key(e.vertex, d);
    if (e.key != now) {
      q.pop();
      if (r.nbw[d][v] > 0) q.push({now, e.vertex});
      continue;
    }
    return Pick::Found;
  }
  return Pick::Empty;
}

bool balanced_after(const Refinement& r, int32_t v, int d) noexcept {
  const int o = 1 - d;
  return r.part[d] + r.w(v) <= r.bound && r.part[o] - r.nbw[o][static_cast<size_t>(v)] <= r.bound;
}

// Moves v from the separator into part d, pulling its neighbours in the other part into the
// separator and bringing the neighbour weights up to date. Returns the change of the separator
// weight.
int64_t apply_move(Refinement& r, int32_t v, int d) {
  const int o = 1 - d;
  const auto vd = static_cast<uint8_t>(d);
  r.labels[static_cast<size_t>(v)] = vd;
  r.moved[static_cast<size_t>(v)] = 1;
  r.part[d] += r.w(v);
  int64_t delta = -r.w(v);
  r.log.push_back({v, vd, r.pulled.size()});
  for (int32_t u : r.g.neighbours(v)) {
    const auto us = static_cast<size_t>(u);
    if (r.labels[us] == o) {
      r.pulled.push_back({u, static_cast<uint8_t>(o)});
      r.labels[us] = kSeparator;
      r.moved[us] = 1;
      r.part[o] -= r.w(u);
      r.nbw[0][us] = r.nbw[1][us] = 0;
      for (int32_t x : r.g.neighbours(u)) {
        const uint8_t lx = r.labels[static_cast<size_t>(x)];
        if (lx < kSeparator)
          r.nbw[lx][us] += r.w(x);
        else
          r.nbw[o][static_cast<size_t>(x)] -= r.w(u);
      }
      delta += r.w(u);
    } else if (r.labels[us] == kSeparator) {
      r.nbw[d][us] += r.w(v);
    }
  }
  for (int32_t f : r.g.neighbours(v)) r.offer(f);
  for (size_t k = r.log.back().pulled_begin; k < r.pulled.size(); ++k) {
    for (int32_t f : r.g.neighbours(r.pulled[k].vertex)) r.offer(f);
  }
  return delta;
}

// Undoes the logged moves after `keep`, newest first. Returns whether anything was undone.
bool undo_after(Refinement& r, size_t keep) {
  const bool any = r.log.size() > keep;
  while (r.log.size() > keep) {
    const Move m = r.log.back();
    for (size_t k = r.pulled.size(); k > m.pulled_begin; --k) {
      const PulledVertex& p = r.pulled[k - 1];
      r.labels[static_cast<size_t>(p.vertex)] = p.label;
    }
    r.labels[static_cast<size_t>(m.vertex)] = kSeparator;
    r.pulled.resize(m.pulled_begin);
    r.log.pop_back();
  }
  return any;
}

// One pass; returns the best separator weight it reached (the kept prefix).
int64_t run_pass(Refinement& r, int64_t start_weight, std::uint32_t max_moves) {
  fill_queues(r);
  r.log.clear();
  r.pulled.clear();
  int64_t best = start_weight;
  int64_t current = start_weight;
  size_t best_prefix = 0;
  std::uint32_t moves = 0;
  while (moves < max_moves) {
    const bool has0 = !r.queue[0].empty();
    const bool has1 = !r.queue[1].empty();
    if (!has0 && !has1) break;
    int x;
    if (!has1)
      x = 0;
    else if (!has0)
      x = 1;
    else if (r.part[0] != r.part[1])
      x = r.part[0] < r.part[1] ? 0 : 1;
    else
      x = r.queue[0].top().key < r.queue[1].top().key ? 1 : 0;
    const int y = 1 - x;

    int dest = -1;
    if (surface(r, x) == Pick::Found) {
      const int32_t v = r.queue[x].top().vertex;
      if (balanced_after(r, v, x)) {
        dest = x;
      } else {
        r.queue[x].pop();
        if (surface(r, y) == Pick::Found) {
          const int32_t u = r.queue[y].top().vertex;
          if (balanced_after(r, u, y))
            dest = y;
          else
            r.queue[y].pop();
        }
        if (dest < 0) continue;
      }
    } else if (surface(r, y) == Pick::Found) {
      const int32_t u = r.queue[y].top().vertex;
      if (balanced_after(r, u, y))
        dest = y;
      else {
        r.queue[y].pop();
        continue;
      }
    } else {
      break;
    }
    const int32_t v = r.queue[dest].top().vertex;
    r.queue[dest].pop();
    current += apply_move(r, v, dest);
    if (current < best && std::max(r.part[0], r.part[1]) <= r.bound) {
      best = current;
      best_prefix = r.log.size();
    }
    ++moves;
  }
  if (undo_after(r, best_prefix)) separator_side_weights(r.g, r.labels, r.nbw[0], r.nbw[1]);
  r.recompute_part_weights();
  return best;
}

}  // namespace

void separator_side_weights(const metis::Graph& graph, const metis::Labels& labels,
                            std::vector<int64_t>& nbw0, std::vector<int64_t>& nbw1) {
  KELVO_REQUIRE(labels.size() >= static_cast<size_t>(graph.n),
                "separator_side_weights: label vector shorter than the graph");
  const auto n = static_cast<size_t>(graph.n);
  nbw0.assign(n, 0);
  nbw1.assign(n, 0);
  for (int32_t v = 0; v < graph.n; ++v) {
    if (labels[static_cast<size_t>(v)] != kSeparator) continue;
    for (int32_t u : graph.neighbours(v)) {
      const uint8_t l = labels[static_cast<size_t>(u)];
      if (l == 0)
        nbw0[static_cast<size_t>(v)] += graph.vwgt[u];
      else if (l == 1)
        nbw1[static_cast<size_t>(v)] += graph.vwgt[u];
    }
  }
}

int64_t refine_vertex_separator(const metis::Graph& graph, metis::Labels& labels,
                                std::uint32_t separator_moves, std::uint32_t passes,
                                double imbalance) {
  KELVO_REQUIRE(labels.size() >= static_cast<size_t>(graph.n),
                "refine_vertex_separator: label vector shorter than the graph");
  if (graph.n == 0) return 0;
  Refinement r(graph, labels);
  const int64_t total = metis::total_vertex_weight(graph);
  r.bound = metis::part_bound(total, imbalance);
  r.recompute_part_weights();
  label_initial_separator(graph, labels, r.part);
  separator_side_weights(graph, labels, r.nbw[0], r.nbw[1]);
  int64_t weight = metis::part_weight(graph, labels, kSeparator);
  if (weight == 0) return 0;
  r.recompute_part_weights();
  if (passes == 0) return weight;
  r.moved.assign(static_cast<size_t>(graph.n), 0);
  for (std::uint32_t pass = 0; pass < passes; ++pass) {
    const int64_t best = run_pass(r, weight, separator_moves);
    if (best >= weight) break;
    weight = best;
  }
  return weight;
}

}  // namespace kelvo::scotch
