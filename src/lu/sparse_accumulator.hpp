// The workspace of the sparse engine's solves with sparse right-hand sides.
//
// Values and marks are n long and rest at zero between solves; the lists hold only what one solve
// touched. The work count of the most recent such solve stays here for the caller to read.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace kelvo {

struct SparseAccumulator {
  /// n reals, all 0.0 between solves.
  std::vector<double> values;
  /// n bytes, all 0 between solves.
  std::vector<std::uint8_t> marks;
  /// Marked positions in the order they were marked.
  std::vector<std::uint64_t> pattern;
  /// The depth-first search stack.
  std::vector<std::uint64_t> stack;
  /// The positions of the current step in processing order.
  std::vector<std::uint64_t> order;
  /// Positions swept plus factor entries traversed by the most recent solve; 0 after a
  /// factorization.
  std::uint64_t last_work = 0;
  /// The largest reach still solved sparsely; set at the start of every solve.
  std::uint64_t reach_cap = std::numeric_limits<std::uint64_t>::max();

  /// n zero values and marks, empty lists, no work, no cap.
  static SparseAccumulator create(std::uint64_t n) {
    SparseAccumulator a;
    a.values.assign(n, 0.0);
    a.marks.assign(n, 0);
    return a;
  }
};

}  // namespace kelvo
