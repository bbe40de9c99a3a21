// Degree-one data reduction before the nested dissection, and its expansion afterwards.
//
// A vertex with exactly one neighbour is eliminated without fill as soon as its neighbour's other
// ties allow, so the trees hanging off a graph need no dissection at all: the reduction strips
// them, vertex by vertex, remembering each removed vertex with the neighbour it hung from (its
// anchor); the dissection orders what survives; the expansion puts every removed vertex back just
// before the survivor its tree hangs from, leaves before the vertices they hung from. Eliminating
// a tree leaf-first before its root creates no fill, so the factor of the whole graph has exactly
// the removed vertices' edges beyond the factor of the core.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "ordering-core/graph_view.hpp"
#include "ordering-core/ordering.hpp"

namespace kelvo::kahip {

/// One removal: `vertex` was removed while `anchor` was its only neighbour (input numbering).
struct Elimination {
  std::uint32_t vertex = 0;
  std::uint32_t anchor = 0;
  friend bool operator==(const Elimination&, const Elimination&) = default;
};

/// The graph left by a reduction that went ahead.
struct ReducedGraph {
  /// n + 1 row starts, first entry 0.
  std::vector<std::int32_t> xadj{0};
  /// Neighbours in reduced numbering, each row ascending, no self loops, no repeats.
  std::vector<std::int32_t> adjncy;
  /// n entries, ascending: reduced vertex k is input vertex survivors[k].
  std::vector<std::uint32_t> survivors;
  /// Every removal, in the order it happened.
  std::vector<Elimination> eliminations;
  /// Number of survivors.
  std::uint64_t n = 0;
};

/// The reduction's working graph: the symmetrised pattern without self loops or repeats, with an
/// alive flag per vertex. Removing a vertex only clears its flag and lowers its neighbours'
/// degrees, so the rows never change and the alive neighbours of v are those of its row.
struct ReductionState {
  /// n + 1 row starts into `adjncy`.
  std::vector<std::uint64_t> xadj;
  /// Each row ascending.
  std::vector<std::uint32_t> adjncy;
  /// Per vertex: number of alive neighbours (0 once the vertex is dead).
  std::vector<std::uint32_t> degree;
  /// Per vertex: 1 while the vertex has not been removed.
  std::vector<std::uint8_t> alive;
};

/// The reduction was declined: too few vertices would be removed to be worth it.
struct ReductionDeclined {};

/// The state of `graph` with every vertex alive, or `MalformedInput` for a row that ends before it
/// starts or past the neighbour array, or a neighbour outside 0..n.
ordering_core::OrderingExpected<ReductionState> reduction_state(
    const ordering_core::GraphView& graph);

/// Removes v: each alive neighbour loses it, v loses all its neighbours and is marked dead.
void remove_vertex(ReductionState& state, std::uint32_t v);

/// The alive vertices with exactly one alive neighbour, ascending.
std::vector<std::uint32_t> degree_one_candidates(const ReductionState& state);

/// Removes degree-one vertices again and again. The reduction goes ahead when at most
/// `keep_ratio`·n vertices survive (compared as reals); otherwise it is declined. A graph without
/// vertices gives an empty `ReducedGraph`. Fails with `MalformedInput` as `reduction_state`.
ordering_core::OrderingExpected<std::variant<ReductionDeclined, ReducedGraph>> reduce_graph(
    const ordering_core::GraphView& graph, double keep_ratio);

/// The permutation of the input graph (position to vertex, n entries) from `reduced_perm`, the
/// permutation of the reduced graph: each survivor comes right after the vertices whose anchor
/// chains end at it, in removal order. `MalformedInput` when `reduced_perm` does not have one
/// entry per survivor or names a vertex outside the reduced graph; `Internal` when the log, the
/// survivors and `reduced_perm` do not fit together (a survivor listed as removed, an anchor chain
/// that does not end at a survivor, a survivor missing from or repeated in `reduced_perm`).
ordering_core::OrderingExpected<std::vector<std::int32_t>> expand_reduced_perm(
    const ReducedGraph& reduced, std::span<const std::int32_t> reduced_perm, std::uint64_t n);

}  // namespace kelvo::kahip
