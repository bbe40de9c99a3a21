// From a finished quotient-graph workspace to the permutation.
//
// The elimination leaves an assembly tree: every absorbed element points to the element that
// absorbed it, every merged or mass-eliminated variable to the supervariable or element it
// joined, all as flipped links in `list_start`. A vertex with a non-zero `sv_size` is an element
// here (a variable that never had a neighbour stands alone as a root); one with size 0 is a
// non-principal variable (it has a parent) or a dense one (no parent). We compress the variable
// paths, visit the element tree depth first with each element's largest child (by front size)
// last, and number the variables: each element after the variables merged into it, in
// increasing vertex order, and the dense variables at the very end. The workspace's arrays are
// reused under new meanings; only the result is allocated.
#include "ordering-core/minimum_degree.hpp"

namespace kelvo::ordering_core {

namespace {

/// Turns the flipped links into parents and the flipped front sizes into sizes, then points every
/// non-principal variable straight at the element that finally holds it.
void compress_variable_paths(QuotientGraph& g) {
  auto& parent = g.list_start;
  const auto n = static_cast<std::int32_t>(g.n);
  for (std::int32_t i = 0; i < n; ++i) {
    parent[i] = flip(parent[i]);
    g.elem_count[i] = flip(g.elem_count[i]);
  }
  for (std::int32_t i = 0; i < n; ++i) {
    if (g.sv_size[i] != 0 || parent[i] < 0) continue;
    std::int32_t e = parent[i];
    while (g.sv_size[e] == 0) e = parent[e];
    for (std::int32_t j = i; g.sv_size[j] == 0;) {
      const std::int32_t up = parent[j];
      parent[j] = e;
      j = up;
    }
  }
}

/// Child lists of the element tree in increasing vertex order, each then reordered so that the
/// child with the largest front size (the later one on a tie) comes last.
void build_child_lists(QuotientGraph& g) {
  auto& first_child = g.bucket_head;
  auto& next_sibling = g.bucket_next;
  const auto& parent = g.list_start;
  const auto n = static_cast<std::int32_t>(g.n);
  for (std::int32_t i = 0; i < n; ++i) {
    first_child[i] = -1;
    next_sibling[i] = -1;
  }
  for (std::int32_t j = n - 1; j >= 0; --j) {
    if (g.sv_size[j] == 0 || parent[j] < 0) continue;
    next_sibling[j] = first_child[parent[j]];
    first_child[parent[j]] = j;
  }
  for (std::int32_t e = 0; e < n; ++e) {
    if (first_child[e] == -1) continue;
    std::int32_t big = -1;
    std::int32_t big_prev = -1;
    std::int32_t prev = -1;
    std::int32_t last = -1;
    for (std::int32_t c = first_child[e]; c != -1; c = next_sibling[c]) {
      if (big == -1 || g.elem_count[c] >= g.elem_count[big]) {
        big = c;
        big_prev = prev;
      }
      prev = c;
      last = c;
    }
    if (big == last) continue;
    if (big_prev == -1) {
      first_child[e] = next_sibling[big];
    } else {
      next_sibling[big_prev] = next_sibling[big];
    }
    next_sibling[last] = big;
    next_sibling[big] = -1;
  }
}

/// Depth-first postorder of the element tree, roots in increasing vertex order; afterwards
/// `mark` holds each element's postorder number and `bucket_head[t]` the element numbered t.
void number_elements(QuotientGraph& g) {
  auto& first_child = g.bucket_head;
  const auto& next_sibling = g.bucket_next;
  auto& stack = g.bucket_prev;
  auto& post = g.mark;
  const auto n = static_cast<std::int32_t>(g.n);
  for (std::int32_t i = 0; i < n; ++i) post[i] = -1;
  std::int32_t k = 0;
  for (std::int32_t root = 0; root < n; ++root) {
    if (g.sv_size[root] == 0 || g.list_start[root] >= 0) continue;
    std::int32_t top = 0;
    stack[0] = root;
    while (top >= 0) {
      const std::int32_t v = stack[top];
      if (first_child[v] != -1) {
        // Push the children, then reverse them on the stack so that the first lies on top.
        const std::int32_t base = top + 1;
        for (std::int32_t c = first_child[v]; c != -1; c = next_sibling[c]) stack[++top] = c;
        for (std::int32_t lo = base, hi = top; lo < hi; ++lo, --hi) {
          const std::int32_t t = stack[lo];
          stack[lo] = stack[hi];
          stack[hi] = t;
        }
        first_child[v] = -1;
      } else {
        --top;
        post[v] = k++;
      }
    }
  }
  for (std::int32_t e = 0; e < n; ++e) {
    if (post[e] >= 0) first_child[post[e]] = e;
  }
  for (std::int32_t t = k; t < n; ++t) first_child[t] = -1;
}

}  // namespace

std::vector<std::int32_t> amd_postorder(QuotientGraph& g) {
  const auto n = static_cast<std::int32_t>(g.n);
  std::vector<std::int32_t> perm(g.n);
  if (n == 0) return perm;
  compress_variable_paths(g);
  build_child_lists(g);
  number_elements(g);

  const auto& element_at = g.bucket_head;
  auto& first_pos = g.bucket_next;
  const auto& parent = g.list_start;
  std::int32_t pos = 0;
  for (std::int32_t t = 0; t < n && element_at[t] != -1; ++t) {
    first_pos[element_at[t]] = pos;
    pos += g.sv_size[element_at[t]];
  }
  for (std::int32_t i = 0; i < n; ++i) {
    if (g.sv_size[i] != 0) continue;
    if (parent[i] >= 0) {
      perm[static_cast<std::size_t>(first_pos[parent[i]]++)] = i;
    } else {
      perm[static_cast<std::size_t>(pos++)] = i;
    }
  }
  for (std::int32_t t = 0; t < n && element_at[t] != -1; ++t) {
    perm[static_cast<std::size_t>(first_pos[element_at[t]])] = element_at[t];
  }
  return perm;
}

}  // namespace kelvo::ordering_core
