// The symbolic analysis record and the second phase that builds it.
//
// `SymbolicAnalysis` is everything the numeric factorization needs before it sees a value: the
// permutation, the elimination tree, column counts, the supernodes with their children, delay
// capacities and static row structures, batches of small leaf supernodes, the peak memory of the
// contribution blocks and the predicted factor size. The Solver caches one per pattern.
//
// `finish_symbolic` turns the first phase's result into the record: it detects the supernodes,
// groups small leaves, computes the peak contribution size and the static rows, and, when
// profiling, sets the total time and hands the stage list over to the caller.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ordering/etree.hpp"
#include "ordering/ordering_method.hpp"
#include "scaling/mc64.hpp"
#include "sparse/csc_matrix.hpp"
#include "symbolic/pipeline_result.hpp"
#include "symbolic/stage_timings.hpp"
#include "symbolic/symbolic_types.hpp"

namespace kelvo {

/// "No group" in `small_leaf_group_of`.
inline constexpr std::uint64_t kNoGroup = std::numeric_limits<std::uint64_t>::max();

/// Row lists stored back to back in one array (a group's members are many and small: one array
/// per member would cost an allocation each). The offsets sit in front of the entries in the same
/// array, so a group's lists cost one allocation rather than two.
class RowLists {
 public:
  /// The number of lists.
  std::uint64_t size() const noexcept { return lists_; }
  /// List i; the caller guarantees i < size().
  std::span<const std::uint64_t> operator[](std::uint64_t i) const noexcept {
    const std::uint64_t* const entries = data_.data() + slots_;
    return {entries + data_[i], data_[i + 1] - data_[i]};
  }
  /// Every list's entries, back to back in list order: list i is entries [offset(i), offset(i +
  /// 1)).
  std::span<const std::uint64_t> entries() const noexcept {
    if (data_.empty()) return {};
    return {data_.data() + slots_, data_.size() - slots_};
  }
  /// Where list i begins in entries(), or (i = size()) where the last list ends.
  std::uint64_t offset(std::uint64_t i) const noexcept { return lists_ == 0 ? 0 : data_[i]; }
  /// Appends one list.
  void push_back(std::span<const std::uint64_t> list) {
    if (lists_ + 1 >= slots_) relayout(std::max<std::uint64_t>(2 * slots_, 4), list.size());
    data_.insert(data_.end(), list.begin(), list.end());
    ++lists_;
    data_[lists_] = data_.size() - slots_;
  }
  /// Makes room for `lists` more lists of `entries` entries in all.
  void reserve(std::uint64_t lists, std::uint64_t entries) {
    const std::uint64_t slots = lists_ + lists + 1;
    if (slots > slots_) {
      relayout(slots, entries);
    } else {
      data_.reserve(data_.size() + entries);
    }
  }

 private:
  /// Moves the entries behind `slots` offset slots, with room for `entries` more entries.
  void relayout(std::uint64_t slots, std::uint64_t entries) {
    const std::uint64_t held = data_.size() - slots_;
    std::vector<std::uint64_t> fresh;
    fresh.reserve(std::max(slots + held + entries, 2 * data_.capacity()));
    if (lists_ == 0) {
      fresh.push_back(0);
    } else {
      const auto used = data_.begin() + static_cast<std::ptrdiff_t>(lists_ + 1);
      fresh.insert(fresh.end(), data_.begin(), used);
    }
    fresh.resize(slots, 0);
    fresh.insert(fresh.end(), data_.begin() + static_cast<std::ptrdiff_t>(slots_), data_.end());
    data_.swap(fresh);
    slots_ = slots;
  }

  /// slots_ offset slots (the first size() + 1 in use), then the entries of all lists, list after
  /// list; empty before the first list or reservation.
  std::vector<std::uint64_t> data_;
  /// The number of offset slots in front of the entries.
  std::uint64_t slots_ = 0;
  /// The number of lists.
  std::uint64_t lists_ = 0;
};

/// A batch of consecutive small leaf supernodes whose dense fronts share one buffer.
struct SmallLeafGroup {
  /// Supernode indices, consecutive, in supernode order.
  std::vector<std::uint64_t> members;
  /// Per member its front rows: its own columns, then its other rows in increasing order.
  RowLists rows;
  /// members.size() + 1 entries: 0, then the running sum of the squared row counts; member i's
  /// front occupies offsets[i] … offsets[i+1] − 1 of the shared buffer (in doubles).
  std::vector<std::uint64_t> offsets;
  /// Sum of the members' squared row counts (the last offset).
  std::uint64_t total = 0;
};

/// All indices are in the final, permuted numbering unless said otherwise.
struct SymbolicAnalysis {
  /// n entries: position k holds matrix row and column perm[k].
  std::vector<std::uint64_t> perm;
  /// n entries: matrix index to position.
  std::vector<std::uint64_t> perm_inv;
  /// In increasing order of first column; every child precedes its parent.
  std::vector<SymbolicSupernode> supernodes;
  /// Elimination-tree parent of every column.
  EliminationTree etree;
  /// The full pattern of the matrix permuted by `perm`.
  SymmetricPattern pattern;
  /// n entries: nonzeros of each column of L, diagonal included.
  std::vector<std::uint64_t> col_counts;
  /// Batches of small leaf supernodes.
  std::vector<SmallLeafGroup> small_leaf_groups;
  /// One entry per supernode: the group holding it, or kNoGroup.
  std::vector<std::uint64_t> small_leaf_group_of;
  /// num_supernodes() + 1 offsets into `static_rows`; the first is 0.
  std::vector<std::uint64_t> static_row_ptr;
  /// Per supernode its front rows: its own columns increasing, then its other rows increasing.
  /// (The array type of the ordering's workspace, whose memory it may take over.)
  PatternRows static_rows;
  /// The matching of the pairing preprocessing, kept for the scaling; absent when it did not run
  /// or after the Solver dropped it.
  std::optional<Mc64Matching> mc64;
  /// The method actually used (never Auto or AutoRace).
  OrderingMethod ordering = OrderingKind::Amd;
  /// The matrix dimension.
  std::uint64_t n = 0;
  /// ⌊1.2 × Σ col_counts⌋, saturated.
  std::uint64_t factor_nnz_estimate = 0;
  /// Always 1.2.
  double factor_slack = kFactorSlack;
  /// Peak bytes of the contribution blocks alive in a traversal in supernode order, saturated.
  std::uint64_t peak_contrib_bytes = 0;
  /// The pairing preprocessing ran.
  bool preprocessed = false;

  std::uint64_t num_supernodes() const noexcept { return supernodes.size(); }
  /// The front rows of supernode s (its static row list).
  std::span<const std::uint64_t> static_rows_of(std::uint64_t s) const;
  /// The preprocessing that was resolved for this analysis: None or LdltCompress.
  OrderingPreprocess preprocessing() const noexcept {
    return preprocessed ? OrderingPreprocess::LdltCompress : OrderingPreprocess::None;
  }
  /// Releases the kept matching (the Solver does so once the scaling has used it); the
  /// preprocessing stays reported as it was resolved.
  void drop_mc64() noexcept { mc64.reset(); }
};

/// The second phase: consumes the first phase's result. Records its four stages in the result's
/// own stage list, sets that list's total, then, when `caller_profile` is another list, replaces
/// the caller's stages and total by a copy of the analysis's. Cannot fail.
SymbolicAnalysis finish_symbolic(SymbolicPipelineResult&& result,
                                 const std::shared_ptr<StageTimings>& caller_profile);

/// Small leaf groups of a supernode list over the permuted pattern (the step of finish_symbolic,
/// exposed for tests). Fills `groups` and `group_of` (one entry per supernode).
void small_leaf_groups(std::span<const SymbolicSupernode> supernodes,
                       const SymmetricPattern& pattern, const SymbolicOptions& options,
                       std::vector<SmallLeafGroup>& groups, std::vector<std::uint64_t>& group_of);

/// 8 × the peak number of contribution-block entries alive when the supernodes are visited in
/// order (a block lives from its supernode until its parent), saturated.
std::uint64_t peak_contrib(std::span<const SymbolicSupernode> supernodes);

/// The static row lists of all supernodes: own columns, then the rows at or beyond the
/// supernode's end brought by its columns or by its children's static rows, sorted.
void static_row_indices(std::span<const SymbolicSupernode> supernodes,
                        const SymmetricPattern& pattern, std::vector<std::uint64_t>& row_ptr,
                        PatternRows& rows);

}  // namespace kelvo
