// The nested-dissection recursion of the metis ordering.
//
// The recursion runs on an explicit stack of pending subgraphs, so deep dissection trees (a path
// splits off one separator vertex per level when balance forces it) never exhaust the call stack.
// Tasks are pushed in reverse so they come off in the order a recursive walk would visit them:
// components in ascending number, part 0's whole subtree before part 1's. That order fixes the
// order of the random draws, and with it the permutation.
//
// Each task owns its subgraph and global ids; a multilevel step owns its levels and labels and
// drops them before its parts are pushed. Both parts of a split are non-empty, so every task
// pushed is strictly smaller than the one that pushed it.
#include "metis/nd.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <utility>

#include "base/require.hpp"
#include "metis/bisect.hpp"
#include "metis/coarsen.hpp"
#include "metis/leaf.hpp"
#include "metis/random.hpp"
#include "metis/separator.hpp"
#include "metis/subgraph.hpp"
#include "metis/work_meter.hpp"

namespace kelvo::metis {

namespace oc = ordering_core;

namespace {

// A graph taken apart into groups (its components, or the two parts of a split), kept until the
// last group's task has been taken so each group's subgraph is built only when its turn comes.
struct GroupSource {
  Graph graph;
  /// Global id of each vertex of `graph`.
  std::vector<std::int32_t> ids;
  VertexGroups groups;
};

struct Task {
  /// The subgraph to order and the global id of each of its vertices; empty while `source` is set.
  Graph graph;
  std::vector<std::int32_t> ids;
  /// When set, the task is group `group` of this source, to be built when the task is taken.
  std::shared_ptr<const GroupSource> source;
  std::int32_t group = -1;
  /// First position of the task's range.
  std::int32_t offset = 0;
};

void add(std::uint32_t& counter, std::uint64_t amount) {
  const std::uint64_t sum = std::uint64_t{counter} + std::min<std::uint64_t>(amount, UINT32_MAX);
  counter = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
}

// Gives each group consecutive positions from `offset` in group order and pushes a task per group,
// the first group on top. A group of one vertex takes its position at once: it draws nothing and
// cannot fail, so doing it early changes nothing, and a graph of a million isolated vertices then
// builds no subgraph at all.
void push_groups(std::shared_ptr<const GroupSource> source, std::int32_t offset,
                 std::vector<std::int32_t>& inverse, std::vector<Task>& stack) {
  const VertexGroups& gr = source->groups;
  std::int32_t end = offset + gr.start[gr.count];
  for (std::int32_t k = gr.count; k-- > 0;) {
    const std::int32_t size = gr.start[k + 1] - gr.start[k];
    end -= size;
    if (size == 1) {
      inverse[static_cast<std::size_t>(source->ids[gr.members[gr.start[k]]])] = end;
      continue;
    }
    Task t;
    t.source = source;
    t.group = k;
    t.offset = end;
    stack.push_back(std::move(t));
  }
}

// Builds the subgraph of a group task.
void materialize(Task& t) {
  if (!t.source) return;
  Subgraph sub = group_subgraph(t.source->graph, t.source->groups, t.group);
  t.ids = compose_index_map(sub.vertices, t.source->ids);
  t.graph = std::move(sub.graph);
  t.source.reset();
}

// Coarsens, bisects the coarsest graph, turns the bisection into a separator there and refines it
// on every level back up to `g`. Returns the labels on `g`.
Labels multilevel_separator(const Graph& g, const MetisOptions& options, std::uint64_t& rng,
                            NdStats& stats) {
  std::uint32_t two_hop = 0;
  std::vector<CoarseLevel> levels = coarsen(g, options, rng, two_hop);
  add(stats.two_hop_matchings, two_hop);
  add(stats.levels, levels.size());
  const Graph& coarsest = levels.empty() ? g : levels.back().graph;
  Labels labels = multi_try_bisection(coarsest, options, rng);
  add(stats.fm_passes, static_cast<std::uint64_t>(options.init_tries) * options.fm_passes);
  (void)separator_from_bisection(coarsest, labels);
  add(stats.fm_passes, options.fm_passes);
  (void)fm_refine_separator(coarsest, labels, options.fm_passes, options.imbalance);
  for (std::size_t k = levels.size(); k-- > 0;) {
    labels = project_labels(levels[k].cmap, labels);
    const Graph& finer = k == 0 ? g : levels[k - 1].graph;
    add(stats.fm_passes, options.fm_passes);
    (void)fm_refine_separator(finer, labels, options.fm_passes, options.imbalance);
  }
  return labels;
}

// One step of the recursion on `t`; pushes the tasks it splits into.
oc::OrderingExpected<void> nd_step(Task t, std::vector<std::int32_t>& inverse,
                                   const MetisOptions& options, std::uint64_t& rng, NdStats& stats,
                                   std::vector<Task>& stack) {
  materialize(t);
  const Graph& g = t.graph;
  count_work(1);
  if (g.n == 0) return {};
  if (g.n == 1) {
    inverse[static_cast<std::size_t>(t.ids[0])] = t.offset;
    return {};
  }
  Components comps = connected_components(g);
  if (comps.count >= 2) {
    auto source = std::make_shared<GroupSource>();
    source->groups = group_vertices(std::move(comps.component), comps.count);
    source->graph = std::move(t.graph);
    source->ids = std::move(t.ids);
    push_groups(std::move(source), t.offset, inverse, stack);
    return {};
  }
  if (static_cast<std::uint32_t>(g.n) <= options.leaf_size) {
    return order_leaf_amd(g, t.ids, t.offset, inverse, stats);
  }
  const Labels labels = multilevel_separator(g, options, rng, stats);
  count_work(2 * static_cast<std::uint64_t>(g.n));
  // Group 0 is part 0, group 1 part 1; separator vertices (any other label) belong to neither.
  std::vector<std::int32_t> group(static_cast<std::size_t>(g.n));
  std::int32_t size_a = 0, size_b = 0;
  for (std::int32_t v = 0; v < g.n; ++v) {
    group[v] = labels[v] == kPart0 ? 0 : labels[v] == kPart1 ? 1 : -1;
    size_a += labels[v] == kPart0;
    size_b += labels[v] == kPart1;
  }
  if (size_a == 0 || size_b == 0) {
    return order_leaf_amd(g, t.ids, t.offset, inverse, stats);
  }
  std::int32_t next = t.offset + size_a + size_b;
  for (std::int32_t v = 0; v < g.n; ++v) {
    if (group[v] < 0) inverse[static_cast<std::size_t>(t.ids[v])] = next++;
  }
  add(stats.separator_vertices, static_cast<std::uint64_t>(g.n - size_a - size_b));
  auto source = std::make_shared<GroupSource>();
  source->groups = group_vertices(std::move(group), 2);
  source->graph = std::move(t.graph);
  source->ids = std::move(t.ids);
  push_groups(std::move(source), t.offset, inverse, stack);
  return {};
}

oc::OrderingExpected<void> run_stack(std::vector<Task>& stack, std::vector<std::int32_t>& inverse,
                                     const MetisOptions& options, std::uint64_t& rng,
                                     NdStats& stats) {
  while (!stack.empty()) {
    Task t = std::move(stack.back());
    stack.pop_back();
    auto r = nd_step(std::move(t), inverse, options, rng, stats, stack);
    if (!r) return r;
  }
  return {};
}

}  // namespace

oc::OrderingExpected<void> nd_recurse(Graph g, std::vector<std::int32_t> ids, std::int32_t offset,
                                      std::vector<std::int32_t>& inverse,
                                      const MetisOptions& options, std::uint64_t& rng,
                                      NdStats& stats) {
  KELVO_REQUIRE(ids.size() == static_cast<std::size_t>(g.n),
                "nd_recurse: one global id per vertex expected");
  std::vector<Task> stack(1);
  stack[0].graph = std::move(g);
  stack[0].ids = std::move(ids);
  stack[0].offset = offset;
  return run_stack(stack, inverse, options, rng, stats);
}

oc::OrderingExpected<std::vector<std::int32_t>> node_nd(const oc::GraphView& view,
                                                        const MetisOptions& options,
                                                        NdStats& stats) {
  auto built = Graph::from_view(view);
  if (!built) return std::unexpected(built.error());
  // The ordering refuses a pattern that is not symmetric; the shared working-graph constructor
  // does not check, because other orderings symmetrise rows through it on purpose.
  if (!is_symmetric(*built)) return std::unexpected(oc::OrderingError::non_symmetric());
  const auto n = static_cast<std::size_t>(built->n);
  std::vector<std::int32_t> inverse(n, -1);
  std::uint64_t rng = splitmix64::start(options.seed);
  Components comps = connected_components(*built);
  stats.components = static_cast<std::uint32_t>(comps.count);
  // Each component is ordered as a recursion of its own, in ascending component number at
  // consecutive offsets: the same stack walk does exactly that.
  auto source = std::make_shared<GroupSource>();
  source->groups = group_vertices(std::move(comps.component), comps.count);
  source->graph = std::move(*built);
  source->ids.resize(n);
  std::iota(source->ids.begin(), source->ids.end(), 0);
  std::vector<Task> stack;
  push_groups(std::move(source), 0, inverse, stack);
  auto r = run_stack(stack, inverse, options, rng, stats);
  if (!r) return std::unexpected(r.error());
  std::vector<std::int32_t> perm(n, -1);
  for (std::size_t v = 0; v < n; ++v) {
    const std::int32_t q = inverse[v];
    if (q < 0 || static_cast<std::size_t>(q) >= n) {
      return std::unexpected(oc::OrderingError::internal("metis nd produced invalid permutation"));
    }
    if (perm[static_cast<std::size_t>(q)] >= 0) {
      return std::unexpected(oc::OrderingError::internal("metis nd produced duplicate position"));
    }
    perm[static_cast<std::size_t>(q)] = static_cast<std::int32_t>(v);
  }
  return perm;
}

}  // namespace kelvo::metis
