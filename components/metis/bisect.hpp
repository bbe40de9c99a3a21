// Two-part labellings of a graph: growing a first split, measuring it, and the multi-try search
// the recursion drivers run on the coarsest graph.
//
// Labels are one byte per vertex: 0 for the part that growing builds, 1 for the other part, 2 for
// a separator vertex (see separator.hpp). Growing and edge refinement produce 0 and 1 only.
#pragma once

#include <cstdint>
#include <vector>

#include "metis/graph.hpp"
#include "metis/options.hpp"

namespace kelvo::metis {

using Labels = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kPart0 = 0;
inline constexpr std::uint8_t kPart1 = 1;
inline constexpr std::uint8_t kSeparatorLabel = 2;

/// Greedy graph growing: a random seed vertex, then repeatedly the frontier vertex whose move into
/// part 0 cuts the least, until part 0 reaches `target` or the frontier runs dry. Part 0 is
/// connected and always holds the seed. Exactly one uniform draw (with its rejections).
Labels grow_greedy_bisection(const Graph& g, std::uint64_t& rng, std::int64_t target);

/// Breadth-first growing from a random seed vertex until part 0 reaches `target`; with a target of
/// 0 or less no vertex joins part 0. One uniform draw.
Labels grow_bfs_bisection(const Graph& g, std::uint64_t& rng, std::int64_t target);

/// Total weight of the vertices labelled `label`, in 64 bits.
std::int64_t part_weight(const Graph& g, const Labels& labels, std::uint8_t label);

/// Weight of the edges whose ends carry different labels, each edge once, capped at the i32
/// maximum.
std::int32_t edge_cut(const Graph& g, const Labels& labels);

/// The largest weight either part may have: ceil(W·(imbalance + 1)·0.5), saturated to 64 bits
/// (NaN gives 0).
std::int64_t part_bound(std::int64_t total_weight, double imbalance);

/// The multi-try initial bisection: `init_tries` growings (greedy on even tries, breadth-first on
/// odd ones) towards half the total weight, each refined by `fm_refine_bisection`; the first try
/// with the smallest cut wins. All 0 when no try ends below the i32 maximum. The caller counts
/// `fm_passes` once per try in its statistics.
Labels multi_try_bisection(const Graph& g, const MetisOptions& options, std::uint64_t& rng);

}  // namespace kelvo::metis
