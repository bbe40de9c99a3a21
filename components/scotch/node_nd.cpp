// The scotch nested-dissection driver.
//
// Trusts nothing about the view beyond what `GraphView` guarantees: the working graph drops self
// loops and repeats, and an edge stored at one end only is refused as `NonSymmetric` before any
// work. When compression is on and pays, the compressed graph is ordered instead and every class
// expanded into consecutive positions, members ascending; the leaf ordering then sees one vertex
// per class, whatever the class weight.
//
// The recursion runs on an explicit stack (a path-like graph would otherwise nest one call per
// separator) in exactly the order of the recursive formulation: components in ascending order,
// then part A's whole subtree before part B's, so the generator draws, and the result, are those
// of the recursive order.
#include "scotch/node_nd.hpp"

#include <cstddef>
#include <optional>
#include <utility>

#include "base/saturate.hpp"
#include "metis/bisect.hpp"
#include "metis/coarsen.hpp"
#include "metis/leaf.hpp"
#include "metis/options.hpp"
#include "metis/random.hpp"
#include "metis/separator.hpp"
#include "metis/subgraph.hpp"
#include "scotch/compress.hpp"
#include "scotch/vertex_separator.hpp"

namespace kelvo::scotch {
namespace {

using metis::Graph;
using metis::Labels;
using ordering_core::OrderingError;
using ordering_core::OrderingExpected;
using std::int32_t;
using std::size_t;

// Coarsening runs two-hop matching when ordinary matching left more than this share of vertices.
constexpr double kMatchingRatio = 0.85;

// The toolkit's options for one bisection of this ordering.
metis::MetisOptions bisection_options(const ScotchOptions& o) {
  metis::MetisOptions m;
  m.dense_threshold = std::nullopt;
  m.seed = o.seed;
  m.matching_ratio = kMatchingRatio;
  m.imbalance = o.imbalance;
  m.init_tries = o.init_tries;
  m.coarsen_to = o.coarsen_to;
  m.leaf_size = o.leaf_size;
  m.fm_passes = o.fm_passes;
  m.coarse_separator = true;
  m.dense_quotient = false;
  return m;
}

void add_passes(ScotchStats& stats, const ScotchOptions& o) noexcept {
  stats.fm_passes = base::saturating_add(stats.fm_passes, o.fm_passes);
}

// One subgraph waiting on the stack: its graph, its vertices' ids in the ordered graph and the
// first position of its range.
struct Task {
  Graph graph;
  std::vector<int32_t> ids;
  int32_t offset;
};

// Separator labels on `g`: coarsen, bisect the coarsest graph, turn the bisection into a separator
// with the two-queue refinement, then refine it on the coarsest graph and on every finer level.
Labels separator_labels(const Graph& g, const ScotchOptions& o, std::uint64_t& rng,
                        ScotchStats& stats) {
  const metis::MetisOptions mo = bisection_options(o);
  std::uint32_t two_hop = 0;  // counted by the metis ordering only
  const std::vector<metis::CoarseLevel> levels = metis::coarsen(g, mo, rng, two_hop);
  stats.levels = base::saturating_add(stats.levels, static_cast<std::uint32_t>(levels.size()));
  const Graph& coarsest = levels.empty() ? g : levels.back().graph;
  Labels labels = metis::multi_try_bisection(coarsest, mo, rng);
  for (std::uint32_t t = 0; t < o.init_tries; ++t) add_passes(stats, o);
  refine_vertex_separator(coarsest, labels, o.separator_moves, o.fm_passes, o.imbalance);
  metis::fm_refine_separator(coarsest, labels, o.fm_passes, o.imbalance);
  for (size_t k = levels.size(); k > 0; --k) {
    labels = metis::project_labels(levels[k - 1].cmap, labels);
    const Graph& finer = k == 1 ? g : levels[k - 2].graph;
    metis::fm_refine_separator(finer, labels, o.fm_passes, o.imbalance);
    add_passes(stats, o);
  }
  return labels;
}

// Pushes the subgraphs of `pieces` (parts of t's graph ordered one after the other from t's
// offset) so that the first comes off the stack first.
void push_in_order(const Task& t, std::vector<metis::Subgraph> pieces, std::vector<Task>& stack) {
  std::vector<int32_t> offsets(pieces.size());
  int32_t next = t.offset;
  for (size_t k = 0; k < pieces.size(); ++k) {
    offsets[k] = next;
    next += pieces[k].graph.n;
  }
  for (size_t k = pieces.size(); k > 0; --k) {
    metis::Subgraph& p = pieces[k - 1];
    stack.push_back(
        {std::move(p.graph), metis::compose_index_map(p.vertices, t.ids), offsets[k - 1]});
  }
}

// One recursion step on the task `t`; the subgraphs it splits off go onto `stack`.
OrderingExpected<void> step(Task& t, std::vector<Task>& stack, std::vector<int32_t>& iperm,
                            const ScotchOptions& o, std::uint64_t& rng, ScotchStats& stats) {
  const int32_t n = t.graph.n;
  if (n == 0) return {};
  if (n == 1) {
    iperm[static_cast<size_t>(t.ids[0])] = t.offset;
    return {};
  }
  const metis::Components comps = metis::connected_components(t.graph);
  if (comps.count >= 2) {
    push_in_order(t, metis::split_into_groups(t.graph, comps.component, comps.count), stack);
    return {};
  }
  auto leaf = [&]() {
    return metis::order_leaf_amd(t.graph, t.ids, t.offset, iperm, stats.leaves);
  };
  if (static_cast<std::uint64_t>(n) <= o.leaf_size) return leaf();

  const Labels labels = separator_labels(t.graph, o, rng, stats);
  // Group 0 is part A, group 1 part B; the separator (every other label) belongs to neither.
  std::vector<int32_t> group(static_cast<size_t>(n));
  std::vector<int32_t> separator;
  int32_t size_a = 0;
  int32_t size_b = 0;
  for (int32_t v = 0; v < n; ++v) {
    const std::uint8_t l = labels[static_cast<size_t>(v)];
    group[static_cast<size_t>(v)] = l <= 1 ? l : -1;
    if (l == 0)
      ++size_a;
    else if (l == 1)
      ++size_b;
    else
      separator.push_back(v);
  }
  if (size_a == 0 || size_b == 0) return leaf();

  stats.separator_vertices =
      base::saturating_add(stats.separator_vertices, static_cast<std::uint32_t>(separator.size()));
  for (size_t k = 0; k < separator.size(); ++k) {
    iperm[static_cast<size_t>(t.ids[static_cast<size_t>(separator[k])])] =
        t.offset + size_a + size_b + static_cast<int32_t>(k);
  }
  push_in_order(t, metis::split_into_groups(t.graph, group, 2), stack);
  return {};
}

// The permutation of the compressed graph's ordering, each class expanded in place.
OrderingExpected<std::vector<int32_t>> expand(const CompressedGraph& c,
                                              const std::vector<int32_t>& sub_iperm, int32_t n) {
  const int32_t nc = c.graph.n;
  if (static_cast<size_t>(nc) != c.vertex_map.size()) {
    return std::unexpected(
        OrderingError::internal("scotch compression: vertex_map / sub_iperm size mismatch"));
  }
  std::vector<int32_t> holder(static_cast<size_t>(nc), -1);
  for (int32_t cv = 0; cv < nc; ++cv) {
    const int32_t q = sub_iperm[static_cast<size_t>(cv)];
    if (q < 0 || q >= nc) {
      return std::unexpected(
          OrderingError::internal("scotch compression: invalid sub-permutation"));
    }
    holder[static_cast<size_t>(q)] = cv;
  }
  std::vector<int32_t> perm;
  perm.reserve(static_cast<size_t>(n));
  for (int32_t cv : holder) {
    if (cv < 0) {
      return std::unexpected(
          OrderingError::internal("scotch compression: incomplete sub-permutation"));
    }
    const std::vector<int32_t>& members = c.vertex_map[static_cast<size_t>(cv)];
    perm.insert(perm.end(), members.begin(), members.end());
  }
  if (perm.size() != static_cast<size_t>(n)) {
    return std::unexpected(OrderingError::internal("scotch compression: expanded length mismatch"));
  }
  return perm;
}

OrderingExpected<std::vector<int32_t>> invert(const std::vector<int32_t>& iperm) {
  const size_t n = iperm.size();
  std::vector<int32_t> perm(n, -1);
  for (size_t v = 0; v < n; ++v) {
    const int32_t q = iperm[v];
    if (q < 0 || static_cast<size_t>(q) >= n) {
      return std::unexpected(OrderingError::internal("scotch nd produced invalid permutation"));
    }
    if (perm[static_cast<size_t>(q)] >= 0) {
      return std::unexpected(OrderingError::internal("scotch nd produced duplicate position"));
    }
    perm[static_cast<size_t>(q)] = static_cast<int32_t>(v);
  }
  return perm;
}

}  // namespace

OrderingExpected<void> nd_recurse(Graph graph, std::vector<int32_t> ids, int32_t offset,
                                  std::vector<int32_t>& iperm, const ScotchOptions& options,
                                  std::uint64_t& rng, ScotchStats& stats) {
  std::vector<Task> stack;
  stack.push_back({std::move(graph), std::move(ids), offset});
  while (!stack.empty()) {
    Task t = std::move(stack.back());
    stack.pop_back();
    if (auto r = step(t, stack, iperm, options, rng, stats); !r) return r;
  }
  return {};
}

OrderingExpected<void> nd_components(const Graph& graph, std::vector<int32_t>& iperm,
                                     const ScotchOptions& options, std::uint64_t& rng,
                                     ScotchStats& stats) {
  const metis::Components comps = metis::connected_components(graph);
  stats.components = static_cast<std::uint32_t>(comps.count);
  std::vector<metis::Subgraph> pieces =
      metis::split_into_groups(graph, comps.component, comps.count);
  int32_t offset = 0;
  for (metis::Subgraph& p : pieces) {
    const int32_t size = p.graph.n;
    if (auto r = nd_recurse(std::move(p.graph), std::move(p.vertices), offset, iperm, options, rng,
                            stats);
        !r) {
      return r;
    }
    offset += size;
  }
  return {};
}

OrderingExpected<std::vector<int32_t>> node_nd(const ordering_core::GraphView& view,
                                               const ScotchOptions& options, ScotchStats& stats) {
  OrderingExpected<Graph> g = Graph::from_view(view);
  if (!g) return std::unexpected(g.error());
  if (!metis::is_symmetric(*g)) return std::unexpected(OrderingError::non_symmetric());
  std::uint64_t rng = metis::splitmix64::start(options.seed);
  if (options.compress) {
    if (std::optional<CompressedGraph> c = compress_graph(*g, options.compress_ratio)) {
      stats.compressed_away = static_cast<std::uint32_t>(g->n - c->graph.n);
      std::vector<int32_t> sub_iperm(static_cast<size_t>(c->graph.n), -1);
      if (auto r = nd_components(c->graph, sub_iperm, options, rng, stats); !r) {
        return std::unexpected(r.error());
      }
      return expand(*c, sub_iperm, g->n);
    }
  }
  std::vector<int32_t> iperm(static_cast<size_t>(g->n), -1);
  if (auto r = nd_components(*g, iperm, options, rng, stats); !r) return std::unexpected(r.error());
  return invert(iperm);
}

}  // namespace kelvo::scotch
