// Pairing of matched variables into 2x2 pivot candidates, and the compressed graph the ordering
// then sees.
//
// A maximum-product matching of a symmetric matrix sends each variable to a partner; following it
// the variables fall into cycles (or chains ending in an unmatched variable). A cycle of two is a
// natural 2x2 pivot; a longer one is cut into consecutive pairs. Ordering the graph in which each
// pair is one node keeps the two members next to each other in the final order, so the numeric
// phase can pivot on them together.
//
// The three steps are pure functions. They trust their arguments to come from one another and from
// a valid matching; an index out of range stops the operation.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "sparse/csc_matrix.hpp"

namespace kelvo {

/// Marks an unmatched column in a matching (the same value the MC64 matching uses), and an
/// unassigned variable in `node_of`.
inline constexpr std::uint64_t kMatchNone = std::numeric_limits<std::uint64_t>::max();

/// Variables grouped into nodes: the pairs first (pair k is node k), then the singletons
/// (singleton k is node pairs.size() + k). Every variable is in exactly one node.
struct PairCompression {
  /// n entries: the node holding each variable.
  std::vector<std::uint64_t> node_of;
  /// The pairs (a, b), a < b, in the order found.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  /// The variables left alone, in the order found.
  std::vector<std::uint64_t> singletons;

  /// Number of nodes: pairs plus singletons.
  std::uint64_t num_nodes() const noexcept { return pairs.size() + singletons.size(); }
};

/// Splits the variables into pairs and singletons by following the matching (entry j: the row
/// matched to column j, or kMatchNone).
PairCompression ldlt_compress(std::span<const std::uint64_t> matching);

/// The graph on the compressed nodes: node c is adjacent to node t when some member of c and some
/// member of t are adjacent in `pattern` (the full symmetric pattern). No self loops; rows
/// strictly ascending.
SymmetricPattern compress_pattern(const SymmetricPattern& pattern,
                                  const PairCompression& compression);

/// The variable permutation (position to variable) of a node order (position to node): each pair
/// contributes its two variables, smaller first, each singleton its variable.
std::vector<std::uint64_t> expand_perm(std::span<const std::uint64_t> node_perm,
                                       const PairCompression& compression);

}  // namespace kelvo
