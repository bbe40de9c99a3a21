// From a finished quotient-graph workspace to the permutation.
//
// The elimination leaves an assembly tree: every absorbed element points to the element that
// absorbed it, every merged or mass-eliminated variable to the supervariable or element it
// joined, all as flipped links in `list_start`; an element's `elem_count` holds its flipped front
// size. A vertex with a non-zero `sv_size` is an element here (a variable that never had a
// neighbour stands alone as a root); one with size 0 is a non-principal variable (it has a
// parent) or a dense one (no parent). We visit the element tree depth first with each element's
// largest child (by front size) last, and number the variables: each element after the variables
// merged into it, in increasing vertex order, and the dense variables at the very end.
//
// The links are read flipped where they lie, so no pass turns them around first. An element's
// block of positions is its `sv_size`: the variables merged into it (directly or through other
// variables) and itself, last. Two workspace arrays are reused under new meanings:
// `bucket_head` holds first children, `bucket_next` next siblings and, once an element is
// numbered, the first free position of its block. Only the result is allocated.
#include <algorithm>

#include "ordering-core/minimum_degree.hpp"

namespace kelvo::ordering_core {

namespace {

/// The parent of v in the assembly tree, -1 for none.
inline std::int32_t parent_of(const VertexState* vx, std::int32_t v) noexcept {
  return flip(vx[v].list_start);
}

/// Child lists of the element tree in increasing vertex order.
void build_child_lists(QuotientGraph& g) {
  VertexState* const vx = g.vertex.data();
  std::int32_t* const first_child = g.bucket_head.data();
  const auto n = static_cast<std::int32_t>(g.n);
  std::fill(first_child, first_child + n, -1);
  for (std::int32_t j = n - 1; j >= 0; --j) {
    if (vx[j].sv_size == 0) continue;
    const std::int32_t p = parent_of(vx, j);
    if (p < 0) continue;
    vx[j].bucket_next = first_child[p];
    first_child[p] = j;
  }
}

/// Moves the child of e with the largest front size (the later one on a tie) to the end of e's
/// child list; returns e's first child (-1 for none).
inline std::int32_t put_largest_child_last(QuotientGraph& g, std::int32_t e) {
  VertexState* const vx = g.vertex.data();
  std::int32_t* const first_child = g.bucket_head.data();
  const std::int32_t head = first_child[e];
  if (head == -1 || vx[head].bucket_next == -1) return head;
  // Front sizes are stored flipped, so the larger front has the smaller stored value.
  std::int32_t big = head;
  std::int32_t big_prev = -1;
  std::int32_t last = head;
  for (std::int32_t prev = head, c = vx[head].bucket_next; c != -1;
       prev = c, c = vx[c].bucket_next) {
    if (vx[c].elem_count <= vx[big].elem_count) {
      big = c;
      big_prev = prev;
    }
    last = c;
  }
  if (big == last) return head;
  if (big_prev == -1) {
    first_child[e] = vx[big].bucket_next;
  } else {
    vx[big_prev].bucket_next = vx[big].bucket_next;
  }
  vx[last].bucket_next = big;
  vx[big].bucket_next = -1;
  return first_child[e];
}

/// Depth-first postorder of the element tree, roots in increasing vertex order, walked without a
/// stack: down through first children (ordering each list on the way down), then to the next
/// sibling or back up to the parent. Each element, when it is numbered, takes the next block of
/// positions: it is written at the block's last position and the block's first free position
/// replaces its sibling link, which is read just before. Returns the first position after all
/// blocks.
std::int32_t place_elements(QuotientGraph& g, std::vector<std::int32_t>& perm) {
  VertexState* const vx = g.vertex.data();
  const auto n = static_cast<std::int32_t>(g.n);
  std::int32_t pos = 0;
  for (std::int32_t root = 0; root < n; ++root) {
    if (vx[root].sv_size == 0 || parent_of(vx, root) >= 0) continue;
    std::int32_t v = root;
    for (;;) {
      for (std::int32_t c = put_largest_child_last(g, v); c != -1;
           c = put_largest_child_last(g, v)) {
        v = c;
      }
      // v's subtree is done: number v, then its ancestors whose last child it completes.
      std::int32_t next = -1;
      for (;;) {
        next = v == root ? -1 : vx[v].bucket_next;
        vx[v].bucket_next = pos;
        pos += vx[v].sv_size;
        perm[static_cast<std::size_t>(pos - 1)] = v;
        if (v == root || next != -1) break;
        v = parent_of(vx, v);
      }
      if (next == -1) break;
      v = next;
    }
  }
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
