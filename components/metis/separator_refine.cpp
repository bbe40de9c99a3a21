// Node-separator FM refinement.
//
// Trusts the working-graph invariants and a valid separator labelling (no edge joins 0 and 1).
// A move takes a separator vertex u into the pass's destination part d and pulls its neighbours
// in the other part o into the separator, so no 0–1 edge can appear. For every separator vertex
// the refinement keeps the weights of its neighbours in each part, incrementally within a pass,
// because the key of u (the drop in separator weight if u moves) is w(u) minus its weight
// towards o. On exit the labels are the best prefix of the last pass, so the separator never got
// heavier.
#include <algorithm>
#include <array>

#include "base/require.hpp"
#include "metis/priority_queue.hpp"
#include "metis/separator.hpp"
#include "metis/work_meter.hpp"

namespace kelvo::metis {

namespace {

/// A pass without improvement ends after min(3·c + 3, this) moves beyond its best prefix.
constexpr std::int64_t kMoveLimitCap = 300;

struct SepWork {
  /// Per separator vertex: the weight of its neighbours labelled 0 and labelled 1.
  std::vector<std::array<std::int64_t, 2>> nbr;
  /// Per vertex: moved in this pass.
  std::vector<std::uint8_t> moved;
  /// Per vertex: the number of the move that pulled it (or pushed it), as a stamp.
  std::vector<std::int64_t> pulled_at;
  std::vector<std::int64_t> pushed_at;
  /// Moves of this pass: the moved vertex, and its pulled vertices in `pulled`.
  std::vector<std::int32_t> log_vertex;
  std::vector<std::size_t> log_pulled_end;
  std::vector<std::int32_t> pulled;
  GainQueue queue;
};

void neighbour_weights(const Graph& g, const Labels& labels, std::int32_t u, SepWork& w) {
  std::array<std::int64_t, 2> s{0, 0};
  for (std::int32_t p = g.xadj[u]; p < g.xadj[u + 1]; ++p) {
    const std::int32_t x = g.adjncy[p];
    KELVO_REQUIRE(x >= 0 && x < g.n, "fm_refine_separator: neighbour outside the graph");
    if (labels[x] < kSeparatorLabel) s[labels[x]] += g.vwgt[x];
  }
  w.nbr[u] = s;
}

struct Weights {
  std::array<std::int64_t, 2> part;
  std::int64_t separator;
};

class SeparatorPass {
 public:
  SeparatorPass(const Graph& g, Labels& labels, SepWork& w, Weights& wt, int d)
      : g_(g), labels_(labels), w_(w), wt_(wt), d_(d), o_(1 - d) {}

  std::int64_t key(std::int32_t u) const { return g_.vwgt[u] - w_.nbr[u][o_]; }

  // Returns whether the pass improved (its best prefix is not empty); sets `empty` when there was
  // no separator vertex at all.
  bool run(std::int64_t bound, bool& empty) {
    start();
    const std::int64_t c = static_cast<std::int64_t>(w_.queue.size());
    empty = c == 0;
    if (empty) return false;
    const std::int64_t limit = std::min(3 * c + 3, kMoveLimitCap);
    std::int64_t best = wt_.separator;
    std::size_t best_prefix = 0;
    while (!w_.queue.empty()) {
      const GainEntry top = w_.queue.top();
      w_.queue.pop();
      const std::int32_t u = top.vertex;
      count_work(1);
      if (labels_[u] != kSeparatorLabel || w_.moved[u] || top.key != key(u)) continue;
      if (wt_.part[d_] + g_.vwgt[u] > bound) break;
      move(u);
      if (wt_.separator < best) {
        best = wt_.separator;
        best_prefix = w_.log_vertex.size();
      } else if (static_cast<std::int64_t>(w_.log_vertex.size() - best_prefix) > limit) {
        break;
      }
    }
    undo_after(best_prefix);
    return best_prefix > 0;
  }

 private:
  void start() {
    count_work(3 * static_cast<std::uint64_t>(g_.n));
    std::fill(w_.moved.begin(), w_.moved.end(), 0);
    w_.log_vertex.clear();
    w_.log_pulled_end.clear();
    w_.pulled.clear();
    w_.queue.clear();
    for (std::int32_t u = 0; u < g_.n; ++u) {
      if (labels_[u] != kSeparatorLabel) continue;
      neighbour_weights(g_, labels_, u, w_);
      count_work(static_cast<std::uint64_t>(g_.degree(u)));
      w_.queue.push({key(u), u});
    }
  }

  void push_if_candidate(std::int32_t x, std::int64_t stamp) {
    if (labels_[x] != kSeparatorLabel || w_.moved[x] || w_.pushed_at[x] == stamp) return;
    w_.pushed_at[x] = stamp;
    w_.queue.push({key(x), x});
  }

  void move(std::int32_t u) {
    const auto stamp = static_cast<std::int64_t>(w_.log_vertex.size());
    const std::size_t first_pulled = w_.pulled.size();
    w_.moved[u] = 1;
    labels_[u] = static_cast<std::uint8_t>(d_);
    wt_.part[d_] += g_.vwgt[u];
    wt_.separator -= g_.vwgt[u];
    for (std::int32_t p = g_.xadj[u]; p < g_.xadj[u + 1]; ++p) {
      const std::int32_t x = g_.adjncy[p];
      if (labels_[x] == o_) {
        labels_[x] = kSeparatorLabel;
        wt_.part[o_] -= g_.vwgt[x];
        wt_.separator += g_.vwgt[x];
        w_.pulled_at[x] = stamp;
        w_.pulled.push_back(x);
      } else if (labels_[x] == kSeparatorLabel) {
        w_.nbr[x][d_] += g_.vwgt[u];
      }
    }
    const std::size_t end_pulled = w_.pulled.size();
    std::uint64_t touched = 3 * static_cast<std::uint64_t>(g_.degree(u));
    for (std::size_t k = first_pulled; k < end_pulled; ++k) {
      const std::int32_t x = w_.pulled[k];
      touched += 3 * static_cast<std::uint64_t>(g_.degree(x)) + 2;
      neighbour_weights(g_, labels_, x, w_);
      for (std::int32_t p = g_.xadj[x]; p < g_.xadj[x + 1]; ++p) {
        const std::int32_t y = g_.adjncy[p];
        if (labels_[y] == kSeparatorLabel && w_.pulled_at[y] != stamp) {
          w_.nbr[y][o_] -= g_.vwgt[x];
        }
      }
    }
    for (std::int32_t p = g_.xadj[u]; p < g_.xadj[u + 1]; ++p) {
      push_if_candidate(g_.adjncy[p], stamp);
    }
    for (std::size_t k = first_pulled; k < end_pulled; ++k) {
      const std::int32_t x = w_.pulled[k];
      push_if_candidate(x, stamp);
      for (std::int32_t p = g_.xadj[x]; p < g_.xadj[x + 1]; ++p) {
        push_if_candidate(g_.adjncy[p], stamp);
      }
    }
    count_work(touched);
    w_.log_vertex.push_back(u);
    w_.log_pulled_end.push_back(end_pulled);
  }

  void undo_after(std::size_t best_prefix) {
    for (std::size_t k = w_.log_vertex.size(); k > best_prefix; --k) {
      const std::int32_t u = w_.log_vertex[k - 1];
      labels_[u] = kSeparatorLabel;
      wt_.part[d_] -= g_.vwgt[u];
      wt_.separator += g_.vwgt[u];
      const std::size_t begin = k >= 2 ? w_.log_pulled_end[k - 2] : 0;
      for (std::size_t q = begin; q < w_.log_pulled_end[k - 1]; ++q) {
        const std::int32_t x = w_.pulled[q];
        labels_[x] = static_cast<std::uint8_t>(o_);
        wt_.separator -= g_.vwgt[x];
        wt_.part[o_] += g_.vwgt[x];
      }
    }
  }

  const Graph& g_;
  Labels& labels_;
  SepWork& w_;
  Weights& wt_;
  int d_;
  int o_;
};

}  // namespace

std::int64_t fm_refine_separator(const Graph& g, Labels& labels, std::uint32_t passes,
                                 double imbalance) {
  KELVO_REQUIRE(labels.size() >= static_cast<std::size_t>(g.n),
                "fm_refine_separator: labels too short");
  const std::int64_t total = total_vertex_weight(g);
  const std::int64_t bound = part_bound(total, imbalance);
  Weights wt{{part_weight(g, labels, kPart0), part_weight(g, labels, kPart1)}, 0};
  wt.separator = part_weight(g, labels, kSeparatorLabel);
  if (passes == 0 || g.n == 0) return wt.separator;
  const auto n = static_cast<std::size_t>(g.n);
  SepWork w;
  w.nbr.assign(n, {0, 0});
  w.moved.assign(n, 0);
  w.pulled_at.assign(n, -1);
  w.pushed_at.assign(n, -1);
  for (std::uint32_t i = 0; i < passes; ++i) {
    // Stamps are move numbers within a pass: reset them so an old pass's numbers cannot match.
    std::fill(w.pulled_at.begin(), w.pulled_at.end(), -1);
    std::fill(w.pushed_at.begin(), w.pushed_at.end(), -1);
    bool empty = false;
    SeparatorPass pass(g, labels, w, wt, static_cast<int>(i % 2));
    const bool improved = pass.run(bound, empty);
    if (empty) break;
    if (i > 0 && !improved) break;
  }
  return wt.separator;
}

}  // namespace kelvo::metis
