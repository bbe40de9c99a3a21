// The borrowed adjacency that every fill-reducing ordering takes.
//
// A `GraphView` refers to two arrays it does not own: `xadj` (n+1 offsets) and `adjncy` (the
// concatenated neighbour lists) of a pattern on vertices 0..n-1. It exists only as the result of
// `GraphView::create`, which checks the structural rules below, so every view in the program
// satisfies them. A view must not outlive the arrays it refers to.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kelvo::ordering_core {

class GraphView {
 public:
  /// The view of the three arguments, or nothing when a rule is broken. Checked in this order:
  /// `xadj` has n+1 entries; xadj[0] is 0; xadj[n] is not negative and equals the length of
  /// `adjncy`; `xadj` never decreases; n ≤ 2147483647; every neighbour lies in 0..n-1; every
  /// list is non-decreasing. Symmetry, self loops and repeated neighbours are not checked here
  /// (the minimum-degree orderings check the last two properties themselves).
  static std::optional<GraphView> create(std::uint64_t n, std::span<const std::int32_t> xadj,
                                         std::span<const std::int32_t> adjncy) noexcept;

  /// Offsets, length n+1: the neighbours of v are adjncy[xadj[v] .. xadj[v+1]).
  std::span<const std::int32_t> xadj() const noexcept { return xadj_; }
  /// Concatenated neighbour lists, length xadj[n].
  std::span<const std::int32_t> adjncy() const noexcept { return adjncy_; }
  /// Number of vertices.
  std::uint64_t n() const noexcept { return n_; }

 private:
  GraphView(std::span<const std::int32_t> xadj, std::span<const std::int32_t> adjncy,
            std::uint64_t n) noexcept
      : xadj_(xadj), adjncy_(adjncy), n_(n) {}

  std::span<const std::int32_t> xadj_;
  std::span<const std::int32_t> adjncy_;
  std::uint64_t n_;
};

}  // namespace kelvo::ordering_core
