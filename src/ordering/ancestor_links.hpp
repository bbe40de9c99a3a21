// Ancestor links with full path compression, shared by the elimination tree and the column counts.
//
// Each node links toward the root of the subtree it currently belongs to; a root links to itself.
// Following the links and then pointing every node of the walked path straight at the root keeps
// later walks short, which makes both algorithms close to linear.
#pragma once

#include <cstdint>
#include <span>

namespace kelvo {

/// The root reached from `v` through `ancestor`; every node on the walked path then links to it.
/// The links may be kept in 32 bits when the order allows, which halves the memory the walks
/// scatter over.
template <typename Index>
inline Index find_root_compressing(std::span<Index> ancestor, Index v) {
  Index root = v;
  while (ancestor[root] != root) root = ancestor[root];
  while (v != root) {
    const Index next = ancestor[v];
    ancestor[v] = root;
    v = next;
  }
  return root;
}

}  // namespace kelvo
