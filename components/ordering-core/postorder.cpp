// From a finished quotient-graph workspace to the permutation.
//
// The elimination leaves an assembly tree: every absorbed element points to the element that
// absorbed it, every merged or mass-eliminated variable to the supervariable or element it
// joined, all as flipped links in `list_start`; an element's `elem_count` holds its flipped front
// size. A vertex with a non-zero `sv_size` is an element here (a variable that never had a
// neighbour stands alone as a root); one with size 0 is a non-principal variable (it has a
// parent) or a dense one (no parent). The permutation is a depth-first postorder of the element
// tree, roots in increasing vertex order, each element's children in increasing vertex order
// except the one with the largest front size (the later one on a tie), which comes last. Each
// element takes a block of positions, its `sv_size`: the variables merged into it (directly or
// through other variables) in increasing vertex order, then itself. The dense variables come at
// the very end.
//
// The walk is not made as a walk: an element's subtree occupies a contiguous range of positions,
// so the ranges are sized children first, in pivot order, and then laid out parents first, in
// reverse pivot order. Every pass goes through vertices or pivots in sequence, so the scattered
// reads of parents and children do not wait on one another, as the links of a tree walk would.
// The links are read flipped where they lie. Workspace arrays are reused under new meanings:
// `bucket_head` holds first children, `bucket_next` next siblings and, once an element is laid
// out, the first free position of its block, `degree` the size of its subtree and `mark` where
// its range starts. Only the result is allocated.
#include <algorithm>

#include "ordering-core/minimum_degree.hpp"

namespace kelvo::ordering_core {

namespace {

/// The parent of v in the assembly tree, -1 for none.
inline std::int32_t parent_of(const VertexState* vx, std::int32_t v) noexcept {
  return flip(vx[v].list_start);
}

/// Child lists of the element tree in increasing vertex order; clears the subtree sizes.
void build_child_lists(QuotientGraph& g) {
  VertexState* const vx = g.vertex.data();
  std::int32_t* const first_child = g.bucket_head.data();
  const auto n = static_cast<std::int32_t>(g.n);
  std::fill(first_child, first_child + n, -1);
  for (std::int32_t j = n - 1; j >= 0; --j) {
    vx[j].degree = 0;
    if (vx[j].sv_size == 0) continue;
    const std::int32_t p = parent_of(vx, j);
    if (p < 0) continue;
    vx[j].bucket_next = first_child[p];
    first_child[p] = j;
  }
}

/// Subtree sizes, children before parents: an element absorbs only elements made before it.
void size_subtrees(QuotientGraph& g) {
  VertexState* const vx = g.vertex.data();
  for (std::uint64_t k = 0; k < g.n_pivots; ++k) {
    const std::int32_t v = g.pivots[k];
    vx[v].degree += vx[v].sv_size;
    const std::int32_t p = parent_of(vx, v);
    if (p >= 0) vx[p].degree += vx[v].degree;
  }
}

/// Lays out the children of element p (its range starting where `mark` says), the one with the
/// largest front size (the later one on a tie) last, and p's own block after them: p at the
/// block's last position, the block's first position in `bucket_next`.
void lay_out_children(QuotientGraph& g, std::int32_t p, std::vector<std::int32_t>& perm) {
  VertexState* const vx = g.vertex.data();
  const std::int32_t head = g.bucket_head[p];
  // Front sizes are stored flipped, so the larger front has the smaller stored value.
  std::int32_t last = head;
  for (std::int32_t c = head; c != -1; c = vx[c].bucket_next) {
    if (vx[c].elem_count <= vx[last].elem_count) last = c;
  }
  std::int32_t at = vx[p].mark;
  for (std::int32_t c = head; c != -1; c = vx[c].bucket_next) {
    if (c == last) continue;
    vx[c].mark = at;
    at += vx[c].degree;
  }
  if (last != -1) {
    vx[last].mark = at;
    at += vx[last].degree;
  }
  vx[p].bucket_next = at;
  perm[static_cast<std::size_t>(at + vx[p].sv_size - 1)] = p;
}

/// Lays out every element's range: the roots one after the other in increasing vertex order,
/// then, parents first, each element's children within its range. Returns the first position
/// after all ranges.
std::int32_t place_elements(QuotientGraph& g, std::vector<std::int32_t>& perm) {
  VertexState* const vx = g.vertex.data();
  const auto n = static_cast<std::int32_t>(g.n);
  std::int32_t pos = 0;
  for (std::int32_t root = 0; root < n; ++root) {
    if (vx[root].sv_size == 0 || parent_of(vx, root) >= 0) continue;
    vx[root].mark = pos;
    // A variable that never had a neighbour is no pivot: its block is laid out here.
    if (vx[root].degree == 0) {
      vx[root].bucket_next = pos;
      pos += vx[root].sv_size;
      perm[static_cast<std::size_t>(pos - 1)] = root;
    } else {
      pos += vx[root].degree;
    }
  }
  for (std::uint64_t k = g.n_pivots; k-- > 0;) lay_out_children(g, g.pivots[k], perm);
  return pos;
}

/// The element that finally holds non-principal variable i (whose parent is `up`), with every
/// variable on the way pointed straight at it.
std::int32_t holding_element(VertexState* vx, std::int32_t i, std::int32_t up) noexcept {
  std::int32_t e = up;
  while (vx[e].sv_size == 0) e = parent_of(vx, e);
  for (std::int32_t j = i; vx[j].sv_size == 0;) {
    const std::int32_t next = parent_of(vx, j);
    vx[j].list_start = flip(e);
    j = next;
  }
  return e;
}

}  // namespace

std::vector<std::int32_t> amd_postorder(QuotientGraph& g) {
  const auto n = static_cast<std::int32_t>(g.n);
  std::vector<std::int32_t> perm(g.n);
  if (n == 0) return perm;
  build_child_lists(g);
  size_subtrees(g);
  std::int32_t pos = place_elements(g, perm);
  // The variables of each block in increasing vertex order, the dense variables after all blocks.
  VertexState* const vx = g.vertex.data();
  for (std::int32_t i = 0; i < n; ++i) {
    if (vx[i].sv_size != 0) continue;
    const std::int32_t up = parent_of(vx, i);
    if (up < 0) {
      perm[static_cast<std::size_t>(pos++)] = i;
    } else {
      perm[static_cast<std::size_t>(vx[holding_element(vx, i, up)].bucket_next++)] = i;
    }
  }
  return perm;
}

}  // namespace kelvo::ordering_core
