// The memory-bound steps of a front's assembly, split across the thread pool for large fronts.
//
// Zeroing a front's lower triangle and adding a child's contribution block into it read and write
// every entry once and do no other work; for the large fronts near the root of the tree they run
// one after the other on the thread that owns the front while the pool would sit idle. Both split
// the columns of a triangle into chunks of about equal area and run the chunks on the current
// oneTBB arena. Every front entry is written by exactly one chunk, and a child's block is added
// entry by entry exactly as the one-thread loop adds it, so the front is the same to the bit
// whatever the chunking; children are added one after the other, so each entry still receives its
// children's values in children order.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "dense/matrix.hpp"
#include "numeric/numeric_workspace.hpp"

namespace kelvo {

/// Least number of triangle entries (n·(n+1)/2) for which zeroing or a block's addition is split
/// across the pool: below it the split costs more than it saves.
inline constexpr std::uint64_t kParallelAssemblyMinEntries = std::uint64_t{1} << 18;

/// The threshold to hand to the functions below: `kParallelAssemblyMinEntries` when the settings
/// allow intra-front parallelism and the current arena has more than one thread, else "never".
std::uint64_t assembly_split_threshold(bool intra_front);

/// Never split: the threshold of a front that runs on its thread alone.
inline constexpr std::uint64_t kNeverSplit = std::numeric_limits<std::uint64_t>::max();

/// The next front of order n in `buffer`: exactly n·n entries, every entry on or below the diagonal
/// 0.0; the entries above the diagonal are unspecified (no kernel reads them). A buffer too small
/// is replaced without copying its old content. Triangles of at least `split_min_entries` entries
/// are zeroed in parallel chunks. With `all_zero` the caller guarantees that every entry the
/// buffer holds is 0.0 (storage just filled with zeros), and only the entries it lacks are
/// written. Stops when n·n overflows.
DenseMatrix zeroed_front(std::vector<double> buffer, std::uint64_t n,
                         std::uint64_t split_min_entries, bool all_zero = false);

/// Adds block `b` into `front`: the entry of block column i, row j ≥ i, with local front rows
/// li = local[i] and lj = local[j], goes to front entry (max(li, lj), min(li, lj)) unless it is
/// 0.0 (a NaN is added). `run_end[j]` is one past the last block row of the run of consecutive
/// front rows that starts at j. Blocks whose triangle holds at least `split_min_entries` entries
/// are added in parallel chunks of block columns. The caller guarantees that `local` is
/// injective, has `b.size` entries, all below front.n, and that `b.values` holds size² entries.
void add_block(DenseMatrix& front, const ContributionBlock& b, std::span<const std::uint64_t> local,
               std::span<const std::uint64_t> run_end, std::uint64_t split_min_entries);

}  // namespace kelvo
