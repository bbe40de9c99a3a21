// Pairs from a matching, the compressed graph, and the expansion of a node order.
#include "ordering/matching_compression.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/require.hpp"

namespace kelvo {

namespace {

// Collects the cycle (or chain) through `start`: follows the matching while the next variable is
// unvisited, matched, and not back at the start.
void collect_cycle(std::span<const std::uint64_t> matching, std::uint64_t start,
                   std::vector<char>& visited, std::vector<std::uint64_t>& cycle) {
  const std::uint64_t n = matching.size();
  cycle.clear();
  std::uint64_t pos = start;
  while (true) {
    // A chain may run into a variable that an earlier walk took, and stopping here keeps each
    // variable in one group. For matching {none, 0}, variable 0 is already a singleton when the
    // walk from 1 reaches it, so the cycle is just {1}.
    if (visited[pos]) break;
    visited[pos] = 1;
    cycle.push_back(pos);
    pos = matching[pos];
    // The end test must come before the range check, because kMatchNone is the largest 64-bit
    // value and would fail `pos < n`.
    if (pos == kMatchNone || pos == start) break;
    KELVO_REQUIRE(pos < n,
                  base::cat("ldlt_compress: matched row ", pos, " out of range for n=", n));
  }
}

// Cuts a collected cycle into consecutive pairs, an odd last member staying alone.
void split_cycle(std::span<const std::uint64_t> cycle, PairCompression& out) {
  std::size_t k = 0;
  // Comparing k + 1 with the size avoids subtracting from an unsigned zero when the cycle is
  // empty. A cycle 4, 1, 3 gives the pair (1, 4) and leaves 3 alone.
  for (; k + 1 < cycle.size(); k += 2) {
    out.pairs.emplace_back(std::min(cycle[k], cycle[k + 1]), std::max(cycle[k], cycle[k + 1]));
  }
  if (k < cycle.size()) out.singletons.push_back(cycle[k]);
}

}  // namespace

PairCompression ldlt_compress(std::span<const std::uint64_t> matching) {
  const std::uint64_t n = matching.size();
  PairCompression out;
  out.node_of.assign(n, kMatchNone);
  std::vector<char> visited(n, 0);
  std::vector<std::uint64_t> cycle;
  for (std::uint64_t j = 0; j < n; ++j) {
    if (visited[j]) continue;
    const std::uint64_t m = matching[j];
    if (m == kMatchNone) {
      visited[j] = 1;
      out.singletons.push_back(j);
      continue;
    }
    collect_cycle(matching, j, visited, cycle);
    split_cycle(cycle, out);
  }
  // Numbering waits until all cycles are split, since singleton nodes start at the final pair
  // count. Matching {1, 0, 2} gives the pair (0, 1) and singleton 2, so node_of is {0, 0, 1}.
  const std::uint64_t num_pairs = out.pairs.size();
  for (std::uint64_t k = 0; k < num_pairs; ++k) {
    out.node_of[out.pairs[k].first] = k;
    out.node_of[out.pairs[k].second] = k;
  }
  for (std::uint64_t k = 0; k < out.singletons.size(); ++k) {
    out.node_of[out.singletons[k]] = num_pairs + k;
  }
  return out;
}

SymmetricPattern compress_pattern(const SymmetricPattern& pattern,
                                  const PairCompression& compression) {
  const std::uint64_t n = pattern.n;
  const std::uint64_t num_nodes = compression.num_nodes();
  KELVO_REQUIRE(compression.node_of.size() == n,
                base::cat("compress_pattern: compression covers ", compression.node_of.size(),
                          " variables for n=", n));
  SymmetricPattern out;
  out.n = num_nodes;
  out.col_ptr.reserve(num_nodes + 1);
  out.col_ptr.push_back(0);
  if (num_nodes == 0) return out;

  // Members of each node in increasing variable order, as a compressed list.
  std::vector<std::uint64_t> member_ptr(num_nodes + 1, 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t c = compression.node_of[i];
    KELVO_REQUIRE(c < num_nodes, base::cat("compress_pattern: node ", c, " out of range for ",
                                           num_nodes, " nodes"));
    // Counts go one slot up so that the running sum turns them into list starts: node_of {0, 0, 1}
    // counts as 0, 2, 1 and sums to 0, 2, 3.
    ++member_ptr[c + 1];
  }
  for (std::uint64_t c = 0; c < num_nodes; ++c) member_ptr[c + 1] += member_ptr[c];
  std::vector<std::uint64_t> members(n);
  {
    // The fill advances a copy of the starts, because member_ptr is still needed as the list
    // bounds below.
    std::vector<std::uint64_t> next(member_ptr.begin(), member_ptr.end() - 1);
    for (std::uint64_t i = 0; i < n; ++i) members[next[compression.node_of[i]]++] = i;
  }

  // A node is listed once per neighbour: a stamp per node, advanced per node, cleared on wrap.
  std::vector<std::uint32_t> mark(num_nodes, 0);
  std::uint32_t stamp = 0;
  // Each column is scanned once and each entry adds at most one neighbour, so the input's entry
  // count bounds the output.
  out.row_idx.reserve(pattern.row_idx.size());
  for (std::uint64_t c = 0; c < num_nodes; ++c) {
    // Marks start at 0 and live stamps at 1, so the stamp must not wrap to 0 or reach values left
    // by earlier nodes.
    if (stamp == std::numeric_limits<std::uint32_t>::max()) {
      std::fill(mark.begin(), mark.end(), 0);
      stamp = 0;
    }
    ++stamp;
    const std::size_t list_start = out.row_idx.size();
    for (std::uint64_t m = member_ptr[c]; m < member_ptr[c + 1]; ++m) {
      const std::uint64_t h = members[m];
      for (std::uint64_t p = pattern.col_ptr[h]; p < pattern.col_ptr[h + 1]; ++p) {
        const std::uint64_t r = pattern.row_idx[p];
        KELVO_REQUIRE(r < n, base::cat("compress_pattern: row ", r, " out of range for n=", n));
        const std::uint64_t t = compression.node_of[r];
        // Skipping t == c drops diagonal entries and the edge inside a pair. If variables 0 and 1
        // form node 0 and both touch variable 2, the second hit finds the stamp and adds nothing.
        if (t == c || mark[t] == stamp) continue;
        mark[t] = stamp;
        out.row_idx.push_back(t);
      }
    }
    // Neighbours arrive in member and row order, not node order, so this node's tail of row_idx is
    // sorted before its end is recorded.
    std::sort(out.row_idx.begin() + static_cast<std::ptrdiff_t>(list_start), out.row_idx.end());
    out.col_ptr.push_back(out.row_idx.size());
  }
  return out;
}

std::vector<std::uint64_t> expand_perm(std::span<const std::uint64_t> node_perm,
                                       const PairCompression& compression) {
  const std::uint64_t num_pairs = compression.pairs.size();
  const std::uint64_t num_nodes = compression.num_nodes();
  std::vector<std::uint64_t> perm;
  perm.reserve(2 * num_pairs + compression.singletons.size());
  for (const std::uint64_t c : node_perm) {
    KELVO_REQUIRE(c < num_nodes,
                  base::cat("expand_perm: node ", c, " out of range for ", num_nodes, " nodes"));
    // Node numbers below num_pairs index the pairs, the rest the singletons. With pairs {(0, 3)}
    // and singletons {1, 2}, node order 2, 0, 1 expands to 2, 0, 3, 1.
    if (c < num_pairs) {
      perm.push_back(compression.pairs[c].first);
      perm.push_back(compression.pairs[c].second);
    } else {
      perm.push_back(compression.singletons[c - num_pairs]);
    }
  }
  return perm;
}

}  // namespace kelvo
