// From a finished quotient-graph workspace to the permutation.
//
// The elimination leaves an assembly tree: every absorbed element points to the element that
// absorbed it, every merged or mass-eliminated variable to the supervariable or element it
// joined, all as flipped links in `list_start`. A vertex with a non-zero `sv_size` is an element
// here (a variable that never had a neighbour stands alone as a root); one with size 0 is a
// non-principal variable (it has a parent) or a dense one (no parent). We compress the variable
// paths, visit the element tree depth first with each element's largest child (by front size)
// last, and number the variables: each element after the variables merged into it, in
// increasing vertex order, and the dense variables at the very end.
//
// An element's block of positions is its `sv_size`: the variables merged into it (directly or
// through other variables) and itself, last. The workspace's arrays are reused under new
// meanings: `list_start` parents, `elem_count` front sizes, `bucket_head` first children,
// `bucket_next` next siblings and later the first free position of each element's block,
// `bucket_prev` the depth-first stack. Only the result is allocated.
#include "ordering-core/minimum_degree.hpp"

namespace kelvo::ordering_core {

namespace {

/// Turns the flipped links into parents and the flipped front sizes into sizes, clears the child
/// lists, then points every non-principal variable straight at the element that finally holds it.
void compress_variable_paths(QuotientGraph& g) {
  const auto parent = [vx = g.vertex.data()](std::int32_t v) -> std::int32_t& {
    return vx[v].list_start;
  };
  const auto size = [vx = g.vertex.data()](std::int32_t v) { return vx[v].sv_size; };
  const auto n = static_cast<std::int32_t>(g.n);
  for (std::int32_t i = 0; i < n; ++i) {
    parent(i) = flip(parent(i));
    g.vertex[i].elem_count = flip(g.vertex[i].elem_count);
    g.bucket_head[i] = -1;
    g.vertex[i].bucket_next = -1;
  }
  for (std::int32_t i = 0; i < n; ++i) {
    if (size(i) != 0 || parent(i) < 0) continue;
    std::int32_t e = parent(i);
    while (size(e) == 0) e = parent(e);
    for (std::int32_t j = i; size(j) == 0;) {
      const std::int32_t up = parent(j);
      parent(j) = e;
      j = up;
    }
  }
}

/// Child lists of the element tree in increasing vertex order, each then reordered so that the
/// child with the largest front size (the later one on a tie) comes last.
void build_child_lists(QuotientGraph& g) {
  std::int32_t* const first_child = g.bucket_head.data();
  const auto next_sibling = [vx = g.vertex.data()](std::int32_t v) -> std::int32_t& {
    return vx[v].bucket_next;
  };
  const auto parent = [vx = g.vertex.data()](std::int32_t v) { return vx[v].list_start; };
  const auto front = [vx = g.vertex.data()](std::int32_t v) { return vx[v].elem_count; };
  const auto n = static_cast<std::int32_t>(g.n);
  for (std::int32_t j = n - 1; j >= 0; --j) {
    if (g.vertex[j].sv_size == 0 || parent(j) < 0) continue;
    next_sibling(j) = first_child[parent(j)];
    first_child[parent(j)] = j;
  }
  for (std::int32_t e = 0; e < n; ++e) {
    const std::int32_t head = first_child[e];
    if (head == -1 || next_sibling(head) == -1) continue;
    std::int32_t big = head;
    std::int32_t big_prev = -1;
    std::int32_t last = head;
    for (std::int32_t prev = head, c = next_sibling(head); c != -1; prev = c, c = next_sibling(c)) {
      if (front(c) >= front(big)) {
        big = c;
        big_prev = prev;
      }
      last = c;
    }
    if (big == last) continue;
    if (big_prev == -1) {
      first_child[e] = next_sibling(big);
    } else {
      next_sibling(big_prev) = next_sibling(big);
    }
    next_sibling(last) = big;
    next_sibling(big) = -1;
  }
}

/// Depth-first postorder of the element tree, roots in increasing vertex order. Each element,
/// when it is numbered, takes the next block of positions: it is written at the block's last
/// position and the block's first free position is kept in `bucket_next` (its sibling link is no
/// longer needed once its parent has pushed it). Returns the first position after all blocks.
std::int32_t place_elements(QuotientGraph& g, std::vector<std::int32_t>& perm) {
  std::int32_t* const first_child = g.bucket_head.data();
  const auto next_sibling = [vx = g.vertex.data()](std::int32_t v) -> std::int32_t& {
    return vx[v].bucket_next;
  };
  const auto stack = [vx = g.vertex.data()](std::int32_t k) -> std::int32_t& {
    return vx[k].bucket_prev;
  };
  const auto n = static_cast<std::int32_t>(g.n);
  std::int32_t pos = 0;
  for (std::int32_t root = 0; root < n; ++root) {
    if (g.vertex[root].sv_size == 0 || g.vertex[root].list_start >= 0) continue;
    std::int32_t top = 0;
    stack(0) = root;
    while (top >= 0) {
      const std::int32_t v = stack(top);
      if (first_child[v] != -1) {
        // Push the children, then reverse them on the stack so that the first lies on top.
        const std::int32_t base = top + 1;
        for (std::int32_t c = first_child[v]; c != -1; c = next_sibling(c)) stack(++top) = c;
        for (std::int32_t lo = base, hi = top; lo < hi; ++lo, --hi) {
          const std::int32_t t = stack(lo);
          stack(lo) = stack(hi);
          stack(hi) = t;
        }
        first_child[v] = -1;
      } else {
        --top;
        next_sibling(v) = pos;
        pos += g.vertex[v].sv_size;
        perm[static_cast<std::size_t>(pos - 1)] = v;
      }
    }
  }
  return pos;
}

}  // namespace

std::vector<std::int32_t> amd_postorder(QuotientGraph& g) {
  const auto n = static_cast<std::int32_t>(g.n);
  std::vector<std::int32_t> perm(g.n);
  if (n == 0) return perm;
  compress_variable_paths(g);
  build_child_lists(g);
  std::int32_t pos = place_elements(g, perm);
  // The variables of each block in increasing vertex order, the dense variables after all blocks.
  const auto block_pos = [vx = g.vertex.data()](std::int32_t v) -> std::int32_t& {
    return vx[v].bucket_next;
  };
  const auto parent = [vx = g.vertex.data()](std::int32_t v) { return vx[v].list_start; };
  for (std::int32_t i = 0; i < n; ++i) {
    if (g.vertex[i].sv_size != 0) continue;
    const std::int32_t e = parent(i);
    perm[static_cast<std::size_t>(e >= 0 ? block_pos(e)++ : pos++)] = i;
  }
  return perm;
}

}  // namespace kelvo::ordering_core
